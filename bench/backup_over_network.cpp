// Backups and restores over a network with latency: dravel-cli beside restic
// (over its rclone backend, an rclone FTP remote with explicit TLS) and curl,
// all against one stock ProFTPD with TLS, all through the same delay line.
//
//   bench_backup_over_network [small files at 0 ms, default 2000]
//                             [small files with delay, default 500] [MiB, default 256]
//   BENCH_DELAYS="0 20" (the default): the delay each way, in ms, one table each
//   DRAVEL_CLI, DRAVEL_CHECK: other builds of the two tools (an earlier one, to compare)
//
// The test bed: ProFTPD bound to 127.0.0.1 with 32 fixed passive ports; the
// delay line (bench/DelayLine.h) listens on 127.0.0.2 for the control port and
// every passive port; the server names 127.0.0.2 in its PASV replies, and its
// certificate names it too. Every client connects to 127.0.0.2. Rows: first
// backup and restore of the small files, a backup after 1 % of them changed,
// dravel-check / restic check --read-data of that repository, and one large
// file (backup and restore beside curl up and down). Each row gives the wall
// time and the FTP commands the server received.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/DelayLine.h"
#include "tests/support/Proftpd.h"

namespace {

namespace fs = std::filesystem;
using namespace Bench;

constexpr const char* kLineAddress = "127.0.0.2";
constexpr int kPassivePorts = 32;

// A run of 32 ports free on both loopback addresses.
int FreePassiveRange() {
  std::mt19937 gen(std::random_device{}());
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int base = 40000 + int(gen() % 20000);
    bool free = true;
    for (int p = base; free && p < base + kPassivePorts; ++p)
      for (const char* ip : {"127.0.0.1", kLineAddress}) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(p));
        inet_pton(AF_INET, ip, &a.sin_addr);
        free = free && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
      }
    if (free) return base;
  }
  return -1;
}

// The commands from line From on, by verb ("RETR 120 SIZE 240 ...").
std::string Verbs(const std::string& Path, size_t From, size_t To) {
  std::ifstream f(Path);
  std::map<std::string, size_t> count;
  std::string line;
  for (size_t n = 0; std::getline(f, line) && n < To; ++n)
    if (n >= From) ++count[line.substr(0, line.find(' '))];
  std::string text;
  for (auto& [verb, n] : count) text += " " + verb + " " + std::to_string(n);
  return text;
}

size_t Lines(const std::string& Path) {
  std::ifstream f(Path);
  size_t n = 0;
  std::string line;
  while (std::getline(f, line)) ++n;
  return n;
}

void WriteSmallFiles(const fs::path& Tree, int Files, uint32_t Seed) {
  std::mt19937 gen(Seed);
  for (int i = 0; i < Files; ++i) {
    fs::path p = Tree / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".dat");
    fs::create_directories(p.parent_path());
    std::string data(1024 + gen() % (15 * 1024), '\0');
    for (char& c : data) c = char(gen());
    std::ofstream(p, std::ios::binary) << data;
  }
}

// Every regular file under A is under B with the same content, and B holds no more.
bool SameTree(const fs::path& A, const fs::path& B) {
  size_t a = 0, b = 0;
  for (auto& e : fs::recursive_directory_iterator(A))
    if (e.is_regular_file()) {
      ++a;
      if (!SameFile(e.path(), B / fs::relative(e.path(), A))) return false;
    }
  if (!fs::is_directory(B)) return false;
  for (auto& e : fs::recursive_directory_iterator(B)) b += e.is_regular_file();
  return a == b;
}

struct TRow {
  std::string Name;
  TSample Ours, Peer;
  size_t OursCommands = 0, PeerCommands = 0;
  std::string OursVerbs;
  bool Same = true;
};

}  // namespace

int main(int argc, char** argv) {
  const int files0 = argc > 1 ? atoi(argv[1]) : 2000;
  const int filesDelayed = argc > 2 ? atoi(argv[2]) : 500;
  const int mib = argc > 3 ? atoi(argv[3]) : 256;
  const char* delaysText = std::getenv("BENCH_DELAYS");
  const std::string cli = std::getenv("DRAVEL_CLI") ? std::getenv("DRAVEL_CLI") : DRAVEL_CLI;
  const std::string checker = std::getenv("DRAVEL_CHECK") ? std::getenv("DRAVEL_CHECK") : DRAVEL_CHECK;
  std::vector<int> delays;
  {
    std::istringstream in(delaysText ? delaysText : "0 20");
    for (int d; in >> d;) delays.push_back(d);
  }
  if (std::string why = TestSupport::TProftpd::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  char scratchName[] = "/tmp/dravel-bench-XXXXXX";
  const fs::path scratch = mkdtemp(scratchName);
  const double rate = DelayLineThroughput(kLineAddress, "127.0.0.1", 0, 2048);
  std::printf("delay line at 0 ms: %.0f MB/s through one connection (goal >= 200)\n", rate);
  std::fflush(stdout);
  bool allOk = rate >= 200;

  for (int delay : delays) {
    const int files = delay == 0 ? files0 : filesDelayed;
    TestSupport::TProftpdOptions options;
    options.QuotaBytes = int64_t(64) << 30;
    options.PassivePortLow = FreePassiveRange();
    options.PassivePortHigh = options.PassivePortLow + kPassivePorts - 1;
    options.MasqueradeAddress = kLineAddress;
    options.LogCommands = true;
    // rclone's FTP backend does not resume the control connection's TLS
    // session on data connections: the server does not require it, for all.
    options.SessionReuseRequired = false;
    TestSupport::TProftpd server(options);
    std::vector<int> ports = {server.Port()};
    for (int p = options.PassivePortLow; p <= options.PassivePortHigh; ++p) ports.push_back(p);
    TDelayLine line(kLineAddress, "127.0.0.1", ports, delay);
    const double rtt = FtpRoundTripMs(kLineAddress, server.Port());

    const std::string port = std::to_string(server.Port());
    setenv("SELVO_FTP_HOST", kLineAddress, 1);
    setenv("SELVO_FTP_PORT", port.c_str(), 1);
    setenv("SELVO_CA_FILE", server.CaFile().c_str(), 1);
    setenv("SELVO_USER", "alice", 1);
    setenv("SELVO_PASSWORD", "secret", 1);
    setenv("RCLONE_CONFIG_NET_TYPE", "ftp", 1);
    setenv("RCLONE_CONFIG_NET_HOST", kLineAddress, 1);
    setenv("RCLONE_CONFIG_NET_PORT", port.c_str(), 1);
    setenv("RCLONE_CONFIG_NET_USER", "alice", 1);
    setenv("RCLONE_CONFIG_NET_EXPLICIT_TLS", "true", 1);
    // rclone's FTP backend checks certificates against Go's store only.
    setenv("SSL_CERT_FILE", server.CaFile().c_str(), 1);
    setenv("RESTIC_PASSWORD", "bench-password", 1);
    {
      FILE* p = popen("rclone obscure secret", "r");
      char buf[256] = {};
      if (!p || !std::fgets(buf, sizeof buf, p)) return 1;
      pclose(p);
      std::string s = buf;
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      setenv("RCLONE_CONFIG_NET_PASS", s.c_str(), 1);
    }
    const std::string repo = "rclone:net:restic";
    const fs::path work = scratch / ("d" + std::to_string(delay));
    const fs::path tree = work / "Documents";
    WriteSmallFiles(tree, files, 7);

    const std::string log = server.CommandLog();
    std::vector<TRow> rows;
    auto measure = [&](const std::string& Name, std::vector<std::string> Ours, std::vector<std::string> Peer) {
      TRow r;
      r.Name = Name;
      sync();
      size_t c0 = Lines(log);
      r.Ours = RunProgram(Ours);
      if (!r.Ours.Ok) std::system("tail -5 /tmp/dravel-bench-child.log");
      size_t c1 = Lines(log);
      sync();
      r.Peer = RunProgram(Peer);
      if (!r.Peer.Ok) std::system("tail -5 /tmp/dravel-bench-child.log");
      size_t c2 = Lines(log);
      r.OursCommands = c1 - c0;
      r.OursVerbs = Verbs(log, c0, c1);
      r.PeerCommands = c2 - c1;
      allOk = allOk && r.Ours.Ok && r.Peer.Ok;
      rows.push_back(r);
      return &rows.back();
    };
    if (!RunProgram({"restic", "-q", "-r", repo, "init"}).Ok) {
      std::system("tail -5 /tmp/dravel-bench-child.log");
      return 1;
    }
    measure("first backup", {cli, "--ftp", "--station", "NET", "--quiet", "backup", tree.string()},
            {"restic", "-q", "-r", repo, "backup", tree.string()});
    const fs::path oursOut = work / "out-dravel", peerOut = work / "out-restic";
    TRow* restore =
        measure("restore", {cli, "--ftp", "--station", "NET", "--quiet", "restore", "--to", oursOut.string()},
                {"restic", "-q", "-r", repo, "restore", "latest", "--target", peerOut.string()});
    restore->Same = SameTree(tree, FindFolder(oursOut, "Documents")) && SameTree(tree, peerOut / tree.relative_path());
    allOk = allOk && restore->Same;
    {
      std::mt19937 gen(99);
      for (int k = 0; k < std::max(1, files / 100); ++k) {
        const int i = int(gen() % unsigned(files));
        std::ofstream(tree / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".dat"), std::ios::binary)
            << std::string(2048 + gen() % 4096, char('a' + k % 26));
      }
    }
    measure("backup, 1 % changed", {cli, "--ftp", "--station", "NET", "--quiet", "backup", tree.string()},
            {"restic", "-q", "-r", repo, "backup", tree.string()});
    measure("check (all data)", {checker, "--ftp", "--station", "NET", "--quiet"},
            {"restic", "-q", "-r", repo, "check", "--read-data"});

    // One large file: the engine's backup and restore beside curl up and down.
    const fs::path big = work / "Large";
    fs::create_directories(big);
    WriteRandomFile((big / "big.bin").string(), size_t(mib));
    const std::string url = std::string("ftp://alice:secret@") + kLineAddress + ":" + port + "/";
    measure("large file up", {cli, "--ftp", "--station", "BIG", "--quiet", "backup", big.string()},
            CurlTransfer(true, server.CaFile(), true, (big / "big.bin").string(), url + "curl.bin"));
    const fs::path bigOut = work / "out-big";
    TRow* down =
        measure("large file down", {cli, "--ftp", "--station", "BIG", "--quiet", "restore", "--to", bigOut.string()},
                CurlTransfer(true, server.CaFile(), false, (work / "curl.bin").string(), url + "curl.bin"));
    down->Same = SameFile((big / "big.bin").string(), (FindFolder(bigOut, "Large") / "big.bin").string()) &&
                 SameFile((big / "big.bin").string(), (work / "curl.bin").string());
    allOk = allOk && down->Same;

    std::printf("\nProFTPD with TLS through the delay line, %d ms each way (FTP round trip measured: %.1f ms)\n",
                delay, rtt);
    std::printf("%d small files (1-16 KiB) in 20 folders; one %d MiB file; peer: restic %s, large file: curl\n",
                files, mib, "over rclone (FTP, explicit TLS)");
    std::printf("(TLS session reuse on data connections not required: rclone does not resume sessions)\n");
    std::printf("%-22s %10s %9s %10s %9s %7s\n", "row", "dravel s", "commands", "peer s", "commands", "ratio");
    for (const TRow& r : rows)
      std::printf("%-22s %10.2f %9zu %10.2f %9zu %6.2fx%s\n", r.Name.c_str(), r.Ours.Seconds, r.OursCommands,
                  r.Peer.Seconds, r.PeerCommands, r.Ours.Seconds / r.Peer.Seconds,
                  r.Ours.Ok && r.Peer.Ok && r.Same ? "" : "  (FAILED or CONTENT MISMATCH)");
    std::printf("commands per new small file (first backup): %.2f; per restored file: %.2f\n",
                double(rows[0].OursCommands) / files, double(rows[1].OursCommands) / files);
    std::printf("dravel's commands, first backup:%s\n", rows[0].OursVerbs.c_str());
    std::printf("dravel's commands, restore:%s\n", rows[1].OursVerbs.c_str());
    std::printf("dravel's commands, large file up:%s\n", rows[4].OursVerbs.c_str());
    std::printf("dravel's commands, large file down:%s\n", rows[5].OursVerbs.c_str());
    std::fflush(stdout);
    fs::remove_all(work);
  }
  fs::remove_all(scratch);
  return allOk ? 0 : 2;
}
