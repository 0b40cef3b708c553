// Key pairs for the export archive tests, made by the openssl command in a
// scratch folder: never a key kept in the source tree.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "dvfpc/Stream.h"

namespace ExportTest {

struct TKeyFiles {
  std::string Folder, Private, Public, Certificate;
};

inline void Run(const std::string& Command) {
  if (std::system((Command + " 2>/dev/null").c_str()) != 0) throw std::runtime_error("failed: " + Command);
}

// Folder/<Name>.key (private), <Name>.pub (public), <Name>.crt (self-signed
// certificate of the same key). Algorithm as genpkey takes it.
inline TKeyFiles MakeKeys(const std::string& Folder, const std::string& Name,
                          const std::string& Algorithm = "-algorithm RSA -pkeyopt rsa_keygen_bits:2048") {
  TKeyFiles k{Folder, Folder + "/" + Name + ".key", Folder + "/" + Name + ".pub", Folder + "/" + Name + ".crt"};
  Run("openssl genpkey " + Algorithm + " -out '" + k.Private + "'");
  Run("openssl pkey -in '" + k.Private + "' -pubout -out '" + k.Public + "'");
  Run("openssl req -x509 -new -key '" + k.Private + "' -subj /CN=dravel-test -days 2 -out '" + k.Certificate + "'");
  return k;
}

// One folder of keys for a whole test program, removed at exit.
class TKeyFolder {
 public:
  TKeyFolder() {
    char tmpl[] = "/tmp/dravel-keys-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
    Main = MakeKeys(path_, "main");
    Other = MakeKeys(path_, "other");
  }
  ~TKeyFolder() {
    if (std::system(("rm -rf '" + path_ + "'").c_str()) != 0) {
    }
  }
  const std::string& path() const { return path_; }
  TKeyFiles Main, Other;

 private:
  std::string path_;
};

inline TKeyFolder& Keys() {
  static TKeyFolder folder;
  return folder;
}

// A stream kept in memory.
class TStringStream : public dvfpc::TStream {
 public:
  int64_t Read(void* Buffer, int64_t Count) override {
    int64_t n = std::min<int64_t>(Count, int64_t(bytes.size()) - position);
    if (n <= 0) return 0;
    bytes.copy(static_cast<char*>(Buffer), size_t(n), size_t(position));
    position += n;
    return n;
  }
  int64_t Write(const void* Buffer, int64_t Count) override {
    bytes.append(static_cast<const char*>(Buffer), size_t(Count));
    position = int64_t(bytes.size());
    return Count;
  }
  int64_t Seek(int64_t Offset, dvfpc::TSeekOrigin Origin) override {
    position = (Origin == dvfpc::soBeginning ? 0 : Origin == dvfpc::soCurrent ? position : int64_t(bytes.size())) + Offset;
    return position;
  }
  std::string bytes;
  int64_t position = 0;
};

}  // namespace ExportTest
