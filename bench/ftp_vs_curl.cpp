// The FTP engine against the curl command on the same service emulation, the
// same 256 MiB file, in one run: download and upload, plain and TLS. Prints
// throughput and CPU time per byte of each, their ratios, and how busy the
// emulator's server process was (a server at 100 % of a core sets the pace for
// both clients, and then the ratios say little about the clients).
//
//   bench_ftp_vs_curl [size in MiB, default 256] [repetitions, default 2] [plain|tls]
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Platform/Ftp.h"
#include "bench/BenchSupport.h"
#include "tests/support/ServiceEmulator.h"

namespace {

using namespace Bench;

// The emulator's process: the one whose command line names its root folder.
int ServerPid(const std::string& root) {
  DIR* d = opendir("/proc");
  int found = -1;
  while (dirent* e = readdir(d)) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), {});
    if (cmd.find("selvo_emulator.py") != std::string::npos && cmd.find(root) != std::string::npos) found = pid;
  }
  closedir(d);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? size_t(atoi(argv[1])) : 256;
  const int reps = argc > 2 ? atoi(argv[2]) : 2;
  const std::string only = argc > 3 ? argv[3] : "";
  const double bytes = double(mib) * 1024 * 1024;

  TestSupport::TEmulatorOptions options;
  options.Accounts = {{"alice", "secret", int64_t(64) << 30}};
  TestSupport::TServiceEmulator emulator(options);
  const int serverPid = ServerPid(emulator.Root());
  if (serverPid < 0) {
    std::fprintf(stderr, "emulator process not found\n");
    return 1;
  }
  char scratchName[] = "/tmp/dravel-bench-XXXXXX";
  const std::string scratch = mkdtemp(scratchName);
  const std::string source = scratch + "/source.bin";
  WriteRandomFile(source, mib);
  const std::string home = emulator.HomeOf("alice");
  std::system(("cp " + source + " " + home + "/bench.bin").c_str());
  const std::string url = "ftp://alice:secret@127.0.0.1:" + std::to_string(emulator.FtpPort()) + "/";

  std::printf("FTP engine vs curl %s: %zu MiB, best of %d, emulator pid %d\n", "(curl --version first line below)", mib,
              reps, serverPid);
  std::fflush(stdout);
  std::system("curl --version | head -1");
  std::printf("\n%-14s %11s %11s %8s %12s %12s %8s %12s %12s\n", "case", "curl MB/s", "engine MB/s", "speed",
              "curl CPU ns/B", "engine ns/B", "CPU", "server% curl", "server% eng");

  bool allOk = true;
  for (bool tls : {false, true}) {
    if ((only == "plain" && tls) || (only == "tls" && !tls)) continue;
    for (bool upload : {false, true}) {
      const std::vector<std::string> curlArgs =
          upload ? Bench::CurlTransfer(tls, emulator.CaFile(), true, source, url + "up-curl.bin")
                 : Bench::CurlTransfer(tls, emulator.CaFile(), false, scratch + "/down-curl.bin", url + "bench.bin");

      Platform::TFtpConnection c;
      c.Hostname = "127.0.0.1";
      c.Port = emulator.FtpPort();
      c.Username = "alice";
      c.Password = "secret";
      c.AuthSsl = tls;
      c.ExtraCaFile = emulator.CaFile();
      c.VerboseLogging = false;
      if (!c.Connect()) {
        std::fprintf(stderr, "engine connect failed:\n%s\n", c.SessionLog().c_str());
        return 1;
      }
      TSample bestCurl, bestEngine;
      for (int r = 0; r < reps; ++r) {
        // Each run starts with no dirty pages left by the one before (the
        // server's or our writes would otherwise be flushed on the next one's
        // time), and the order alternates.
        auto curlRun = [&] {
          sync();
          return RunProgram(curlArgs, serverPid, "/tmp/dravel-bench-curl.log");
        };
        auto engineRun = [&] {
          sync();
          return RunHere(
              [&] {
                return upload ? c.PutFile(source, "up-engine.bin") : c.GetFile("bench.bin", scratch + "/down-engine.bin");
              },
              serverPid);
        };
        TSample a, b;
        if (r % 2 == 0) {
          a = curlRun();
          b = engineRun();
        } else {
          b = engineRun();
          a = curlRun();
        }
        if (!a.Ok && r == 0) std::system("grep -E '^[<>*]|curl:' /tmp/dravel-bench-curl.log | tail -6 | sed 's/^/    curl: /'");
        if (!b.Ok) std::fprintf(stderr, "engine failed:\n%s\n", c.SessionLog().c_str());
        if (!a.Ok || !b.Ok) allOk = false;
        if (a.Ok && (!bestCurl.Ok || a.Seconds < bestCurl.Seconds)) bestCurl = a;
        if (b.Ok && (!bestEngine.Ok || b.Seconds < bestEngine.Seconds)) bestEngine = b;
      }
      bool same = (!bestCurl.Ok || (upload ? SameFile(source, home + "/up-curl.bin")
                                           : SameFile(source, scratch + "/down-curl.bin"))) &&
                  (upload ? SameFile(source, home + "/up-engine.bin") : SameFile(source, scratch + "/down-engine.bin"));
      if (!same) allOk = false;
      char name[32];
      std::snprintf(name, sizeof name, "%s %s", tls ? "TLS" : "plain", upload ? "up" : "down");
      double curlRate = bytes / bestCurl.Seconds / 1e6, engineRate = bytes / bestEngine.Seconds / 1e6;
      double curlCpu = bestCurl.CpuSeconds / bytes * 1e9, engineCpu = bestEngine.CpuSeconds / bytes * 1e9;
      if (!bestCurl.Ok) {
        std::printf("%-14s %11s %11.1f %8s %12s %12.2f %8s %12s %11.0f%%\n", name, "failed", engineRate, "n/a",
                    "n/a", engineCpu, "n/a", "n/a", 100 * bestEngine.ServerCpu / bestEngine.Seconds);
        continue;
      }
      std::printf("%-14s %11.1f %11.1f %7.2fx %12.2f %12.2f %7.2fx %11.0f%% %11.0f%%%s\n", name, curlRate, engineRate,
                  engineRate / curlRate, curlCpu, engineCpu, engineCpu / curlCpu,
                  100 * bestCurl.ServerCpu / bestCurl.Seconds, 100 * bestEngine.ServerCpu / bestEngine.Seconds,
                  same ? "" : "  (CONTENT MISMATCH)");
      std::fflush(stdout);
    }
  }
  std::printf(
      "\nspeed = engine throughput / curl's (goal >= 0.9); CPU = engine CPU per byte / curl's (goal <= 1.2).\n"
      "server%% = CPU of the emulator's single-threaded server over the transfer; near 100%% it is the bottleneck.\n");
  std::system(("rm -rf " + scratch).c_str());
  std::remove("/tmp/dravel-bench-curl.log");
  return allOk ? 0 : 2;
}
