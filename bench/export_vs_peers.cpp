// Writing an export archive beside encrypting the same data with openssl and
// gpg, in one run.
//
//   build/bench/bench_export_vs_peers [MiB, default 1024] [repetitions, default 2] [MiB per file, default 1] [archive]
//
// The archive is written the way the backup engine writes one: each file (by
// default 1 MiB, the engine's largest piece) put as a buffer to a scratch name
// through FP_PutBinary, then committed by FP_RenameRemoteFile, then FP_Finalize. The time runs from reading the
// source file to the end of FP_Finalize, which flushes the archive to the
// disk; each peer's time likewise ends with its output flushed (sync FILE).
// Prints the best time of each, throughput, CPU, and the throughput ratios.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Common/Configuration.h"
#include "dvfpc/dvfpc.h"

namespace {

class TBuffer final : public Common::IReadBuffer {
 public:
  TBuffer(char* data, int32_t size) : data_(data), size_(size) {}
  int32_t QueryInterface(const Common::TGuid&, void**) override { return -1; }
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  int32_t GetSize() override { return size_; }
  void* GetData() override { return data_; }

 private:
  char* data_;
  int32_t size_;
};

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void Remove(const std::string& path) { std::remove(path.c_str()); }

bool WriteArchive(const std::string& source, const std::string& base, const std::string& publicKey,
                  size_t fileMiB) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  TFPHandle h = nullptr;
  FP_Open(3, &h);
  Common::TClientConfiguration config{};
  config.ClientKind = 3;
  config.Username = base.c_str();
  config.Password = publicKey.c_str();
  bool ok = h && FP_Initialize(h) && FP_SetConfiguration(h, config);
  std::vector<char> block(fileMiB << 20);
  for (int n = 0; ok; ++n) {
    ssize_t got = 0, r;
    while (size_t(got) < block.size() && (r = ::read(in, block.data() + got, block.size() - size_t(got))) > 0)
      got += r;
    if (got == 0) break;
    TBuffer data(block.data(), int32_t(got));
    std::u16string name = Wide("/bench/" + std::to_string(n));
    ok = FP_PutBinary(h, &data, u"/bench/TEMP", nullptr) && FP_RenameRemoteFile(h, u"/bench/TEMP", name.c_str());
  }
  ok = ok && FP_Finalize(h);
  if (!ok && h) std::fprintf(stderr, "archive: %s\n", FP_GetErrorText(h));
  FP_Close(&h);
  ::close(in);
  return ok;
}

void Row(const char* name, const Bench::TSample& s, double mib) {
  if (!s.Ok) {
    std::printf("%-34s  failed\n", name);
    return;
  }
  std::printf("%-34s %8.2f %9.1f %8.2f\n", name, s.Seconds, mib / s.Seconds, s.CpuSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? size_t(atol(argv[1])) : 1024;
  int repetitions = argc > 2 ? atoi(argv[2]) : 2;
  size_t fileMiB = argc > 3 ? size_t(atol(argv[3])) : 1;
  // "archive" as the fourth argument runs the archive alone, for a profiler.
  bool archiveOnly = argc > 4 && std::string(argv[4]) == "archive";
  char tmpl[] = "/tmp/dravel-bench-export-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string source = dir + "/data", key = dir + "/bench.key", pub = dir + "/bench.pub";
  std::string gnupg = dir + "/gnupg";
  ::mkdir(gnupg.c_str(), 0700);
  if (std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out '" + key +
                   "' 2>/dev/null && openssl pkey -in '" + key + "' -pubout -out '" + pub + "'")
                      .c_str()) != 0) {
    std::fprintf(stderr, "cannot make a key pair with openssl\n");
    return 2;
  }
  Bench::WriteRandomFile(source, mib);
  std::printf("export archive of %zu MiB (%zu MiB files) against openssl enc and gpg --symmetric, %d repetitions\n",
              mib, fileMiB, repetitions);

  const std::string base = dir + "/archive", enc = dir + "/data.enc", gpgOut = dir + "/data.gpg";
  auto clean = [&] {
    Remove(base + ".000");
    Remove(base + ".001");
    Remove(base + ".fat");
    Remove(enc);
    Remove(gpgOut);
    if (std::system("sync") != 0) {
    }
  };
  auto ours = [&] {
    return Bench::RunHere([&] {
      if (!WriteArchive(source, base, pub, fileMiB)) return false;
      return true;
    });
  };
  auto openssl = [&] {
    return Bench::RunProgram({"sh", "-c",
                              "openssl enc -aes-256-ctr -pbkdf2 -pass pass:bench -in '" + source + "' -out '" + enc +
                                  "' && sync '" + enc + "'"});
  };
  auto gpg = [&] {
    return Bench::RunProgram({"sh", "-c",
                              "gpg --homedir '" + gnupg +
                                  "' --batch --yes --pinentry-mode loopback --passphrase bench --symmetric "
                                  "--compress-algo none -o '" +
                                  gpgOut + "' '" + source + "' && sync '" + gpgOut + "'"});
  };

  Bench::TSample best[3];
  for (int r = 0; r < repetitions; ++r) {
    // Each repetition starts with a different tool.
    for (int k = 0; k < 3; ++k) {
      int which = (k + r) % 3;
      if (archiveOnly && which != 0) continue;
      clean();
      Bench::TSample s = which == 0 ? ours() : which == 1 ? openssl() : gpg();
      if (!s.Ok) std::fprintf(stderr, "run %d of %s failed\n", r, which == 0 ? "dravel" : which == 1 ? "openssl" : "gpg");
      Bench::Best(best[which], s);
    }
  }

  std::printf("\n%-34s %8s %9s %8s\n", "writer", "best s", "MiB/s", "CPU s");
  Row("dravel export archive", best[0], double(mib));
  Row("openssl enc -aes-256-ctr", best[1], double(mib));
  Row("gpg --symmetric --compress-algo none", best[2], double(mib));
  if (best[0].Ok && best[1].Ok) std::printf("throughput dravel / openssl: %.2f\n", best[1].Seconds / best[0].Seconds);
  if (best[0].Ok && best[2].Ok) std::printf("throughput dravel / gpg:     %.2f\n", best[2].Seconds / best[0].Seconds);
  std::printf("goal: at least 0.80 of each\n");

  // The last archive written must read back whole.
  clean();
  bool written = WriteArchive(source, base, pub, fileMiB);
  int verified = std::system((std::string(DRAVEL_EXPORT) + " verify '" + base + "' --key '" + key + "'").c_str());
  std::printf("archive read back and checked with dravel-export: %s\n", written && verified == 0 ? "yes" : "NO");

  if (std::system(("gpgconf --homedir '" + gnupg + "' --kill gpg-agent 2>/dev/null").c_str()) != 0) {
  }
  if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) {
  }
  return best[0].Ok && written && verified == 0 ? 0 : 1;
}
