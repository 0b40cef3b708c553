/*
 * Small helpers for the connection code. They split lines, clean session logs, and scan server
 * replies with a pattern scanner that the quota, server-time and rights parsers build on. They
 * also test file extensions, compare dates in day units (1.0 is one day) and step a 64-bit key
 * with a multiply-add. The hex codecs write the low nibble first, and a 64-bit value can be stored
 * in two halves. ParseQuotaReply and ParseServerTime both split the reply with SplitLines and pass
 * the text after a fixed prefix to ScanPattern.
 */
#include "Common/Utils.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "Common/Format.h"

namespace Common {

// A CR LF pair counts as one break, since CR is skipped and then LF: "a\r\n\nb" gives "a", "",
// "b", and an empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> lines;
  size_t i = 0, n = Text.size();
  while (i < n) {
    size_t j = i;
    while (j < n && Text[j] != '\r' && Text[j] != '\n') ++j;
    lines.push_back(Text.substr(i, j - i));
    if (j < n && Text[j] == '\r') ++j;
    if (j < n && Text[j] == '\n') ++j;
    i = j;
  }
  return lines;
}

namespace {

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is not replaced again.
    at += to.size();
  }
}

}  // namespace

std::string CleanSessionLog(const std::string& Log) {
  std::vector<std::string> lines = SplitLines(Log);
  // Walks backwards so that erasing line i does not shift the lines still to be checked.
  for (size_t i = lines.size(); i-- > 0;) {
    const std::string& l = lines[i];
    if (l.find("FTP") != std::string::npos || l.find("Chilkat") != std::string::npos ||
        l.find("ActiveX") != std::string::npos)
      lines.erase(lines.begin() + long(i));
  }
  std::string out;
  for (std::string& l : lines) {
    // Matching is case-sensitive: lines containing "FTP" were removed above, while "Ftp" inside
    // the remaining lines is only cut out.
    ReplaceAll(l, "Ftp", "");
    ReplaceAll(l, "ModeZ", "Compression");
    out += l;
    out += "\r\n";
  }
  return out;
}

std::string FormatTimestamp(TDateTime Time) {
  Platform::TDateTimeFields f = Platform::DecodeDateTime(Time);
  return Format("%.4d-%.2d-%.2d-%.2d-%.2d-%.2d", {f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second});
}

bool ScanPattern(const char* Text, const char* Pattern, void* const* Values, int LastIndex) {
  // A null text or pattern fails; after that, leading spaces and control characters (codes below
  // 33) are skipped.
  if (!Text || !Pattern) return false;
  while (*Text && (unsigned char)*Text < 33) ++Text;
  int count = 0;
  bool ok = true;
  char taken;
  do {
    taken = *Pattern++;
    if (taken == '<' || taken == '>') {
      // More number steps than LastIndex + 1 would write past Values, so the scan fails instead.
      if (count > LastIndex) return false;
      const int64_t limit = taken == '<' ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int64_t>::max();
      int64_t value = 0;
      bool digits = false;
      while (*Text >= '0' && *Text <= '9') {
        int d = *Text++ - '0';
        // The overflow is tested before multiplying. For '<' the limit is INT32_MAX. With value
        // 214748364 and digit 8, (2147483647 - 8) / 10 = 214748363 is below value, so the scan
        // fails. Digit 7 passes and gives 2147483647.
        if (value > (limit - d) / 10) return false;  // more digits than the value holds
        value = value * 10 + d;
        digits = true;
      }
      if (taken == '<')
        *static_cast<int32_t*>(Values[count]) = int32_t(value);
      else
        *static_cast<int64_t*>(Values[count]) = value;
      ++count;
      // A number step without any digit fails, after 0 has been written to its value.
      ok = digits;
    } else {
      // Any other character, including the pattern's terminating zero, has to equal the text's, so
      // text left over after the last step makes the match fail.
      ok = *Text == taken;
      // The pointer stays on the terminator, so later literals compare against 0 instead of
      // reading past the text.
      if (*Text) ++Text;
    }
  } while (ok && taken != 0 && count <= LastIndex + 1);
  // Example: pattern "<:<" with LastIndex 1 on "12:30" reads 12 and 30, then both terminators
  // match; count is 2, which is LastIndex + 1.
  return ok && count == LastIndex + 1;
}

bool ParseQuotaReply(const std::string& Reply, int64_t& Used, int64_t& Quota) {
  Used = 0;
  Quota = 0;
  // A line has to start with exactly this text, leading spaces included.
  static const std::string prefix = "   Uploaded bytes:";
  for (const std::string& line : SplitLines(Reply)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = line.substr(prefix.size());
    int64_t used = 0, quota = 0;
    void* values[2] = {&used, &quota};
    // Example: "   Uploaded bytes: 1024.00/5000.00" gives Used 1024 and Quota 5000; ScanPattern
    // skips the space after the colon.
    if (ScanPattern(rest.c_str(), ">.00/>.00", values, 1)) {
      Used = used;
      Quota = quota;
      return true;
    }
    // A '-' before the used figure makes the first pattern fail at once; the second accepts it but
    // reports Used as 0.
    if (ScanPattern(rest.c_str(), "->.00/>.00", values, 1)) {
      Used = 0;
      Quota = quota;
      return true;
    }
  }
  return false;
}

bool ParseServerTime(const std::string& Reply, TDateTime& Time) {
  static const std::string prefix = " Current Time:";
  for (const std::string& line : SplitLines(Reply)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = line.substr(prefix.size());
    int32_t day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    void* values[6] = {&day, &month, &year, &hour, &minute, &second};
    // Read as day/month/year - hour:minute:second; a line that does not fit is skipped and the
    // next one tried.
    if (!ScanPattern(rest.c_str(), "</</< - <:<:<", values, 5)) continue;
    Platform::TDateTimeFields f{year, month, day, hour, minute, second, 0};
    // TryEncodeDateTime decides whether the date is valid, so an impossible date such as day 31 of
    // month 2 returns false without trying later lines.
    return Platform::TryEncodeDateTime(f, Time);
  }
  return false;
}

bool ParseRights(const std::string& Reply, int32_t& Rights) {
  static const std::string marker = "- Rights : '";
  size_t at = Reply.find(marker);
  // Fails, leaving Rights untouched, when the marker is missing or ends the reply.
  if (at == std::string::npos || at + marker.size() >= Reply.size()) return false;
  char c = Reply[at + marker.size()];
  Rights = c == '1' ? 1 : c == '2' ? 2 : 0;
  return true;
}

bool IsCompressedFileName(const std::string& Name) {
  static const char* const extensions[] = {
      ".7Z",   ".ACE", ".ARC",  ".ARJ",  ".AU",  ".AVI", ".BZ",  ".BZ2", ".CAB",  ".CBR",  ".CBT",
      ".CBZ",  ".CPIO", ".DAR", ".DEB",  ".DIVX", ".DJV", ".EAR", ".EMZ", ".EXE",  ".FLAC", ".GIF",
      ".IMG",  ".JAR", ".JPG",  ".JPEG", ".LZH", ".MP2", ".MP3", ".MPG", ".MPEG", ".OGG",  ".PAX",
      ".PDF",  ".PNG", ".RAR",  ".RPM",  ".SIT", ".SITX", ".TAR", ".TGZ", ".UHA",  ".VFW",  ".WAV",
      ".WAVE", ".ZAP", ".ZDG",  ".ZIM",  ".ZIP", ".ZOM", ".ZOO", ".ZOOM"};
  static_assert(sizeof(extensions) / sizeof(extensions[0]) == 52);
  // The extension starts at the last dot after the last path separator.
  size_t dot = Name.find_last_of("./\\");
  // The search covers '.', '/' and '\\': "dir.v/file" finds the '/' and has no extension, while
  // "a/b.zip" finds the '.' and yields ".zip".
  if (dot == std::string::npos || Name[dot] != '.') return false;
  std::string ext = Name.substr(dot);
  // ASCII-only upper-casing, followed by an exact comparison with the table.
  for (char& c : ext)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  for (const char* e : extensions)
    if (ext == e) return true;
  return false;
}

namespace {
constexpr double kFiveSeconds = 5.0 / 86400.0;
constexpr double kOneMinute = 1.0 / 1440.0;
}  // namespace

// True when B and C are at most five seconds (5/86400 of a day) apart.
bool DatesClose(TDateTime, TDateTime B, TDateTime C) { return std::fabs(C - B) <= kFiveSeconds; }

// A B of 0 always passes; otherwise B may be later than C by at most five seconds.
bool DateNotLater(TDateTime, TDateTime B, TDateTime C) { return B == 0 || B - kFiveSeconds <= C; }

// True when B lies between one minute before and five seconds after C, or when A and B are more
// than 100 days apart and B is within one day of C.
bool DateAcceptable(TDateTime A, TDateTime B, TDateTime C) {
  return (C - kOneMinute <= B && B <= C + kFiveSeconds) || (std::fabs(A - B) > 100 && std::fabs(B - C) <= 1);
}

// False only when B is more than a minute before C and, in addition, either A and B are within 100
// days of each other or B is more than a day before C.
bool DateNotOlder(TDateTime A, TDateTime B, TDateTime C) {
  return !(B < C - kOneMinute && (std::fabs(A - B) <= 100 || B < C - 1));
}

bool SameTimeModuloHours(TDateTime A, TDateTime B) {
  // Example: a B one hour behind A matches with k = 1, since B + 1/24 equals A to within a
  // millisecond.
  constexpr double kOneMs = 1.0 / Platform::kMsPerDay;
  for (int k : {2, 1, 0, -1, -2})
    if (std::fabs(B + k / 24.0 - A) < kOneMs) return true;
  return false;
}

Platform::TFileTime UtcToFileTime(TDateTime Time) {
  if (!std::isfinite(Time)) return {};
  double unix = Platform::DateTimeToUnix(Time);
  // Non-finite values and values outside the range the file-time conversion covers yield a zero
  // file time.
  if (unix < -11644473600.0 || unix > 253402300799.0) return {};
  time_t whole = time_t(std::floor(unix));
  long atDate = Platform::LocalUtcOffsetAt(whole);
  long now = Platform::LocalUtcOffsetAt(time(nullptr));
  // The difference between the two offsets is added: with an offset of +3600 at the date and +7200
  // now, the result is one hour earlier than the plain conversion.
  return Platform::UnixToFileTime(unix + double(atDate - now));
}

int64_t RandomSeed64() {
  using namespace std::chrono;
  auto now = system_clock::now().time_since_epoch();
  // The generator is seeded from the nanosecond clock, and its first output becomes the upper 32
  // bits.
  std::mt19937 generator(uint32_t(duration_cast<nanoseconds>(now).count()));
  // Rounded seconds since the clock's epoch; while below 2^32 they fill only the lower half, so
  // the OR keeps both parts apart.
  int64_t seconds = int64_t(std::llround(duration_cast<milliseconds>(now).count() / 1000.0));
  return int64_t(uint64_t(seconds) | (uint64_t(generator()) << 32));
}

void NextKeyState(int64_t& State) {
  // Schoolbook product of four 16-bit limbs, low 64 bits kept. The same as
  // unsigned 64-bit multiplication, written out so the step is plain to see.
  uint64_t a = uint64_t(State), m = kKeyStateMultiplier;
  uint64_t result = 0;
  for (int i = 0; i < 4; ++i) {
    // Only limb pairs with i + j < 4 are summed, because every other product lands at bit 64 or
    // above and would be discarded.
    uint64_t ai = (a >> (16 * i)) & 0xFFFF;
    for (int j = 0; i + j < 4; ++j) {
      uint64_t mj = (m >> (16 * j)) & 0xFFFF;
      result += (ai * mj) << (16 * (i + j));
    }
  }
  // The + 1 completes State * M + 1 modulo 2^64.
  State = int64_t(result + 1);
}

int64_t XorInt64(int64_t A, int64_t B) { return A ^ B; }

namespace {
const char kHexDigits[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // A character that is not a hex digit counts as 0.
  return 0;
}
}  // namespace

std::string HexEncode(const std::string& S) {
  std::string out;
  out.reserve(S.size() * 2);
  for (unsigned char b : S) {
    // Low nibble first: the byte 0x4A encodes as "A4".
    out += kHexDigits[b & 0xF];
    out += kHexDigits[b >> 4];
  }
  return out;
}

std::string HexEncodeCounted(const std::string& S) {
  // The count byte is the length modulo 256, so a 300-byte text is prefixed with the encoding of
  // 44, "C2".
  return HexEncode(std::string(1, char(S.size() % 256))) + HexEncode(S);
}

std::string HexDecode(const std::string& S) {
  // Only whole pairs are decoded, so an odd final digit is ignored.
  std::string out(S.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = char(HexValue(S[2 * i]) + 16 * HexValue(S[2 * i + 1]));
  return out;
}

bool HexDecodeCounted(const std::string& S, std::string& Decoded) {
  if (S.size() < 2) return false;
  unsigned char count = (unsigned char)HexDecode(S.substr(0, 2))[0];
  // The prefix has to equal the number of whole decoded bytes modulo 256.
  if (count != ((S.size() - 2) / 2) % 256) return false;
  Decoded = HexDecode(S.substr(2));
  return true;
}

void StoreInt64(int64_t& Target, int64_t Value) {
  // Each half is exchanged on its own, so a reader can see the new low half together with the old
  // high half between the two stores.
  auto* halves = reinterpret_cast<uint32_t*>(&Target);
  std::atomic_ref<uint32_t>(halves[0]).exchange(uint32_t(uint64_t(Value)));
  std::atomic_ref<uint32_t>(halves[1]).exchange(uint32_t(uint64_t(Value) >> 32));
}

}  // namespace Common
