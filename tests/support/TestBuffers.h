// Host-side byte buffers as the backup engine hands them to the transfer
// library, and a scratch folder that tests make their current directory.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <ctime>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "Common/Buffers.h"

namespace TestSupport {

// n pseudo-random bytes, the same for the same seed.
inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = gen();
    std::memcpy(&s[i], &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// How many times Word occurs in Text (overlapping ones counted).
inline size_t Occurrences(const std::string& Text, const std::string& Word) {
  size_t n = 0;
  for (size_t at = Text.find(Word); at != std::string::npos; at = Text.find(Word, at + 1)) ++n;
  return n;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The files of a folder one after the other, in the order the folder lists
// them ("" when there is no such folder).
inline std::string ReadFolder(const std::string& Folder) {
  std::string all;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(Folder, ec)) all += ReadFile(e.path());
  return all;
}

// Sets both times of a file to now plus SecondsFromNow (negative: the past).
inline void SetAge(const std::string& Path, int64_t SecondsFromNow) {
  const time_t t = ::time(nullptr) + SecondsFromNow;
  utimbuf times{t, t};
  ::utime(Path.c_str(), &times);
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Counts references so a test can check that the library leaves them alone.
class TReadBuffer final : public Common::IReadBuffer {
 public:
  explicit TReadBuffer(std::string bytes) : bytes_(std::move(bytes)) {}
  int32_t QueryInterface(const Common::TGuid&, void**) override { return -1; }
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override { return --refs_; }
  int32_t GetSize() override { return int32_t(bytes_.size()); }
  void* GetData() override { return bytes_.data(); }
  int32_t refs() const { return refs_; }

 private:
  std::string bytes_;
  std::atomic<int32_t> refs_{1};
};

class TWriteBuffer final : public Common::IWriteBuffer {
 public:
  int32_t QueryInterface(const Common::TGuid&, void**) override { return -1; }
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override { return --refs_; }
  void SetSize(int32_t size) override {
    bytes_.resize(size_t(size));
    sizeCalls_++;
  }
  void* GetData() override { return bytes_.data(); }
  std::string str() const { return bytes_; }
  int sizeCalls() const { return sizeCalls_; }
  int32_t refs() const { return refs_; }

 private:
  std::string bytes_ = "stale contents";
  int sizeCalls_ = 0;
  std::atomic<int32_t> refs_{1};
};

// A fresh folder that is the current directory for the test's lifetime.
class TScratchFolder {
 public:
  TScratchFolder() {
    char tmpl[] = "/tmp/dravel-test-XXXXXX";
    path_ = mkdtemp(tmpl);
    char* cwd = getcwd(nullptr, 0);
    previous_ = cwd ? cwd : "/";
    free(cwd);
    if (chdir(path_.c_str()) != 0) abort();
  }
  ~TScratchFolder() {
    if (chdir(previous_.c_str()) != 0) {
    }
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_, previous_;
};

}  // namespace TestSupport
