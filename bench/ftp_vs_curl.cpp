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
#include "tests/support/ServiceEmulator.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TSample {
  double Seconds = 0;     // wall clock
  double CpuSeconds = 0;  // client user + system
  double ServerCpu = 0;   // server user + system over the same time
  bool Ok = false;
};

double CpuOf(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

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

double ProcessCpu(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  size_t close = stat.rfind(')');
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < stat.size()) {
    size_t sp = stat.find(' ', at);
    fields.push_back(stat.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  // utime and stime are fields 14 and 15 of the whole line (11 and 12 after the name).
  return (atof(fields[11].c_str()) + atof(fields[12].c_str())) / double(sysconf(_SC_CLK_TCK));
}

TSample RunCurl(const std::vector<std::string>& args, int serverPid) {
  TSample s;
  double server0 = ProcessCpu(serverPid);
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // curl's own trace goes to a file, shown when a run fails.
    FILE* trace = std::freopen("/tmp/dravel-bench-curl.log", "w", stderr);
    (void)trace;
    execvp("curl", argv.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  s.Seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  s.CpuSeconds = CpuOf(ru);
  s.ServerCpu = ProcessCpu(serverPid) - server0;
  s.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return s;
}

template <class F>
TSample RunEngine(F transfer, int serverPid) {
  TSample s;
  double server0 = ProcessCpu(serverPid);
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  auto t0 = Clock::now();
  s.Ok = transfer();
  s.Seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &r1);
  s.CpuSeconds = CpuOf(r1) - CpuOf(r0);
  s.ServerCpu = ProcessCpu(serverPid) - server0;
  return s;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), ba.size());
    fb.read(bb.data(), bb.size());
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    if (fa.gcount() == 0) return true;
  }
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
  {
    std::ofstream f(source, std::ios::binary);
    std::mt19937_64 gen(42);
    std::vector<uint64_t> block(1 << 17);
    for (size_t done = 0; done < mib * 1024 * 1024; done += block.size() * 8) {
      for (auto& v : block) v = gen();
      f.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
    }
  }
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
      std::vector<std::string> curlArgs = {"curl", "-s", "-S", "-v"};
      if (tls) curlArgs.insert(curlArgs.end(), {"--ssl-reqd", "--cacert", emulator.CaFile()});
      if (upload)
        curlArgs.insert(curlArgs.end(), {"-T", source, url + "up-curl.bin"});
      else
        curlArgs.insert(curlArgs.end(), {"-o", scratch + "/down-curl.bin", url + "bench.bin"});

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
          return RunCurl(curlArgs, serverPid);
        };
        auto engineRun = [&] {
          sync();
          return RunEngine(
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
