// The FTP engine against the curl command on a stock ProFTPD (the test
// fixture: TLS 1.2 and 1.3 with session reuse required), in one run:
//  - one large file down and up, plain and TLS: throughput and CPU per byte;
//  - one small file downloaded many times on one control session (curl: the
//    same URL repeated in one invocation, which keeps its control session):
//    wall time and CPU per file;
//  - dravel-cli: a backup and a restore of a few thousand small files over
//    FTP (TLS): time per file, the restored tree compared with the source.
//
//   bench_ftp_on_proftpd [MiB, default 256] [repetitions, default 3] [small files, default 3000]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Ftp.h"
#include "bench/BenchSupport.h"
#include "tests/support/Proftpd.h"

namespace {

namespace fs = std::filesystem;
using namespace Bench;

// One row of a small-file table: time and CPU per file of each, and their ratios.
void PerFileRow(bool tls, const TSample& curl, const TSample& engine, int files) {
  const double n = files;
  std::printf("%-12s %13.3f %14.3f %6.2fx %13.3f %14.3f %6.2fx\n", tls ? "TLS" : "plain", 1e3 * curl.Seconds / n,
              1e3 * engine.Seconds / n, engine.Seconds / curl.Seconds, 1e3 * curl.CpuSeconds / n,
              1e3 * engine.CpuSeconds / n, engine.CpuSeconds / curl.CpuSeconds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? size_t(atoi(argv[1])) : 256;
  const int reps = argc > 2 ? atoi(argv[2]) : 3;
  const int smallFiles = argc > 3 ? atoi(argv[3]) : 3000;
  const double bytes = double(mib) * 1024 * 1024;
  if (std::string why = TestSupport::TProftpd::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  TestSupport::TProftpdOptions options;
  options.QuotaBytes = int64_t(64) << 30;
  TestSupport::TProftpd server(options);

  char scratchName[] = "/tmp/dravel-bench-XXXXXX";
  const std::string scratch = mkdtemp(scratchName);
  const std::string source = scratch + "/source.bin";
  WriteRandomFile(source, mib);
  fs::copy_file(source, server.Home() + "/bench.bin");
  {
    std::ofstream f(server.Home() + "/small.bin", std::ios::binary);
    f << std::string(4096, 's');
  }
  server.GiveToUser(server.Home() + "/bench.bin");
  server.GiveToUser(server.Home() + "/small.bin");
  // The numeric address (the certificate names it too): with "localhost"
  // curl tries ::1 first and waits for it on every connection.
  const std::string url = "ftp://alice:secret@127.0.0.1:" + std::to_string(server.Port()) + "/";

  std::printf("FTP engine vs curl on ProFTPD 1.3.8 (loopback): %zu MiB, best of %d\n", mib, reps);
  std::fflush(stdout);
  std::system("curl --version | head -1");
  std::printf("\n%-12s %10s %11s %7s %13s %12s %7s\n", "case", "curl MB/s", "engine MB/s", "speed", "curl CPU ns/B",
              "engine ns/B", "CPU");

  bool allOk = true;
  auto engine = [&](bool tls) {
    auto c = std::make_unique<Platform::TFtpConnection>();
    c->Hostname = "127.0.0.1";
    c->Port = server.Port();
    c->Username = "alice";
    c->Password = "secret";
    c->AuthSsl = tls;
    c->ExtraCaFile = server.CaFile();
    c->VerboseLogging = false;
    return c;
  };
  for (bool tls : {false, true}) {
    for (bool upload : {false, true}) {
      const std::vector<std::string> curlArgs =
          upload ? Bench::CurlTransfer(tls, server.CaFile(), true, source, url + "up-curl.bin")
                 : Bench::CurlTransfer(tls, server.CaFile(), false, scratch + "/down-curl.bin", url + "bench.bin");
      auto c = engine(tls);
      if (!c->Connect()) {
        std::fprintf(stderr, "engine connect failed:\n%s\n", c->SessionLog().c_str());
        return 1;
      }
      TSample bestCurl, bestEngine;
      for (int r = 0; r < reps; ++r) {
        auto curlRun = [&] {
          sync();
          return RunProgram(curlArgs);
        };
        auto engineRun = [&] {
          sync();
          return RunHere([&] {
            return upload ? c->PutFile(source, "up-engine.bin") : c->GetFile("bench.bin", scratch + "/down-engine.bin");
          });
        };
        TSample a, b;
        if (r % 2 == 0) {
          a = curlRun();
          b = engineRun();
        } else {
          b = engineRun();
          a = curlRun();
        }
        if (!a.Ok) std::system("grep -E '^[<>]|curl:' /tmp/dravel-bench-child.log | tail -4 | sed 's/^/    curl: /'");
        if (!b.Ok) std::fprintf(stderr, "engine failed:\n%s\n", c->SessionLog().c_str());
        allOk = allOk && a.Ok && b.Ok;
        Best(bestCurl, a);
        Best(bestEngine, b);
      }
      const bool same =
          upload ? SameFile(source, server.Home() + "/up-curl.bin") && SameFile(source, server.Home() + "/up-engine.bin")
                 : SameFile(source, scratch + "/down-curl.bin") && SameFile(source, scratch + "/down-engine.bin");
      allOk = allOk && same;
      char name[32];
      std::snprintf(name, sizeof name, "%s %s", tls ? "TLS" : "plain", upload ? "up" : "down");
      const double curlRate = bytes / bestCurl.Seconds / 1e6, engineRate = bytes / bestEngine.Seconds / 1e6;
      const double curlCpu = bestCurl.CpuSeconds / bytes * 1e9, engineCpu = bestEngine.CpuSeconds / bytes * 1e9;
      std::printf("%-12s %10.1f %11.1f %6.2fx %13.2f %12.2f %6.2fx%s\n", name, curlRate, engineRate,
                  engineRate / curlRate, curlCpu, engineCpu, engineCpu / curlCpu, same ? "" : "  (CONTENT MISMATCH)");
      std::fflush(stdout);
    }
  }
  fs::remove(scratch + "/down-curl.bin");
  fs::remove(scratch + "/down-engine.bin");

  // Small-file downloads: the same 4 KiB file many times on one control session.
  const int downloads = 200;
  std::printf("\nsmall file (4 KiB) downloaded %d times on one control session, best of %d\n", downloads, reps);
  std::printf("%-12s %13s %14s %7s %13s %14s %7s\n", "case", "curl ms/file", "engine ms/file", "time",
              "curl CPU ms", "engine CPU ms", "CPU");
  for (bool tls : {false, true}) {
    std::vector<std::string> curlArgs = {"curl", "-s", "-S"};
    if (tls) curlArgs.insert(curlArgs.end(), {"--ssl-reqd", "--cacert", server.CaFile()});
    for (int i = 0; i < downloads; ++i)
      curlArgs.insert(curlArgs.end(), {"-o", scratch + "/small-curl-" + std::to_string(i % 4), url + "small.bin"});
    auto c = engine(tls);
    if (!c->Connect()) return 1;
    TSample bestCurl, bestEngine;
    for (int r = 0; r < reps; ++r) {
      TSample a = RunProgram(curlArgs);
      TSample b = RunHere([&] {
        for (int i = 0; i < downloads; ++i)
          if (!c->GetFile("small.bin", scratch + "/small-engine-" + std::to_string(i % 4))) return false;
        return true;
      });
      if (!a.Ok) std::system("grep -E 'curl:' /tmp/dravel-bench-child.log | tail -4 | sed 's/^/    curl: /'");
      if (!b.Ok) std::fprintf(stderr, "engine failed:\n%s\n", c->SessionLog().c_str());
      allOk = allOk && a.Ok && b.Ok;
      Best(bestCurl, a);
      Best(bestEngine, b);
    }
    PerFileRow(tls, bestCurl, bestEngine, downloads);
  }
  // The same file in a session of its own: connect, log in, download, quit.
  const int sessions = 50;
  std::printf("\nsmall file (4 KiB), one session per download (%d sessions), best of %d\n", sessions, reps);
  std::printf("%-12s %13s %14s %7s %13s %14s %7s\n", "case", "curl ms/file", "engine ms/file", "time",
              "curl CPU ms", "engine CPU ms", "CPU");
  for (bool tls : {false, true}) {
    std::vector<std::string> curlArgs = {"curl", "-s", "-S"};
    if (tls) curlArgs.insert(curlArgs.end(), {"--ssl-reqd", "--cacert", server.CaFile()});
    curlArgs.insert(curlArgs.end(), {"-o", scratch + "/small-curl", url + "small.bin"});
    TSample bestCurl, bestEngine;
    for (int r = 0; r < reps; ++r) {
      TSample a;
      a.Ok = true;
      for (int i = 0; i < sessions; ++i) {
        TSample one = RunProgram(curlArgs);
        a.Seconds += one.Seconds;
        a.CpuSeconds += one.CpuSeconds;
        a.Ok = a.Ok && one.Ok;
      }
      TSample b = RunHere([&] {
        for (int i = 0; i < sessions; ++i) {
          auto c = engine(tls);
          if (!c->Connect() || !c->GetFile("small.bin", scratch + "/small-engine")) return false;
          c->Disconnect();
        }
        return true;
      });
      allOk = allOk && a.Ok && b.Ok;
      Best(bestCurl, a);
      Best(bestEngine, b);
    }
    PerFileRow(tls, bestCurl, bestEngine, sessions);
  }

  // A backup and a restore of many small files with dravel-cli (TLS).
  const fs::path tree = fs::path(scratch) / "Documents";
  for (int i = 0; i < smallFiles; ++i) {
    fs::path p = tree / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size_t(100 + (i * 37) % 4000), char('a' + i % 26));
  }
  setenv("SELVO_FTP_HOST", "127.0.0.1", 1);
  setenv("SELVO_FTP_PORT", std::to_string(server.Port()).c_str(), 1);
  setenv("SELVO_CA_FILE", server.CaFile().c_str(), 1);
  setenv("SELVO_USER", "alice", 1);
  setenv("SELVO_PASSWORD", "secret", 1);
  const fs::path restored = fs::path(scratch) / "restored";
  fs::create_directories(restored);
  TSample backup = RunProgram({DRAVEL_CLI, "--ftp", "--station", "BENCH", "--quiet", "backup", tree.string()});
  if (!backup.Ok) std::system("tail -5 /tmp/dravel-bench-child.log");
  TSample restore =
      RunProgram({DRAVEL_CLI, "--ftp", "--station", "BENCH", "--quiet", "restore", "--to", restored.string()});
  if (!restore.Ok) std::system("tail -5 /tmp/dravel-bench-child.log");
  size_t same = 0, total = 0;
  const fs::path restoredTree = FindFolder(restored, "Documents");
  for (auto& e : fs::recursive_directory_iterator(tree)) {
    if (!e.is_regular_file()) continue;
    ++total;
    if (!restoredTree.empty()) same += SameFile(restoredTree / fs::relative(e.path(), tree), e.path());
  }
  allOk = allOk && backup.Ok && restore.Ok && same == total;
  std::printf("\ndravel-cli over FTP (TLS), %d small files (100 B - 4 KiB)\n", smallFiles);
  std::printf("%-10s %9s %11s %12s\n", "task", "seconds", "ms/file", "CPU ms/file");
  std::printf("%-10s %9.2f %11.3f %12.3f\n", "backup", backup.Seconds, 1e3 * backup.Seconds / smallFiles,
              1e3 * backup.CpuSeconds / smallFiles);
  std::printf("%-10s %9.2f %11.3f %12.3f   (%zu of %zu files identical)\n", "restore", restore.Seconds,
              1e3 * restore.Seconds / smallFiles, 1e3 * restore.CpuSeconds / smallFiles, same, total);

  std::printf(
      "\nspeed = engine throughput / curl's (goal >= 0.9); CPU = engine CPU per byte / curl's (goal <= 1.2);\n"
      "small files: time and CPU per file, engine / curl (goal <= 1.0).\n");
  fs::remove_all(scratch);
  std::remove("/tmp/dravel-bench-child.log");
  return allOk ? 0 : 2;
}
