// What the benchmarks share: timing a child program or work in this process
// (wall clock, CPU of the client, and optionally of a server process over the
// same time), generating a random file, comparing two files, finding a
// restored folder.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace Bench {

using Clock = std::chrono::steady_clock;

struct TSample {
  double Seconds = 0;     // wall clock
  double CpuSeconds = 0;  // client user + system
  double ServerCpu = 0;   // server user + system over the same time (when a server is named)
  bool Ok = false;
};

inline double CpuOf(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// User + system seconds of a process so far; 0 for no process (pid < 0).
inline double ProcessCpu(int pid) {
  if (pid < 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < stat.size()) {
    size_t sp = stat.find(' ', at);
    fields.push_back(stat.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  if (fields.size() < 13) return 0;
  // utime and stime are fields 14 and 15 of the whole line (11 and 12 after the name).
  return (atof(fields[11].c_str()) + atof(fields[12].c_str())) / double(sysconf(_SC_CLK_TCK));
}

// Runs a program (found on PATH) with its output going to Log, shown when a
// run fails.
inline TSample RunProgram(const std::vector<std::string>& args, int serverPid = -1,
                          const std::string& log = "/tmp/dravel-bench-child.log") {
  TSample s;
  std::fflush(stdout);  // or the child's freopen writes our buffer a second time
  std::fflush(stderr);
  double server0 = ProcessCpu(serverPid);
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (!std::freopen(log.c_str(), "w", stderr)) _exit(126);
    if (!std::freopen(log.c_str(), "a", stdout)) _exit(126);
    execvp(argv[0], argv.data());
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

// Runs Work (returning success) in this process.
template <class F>
TSample RunHere(F work, int serverPid = -1) {
  TSample s;
  double server0 = ProcessCpu(serverPid);
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  auto t0 = Clock::now();
  s.Ok = work();
  s.Seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &r1);
  s.CpuSeconds = CpuOf(r1) - CpuOf(r0);
  s.ServerCpu = ProcessCpu(serverPid) - server0;
  return s;
}

inline void Best(TSample& best, const TSample& s) {
  if (s.Ok && (!best.Ok || s.Seconds < best.Seconds)) best = s;
}

// Mib MiB of random bytes (the same for the same seed).
inline void WriteRandomFile(const std::string& path, size_t mib, uint64_t seed = 42) {
  std::ofstream f(path, std::ios::binary);
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> block(1 << 17);
  for (size_t done = 0; done < mib * 1024 * 1024; done += block.size() * 8) {
    for (auto& v : block) v = gen();
    f.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
  }
}

inline bool SameFile(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), std::streamsize(ba.size()));
    fb.read(bb.data(), std::streamsize(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    if (fa.gcount() == 0) return true;
  }
}

// The folder named Name somewhere under Root (where a restore put the tree);
// empty when there is none.
inline std::filesystem::path FindFolder(const std::filesystem::path& Root, const std::string& Name) {
  if (!std::filesystem::is_directory(Root)) return {};
  for (auto& e : std::filesystem::recursive_directory_iterator(Root))
    if (e.is_directory() && e.path().filename() == Name) return e.path();
  return {};
}

// curl moving one file up (to Url) or down (from Url into Local), plain FTP
// or explicit TLS checked against CaFile.
inline std::vector<std::string> CurlTransfer(bool Tls, const std::string& CaFile, bool Upload,
                                             const std::string& Local, const std::string& Url) {
  std::vector<std::string> args = {"curl", "-s", "-S", "-v"};
  if (Tls) args.insert(args.end(), {"--ssl-reqd", "--cacert", CaFile});
  if (Upload)
    args.insert(args.end(), {"-T", Local, Url});
  else
    args.insert(args.end(), {"-o", Local, Url});
  return args;
}

}  // namespace Bench
