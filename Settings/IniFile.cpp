/*
 * Keeps an INI file as an ordered list of sections, each an ordered list of key/value pairs, and
 * converts it to and from text. Parse and Load fill the list. The Read methods look entries up by
 * strcasecmp, the Write methods replace a value or append a new entry, and Text and Save produce
 * the file again. Values are stored as raw text; integers, booleans and bytes are converted on
 * each read and write.
 */
#include "Settings/IniFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Fd.h"
#include "Platform/Text.h"

namespace Dravel {
namespace {

// Comparison goes through c_str, so text after an embedded NUL is not compared.
bool Same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Only spaces and tabs are trimmed.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Bytes 0x0A 0xFF give "0AFF".
std::string HexBytes(const std::string& Bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Bytes.size() * 2);
  for (unsigned char b : Bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

void TIniFile::Parse(const std::string& Text) {
  sections_.clear();
  TSection* current = nullptr;
  size_t pos = 0;
  while (pos < Text.size()) {
    size_t end = Text.find('\n', pos);
    if (end == std::string::npos) end = Text.size();
    std::string line = Text.substr(pos, end - pos);
    // A final line without a newline is still read.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == ';') continue;
    // A header repeated later, in any case, continues the first section of that name instead of
    // adding a second one.
    if (trimmed[0] == '[' && trimmed.back() == ']') {
      std::string name = trimmed.substr(1, trimmed.size() - 2);
      current = nullptr;
      for (TSection& s : sections_)
        if (Same(s.Name, name)) current = &s;
      if (!current) {
        sections_.push_back({name, {}});
        current = &sections_.back();
      }
      continue;
    }
    // The key is trimmed but the value after "=" is kept as written, so "Key = v" gives key "Key"
    // and value " v". Lines before the first header, and lines without "=", are dropped.
    size_t eq = line.find('=');
    if (!current || eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    bool known = false;
    for (auto& kv : current->Values) known = known || Same(kv.first, key);
    // The first occurrence of a key wins, as it always has.
    if (!known) current->Values.emplace_back(key, line.substr(eq + 1));
  }
}

std::string TIniFile::Text() const {
  std::string out;
  for (size_t i = 0; i < sections_.size(); ++i) {
    // Sections are separated by a blank line. A section without keys writes only its header.
    if (i) out += "\n";
    out += "[" + sections_[i].Name + "]\n";
    for (const auto& kv : sections_[i].Values) out += kv.first + "=" + kv.second + "\n";
  }
  return out;
}

bool TIniFile::Load(const std::string& Path) {
  // Cleared first, so a failed open or read leaves the object empty.
  sections_.clear();
  FILE* f = std::fopen(Path.c_str(), "rb");
  if (!f) return false;
  std::string text;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) return false;
  Parse(text);
  return true;
}

void TIniFile::Save(const std::string& Path) const {
  auto fail = [&](int error) {
    throw std::runtime_error("Failed to write \"" + Path + "\" (" + Platform::SystemErrorMessage(error) + ")");
  };
  std::string temporary = Path + ".tmp";
  // O_TRUNC reuses a leftover ".tmp" file. The creation mode is reduced by the umask, and an
  // existing file keeps its own mode, so fchmod sets 0600 in either case.
  Platform::TFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.Valid()) fail(errno);
  ::fchmod(fd.Get(), 0600);
  std::string text = Text();
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd.Get(), text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried; a write of zero bytes counts as a failure.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int error = errno;
      fd.Reset();
      ::unlink(temporary.c_str());
      fail(error);
    }
    done += size_t(w);
  }
  // fsync runs before the rename so the data is on disk before the new name points to it. On every
  // failure path the temporary file is unlinked before throwing, and Path itself is not touched.
  if (::fsync(fd.Get()) != 0 || !fd.Close()) {
    int error = errno;
    fd.Reset();
    ::unlink(temporary.c_str());
    fail(error);
  }
  if (::rename(temporary.c_str(), Path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    fail(error);
  }
}

// The first section that matches is returned; Parse and WriteString never add a second section of
// the same name.
const TIniFile::TSection* TIniFile::Find(const std::string& Section) const {
  for (const TSection& s : sections_)
    if (Same(s.Name, Section)) return &s;
  return nullptr;
}

bool TIniFile::HasKey(const std::string& Section, const std::string& Key) const {
  if (const TSection* s = Find(Section))
    for (const auto& kv : s->Values)
      if (Same(kv.first, Key)) return true;
  return false;
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Key,
                                 const std::string& Default) const {
  if (const TSection* s = Find(Section))
    for (const auto& kv : s->Values)
      if (Same(kv.first, Key)) return kv.second;
  return Default;
}

long long TIniFile::ReadInteger(const std::string& Section, const std::string& Key, long long Default) const {
  std::string text = Trim(ReadString(Section, Key, ""));
  if (text.empty()) return Default;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  // At most 18 digits are accepted, so value * 10 cannot overflow long long. A sign alone, more
  // digits, or any other character gives Default; "  -42 " reads as -42.
  if (i >= text.size() || text.size() - i > 18) return Default;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return Default;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

bool TIniFile::ReadBool(const std::string& Section, const std::string& Key, bool Default) const {
  // Any non-zero integer reads as true; text that is not an integer gives Default.
  return ReadInteger(Section, Key, Default ? 1 : 0) != 0;
}

std::string TIniFile::ReadBinary(const std::string& Section, const std::string& Key) const {
  std::string text = ReadString(Section, Key, "");
  std::string out;
  // An odd length gives no bytes, and so does a bad digit anywhere, rather than the bytes decoded
  // before it.
  if (text.size() % 2) return out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out += char(hi * 16 + lo);
  }
  return out;
}

void TIniFile::WriteString(const std::string& Section, const std::string& Key, const std::string& Value) {
  // A line break inside a value would start a new key on reading.
  std::string value = Value;
  for (char& c : value)
    if (c == '\r' || c == '\n') c = ' ';
  // The const_cast is sound because the section lives in sections_, which this non-const method
  // may change. The pointer is taken before any push_back can reallocate the vector.
  TSection* s = const_cast<TSection*>(Find(Section));
  if (!s) {
    sections_.push_back({Section, {}});
    s = &sections_.back();
  }
  // An existing key keeps its position and its original spelling; only the value is replaced.
  // Writing "Color" over "color" keeps "color".
  for (auto& kv : s->Values)
    if (Same(kv.first, Key)) {
      kv.second = value;
      return;
    }
  s->Values.emplace_back(Key, value);
}

void TIniFile::WriteInteger(const std::string& Section, const std::string& Key, long long Value) {
  WriteString(Section, Key, std::to_string(Value));
}

void TIniFile::WriteBool(const std::string& Section, const std::string& Key, bool Value) {
  // Written as "1" or "0", which ReadBool reads back through ReadInteger.
  WriteString(Section, Key, Value ? "1" : "0");
}

void TIniFile::WriteBinary(const std::string& Section, const std::string& Key, const std::string& Bytes) {
  WriteString(Section, Key, HexBytes(Bytes));
}

std::vector<std::string> TIniFile::Sections() const {
  std::vector<std::string> out;
  // Names come in the order the sections were first seen or written.
  for (const TSection& s : sections_) out.push_back(s.Name);
  return out;
}

std::vector<std::string> TIniFile::Keys(const std::string& Section) const {
  std::vector<std::string> out;
  if (const TSection* s = Find(Section))
    for (const auto& kv : s->Values) out.push_back(kv.first);
  return out;
}

}  // namespace Dravel
