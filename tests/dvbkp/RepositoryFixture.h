// Small helpers for building repository models and index bytes in tests.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "dvbkp/Chunks.h"
#include "dvbkp/Integrity.h"
#include "dvbkp/Replay.h"

namespace dvbkp::test {

// Collects log lines.
class TLogLines : public ITaskLog {
 public:
  // Each line is kept whole and in order; Has and Count compare whole lines exactly, so a
  // substring never matches.
  void WriteLogLine(const std::string& text) override { lines.push_back(text); }
  bool Has(const std::string& line) const {
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }
  int Count(const std::string& line) const {
    int n = 0;
    // The comparison yields a bool that adds 1 on a match and 0 otherwise.
    for (const auto& l : lines) n += l == line;
    return n;
  }
  std::vector<std::string> lines;
};

// Splits on '\n' and keeps empty lines, but drops any text after the last newline: "a\n\nb" gives
// {"a", ""}.
inline std::vector<std::string> SplitDump(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  return lines;
}

// Two lower-case digits per byte, separated by single spaces: bytes 0x01 0xAB give "01 ab". Empty
// input gives an empty string.
inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Chunk payload builders for hand-made index files.
inline std::string Chunk(uint8_t type, const std::string& payload) {
  std::string out;
  // The stored length counts the 4-byte length and the type byte as well as the payload, so a
  // 3-byte payload is written as 8. The length is written low byte first.
  uint32_t n = uint32_t(payload.size() + 5);
  for (int i = 0; i < 4; ++i) out += char(n >> (8 * i));
  out += char(type);
  return out + payload;
}
inline std::string U32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += char(v >> (8 * i));
  return out;
}
// The count is in UTF-16 units, not bytes, and each unit goes low byte first: u"ab" gives 8 header
// bytes plus 4 text bytes.
inline std::string TextRec(int32_t id, const std::u16string& text) {
  std::string out = U32(uint32_t(id)) + U32(uint32_t(text.size()));
  for (char16_t c : text) {
    out += char(c & 0xFF);
    out += char(c >> 8);
  }
  return out;
}
// The 64-bit size is split into its low and high 32-bit halves, low half first, for 13 bytes in
// all.
inline std::string HiveRec(int32_t id, uint8_t state, uint64_t size) {
  return U32(uint32_t(id)) + std::string(1, char(state)) + U32(uint32_t(size)) + U32(uint32_t(size >> 32));
}
// Writes the double's bit pattern, not a converted integer, with the low 32 bits first.
inline std::string F64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return U32(uint32_t(bits)) + U32(uint32_t(bits >> 32));
}
inline std::string BackupRec(uint8_t state, double date) { return std::string(1, char(state)) + F64(date); }
inline std::string FolderRec(int32_t id, uint8_t state, int32_t name, int32_t parent, uint32_t attributes = 0x10) {
  return U32(uint32_t(id)) + std::string(1, char(state)) + U32(uint32_t(name)) + U32(uint32_t(parent)) + U32(attributes);
}
// Layout: id, state, name, folder, hive, size as two halves, date, crc, attributes, for 41 bytes
// in all.
inline std::string FileRec(int32_t id, uint8_t state, int32_t name, int32_t folder, int32_t hive, uint64_t size = 0,
                           double date = 0, uint32_t crc = 0, uint32_t attributes = 0x20) {
  return U32(uint32_t(id)) + std::string(1, char(state)) + U32(uint32_t(name)) + U32(uint32_t(folder)) +
         U32(uint32_t(hive)) + U32(uint32_t(size)) + U32(uint32_t(size >> 32)) + F64(date) + U32(crc) + U32(attributes);
}
inline std::string PieceRec(int32_t id, uint8_t state, uint32_t size, uint32_t crc) {
  return U32(uint32_t(id)) + std::string(1, char(state)) + U32(size) + U32(crc);
}

// An index as a version without integrity records wrote it: the same chunks,
// every integrity record taken out.
inline std::string WithoutIntegrityRecords(const std::string& bytes) {
  std::string out;
  // Each chunk's length includes its own 5-byte header, as Chunk writes it, so adding it to pos
  // reaches the next chunk. The loop stops once fewer than 5 bytes remain.
  for (size_t pos = 0; pos + 5 <= bytes.size();) {
    uint32_t length;
    std::memcpy(&length, bytes.data() + pos, 4);
    // Every chunk except an integrity chunk is copied unchanged, header included.
    if (uint8_t(bytes[pos + 4]) != ckIntegrity) out += bytes.substr(pos, length);
    pos += length;
  }
  return out;
}

}  // namespace dvbkp::test

#include <functional>
#include <map>
#include <set>

#include "dvbkp/Index.h"
#include "dvbkp/Storage.h"

namespace dvbkp::test {

// A station folder in memory, with failures injectable per action.
class TMemoryStorage : public IStorageExecutor {
 public:
  std::map<std::string, std::string> files;  // "folder/name" or "name"
  std::set<std::string> folders;
  int actions = 0;
  // Returns true to make this action fail (before it changes anything).
  std::function<bool(const TStorageAction&)> failWhen;

  // An empty folder gives the bare name, which is why the main index is stored under the key
  // "Index".
  static std::string Key(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
  }

  // Every call is counted, including failed ones. failWhen runs before any change, so an injected
  // failure leaves files and folders as they were.
  bool Execute(TStorageAction& a, int32_t& code, std::string& text) override {
    ++actions;
    if (failWhen && failWhen(a)) {
      code = 0x20706;
      text = "injected failure";
      return false;
    }
    std::string key = Key(a.Folder, a.Name);
    switch (a.Kind) {
      case skReadFile: {
        auto it = files.find(key);
        *a.Target = it == files.end() ? std::string() : it->second;
        break;
      }
      case skWriteFile: {
        std::string data(static_cast<const char*>(a.Data), size_t(a.Length));
        // Without Replace the data is appended, which creates the file if it is absent.
        if (a.Replace)
          files[key] = data;
        else
          files[key] += data;
        break;
      }
      case skDeleteFile:
        files.erase(key);
        break;
      case skCreateFolder:  // an existing folder is removed first
        for (auto it = files.begin(); it != files.end();)
          it = it->first.rfind(a.Folder + "/", 0) == 0 ? files.erase(it) : std::next(it);
        folders.insert(a.Folder);
        break;
      case skDeleteFolder:
        folders.erase(a.Folder);
        for (auto it = files.begin(); it != files.end();)
          it = it->first.rfind(a.Folder + "/", 0) == 0 ? files.erase(it) : std::next(it);
        break;
      case skListFolders:
        a.Folders->assign(folders.begin(), folders.end());
        break;
      case skListFiles:
        a.Folders->clear();
        for (const auto& [path, _] : files)
          if (path.rfind(a.Folder + "/", 0) == 0 && path.find('/', a.Folder.size() + 1) == std::string::npos)
            a.Folders->push_back(path.substr(a.Folder.size() + 1));
        break;
    }
    // On success the code and text are reset, so nothing is left over from an earlier failed call.
    code = 0;
    text.clear();
    return true;
  }
};

// A repository whose index files live in a TMemoryStorage.
struct TMemoryRepository {
  // Members are built in declaration order: runner uses storage, log and stop, and index uses
  // model and runner. Moving a member below one that uses it would pass it uninitialised.
  TMemoryStorage storage;
  TLogLines log;
  std::atomic<bool> stop{false};
  TStorageRunner runner{storage, log, SystemClock(), stop, TRetrySettings{1, 0}};
  TRepository model;
  TIndexStore index{model, runner, log};

  std::string MainIndex() const {
    auto it = storage.files.find("Index");
    return it == storage.files.end() ? std::string() : it->second;
  }
};

// Replays a main index and every hive index of a storage into a fresh model.
inline void LoadEverything(TMemoryStorage& storage, TRepository& model, bool compact = false) {
  TLogLines log;
  std::atomic<bool> stop{false};
  TStorageRunner runner(storage, log, SystemClock(), stop, TRetrySettings{1, 0});
  TIndexStore index(model, runner, log);
  // The model is cleared first so the replay does not add to earlier state.
  model.Clear();
  index.LoadMainIndex(false);
  // The hives come from the main index just loaded, so this loop must run after LoadMainIndex.
  for (const auto& h : model.Hives) index.LoadHive(h.get(), false);
  // Sizes are computed only once every hive has been replayed.
  model.ComputeSize();
  (void)compact;
}

}  // namespace dvbkp::test
