/*
 * Runs a real FTP server as a child process for tests. The constructor fills a fresh folder under
 * /tmp with a self-signed certificate, a one-user password file, quota tables and a generated
 * configuration. It then forks the daemon on a free loopback port and polls until the daemon
 * answers with a 220 greeting. A separate reaper process, tied to the test process by a pipe,
 * signals the server's process group once that pipe's write end is closed. Stop and the destructor
 * end the server group and the reaper and then delete the folder; Logs and GiveToUser serve tests
 * while the server runs.
 */
#include "tests/support/Proftpd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/ServiceEmulator.h"

namespace TestSupport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kProftpd = "/usr/sbin/proftpd";
constexpr const char* kFtpquota = "/usr/sbin/ftpquota";
constexpr const char* kModules = "/usr/lib/proftpd";

// A file that cannot be opened yields an empty string, so Logs simply leaves out logs the server
// has not written yet.
std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is checked only after close, so a failed final flush also throws. The mode is applied
// afterwards, so until then the file has the mode the umask gives it.
void WriteFile(const std::string& Path, const std::string& Text, mode_t Mode) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out << Text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + Path);
  chmod(Path.c_str(), Mode);
}

// Runs a program with arguments (no shell) and returns its standard output;
// throws when it fails.
std::string Run(const std::vector<std::string>& Args) {
  // O_CLOEXEC keeps both pipe ends out of the executed program, except the copy that dup2 installs
  // as its standard output, because dup2 clears the flag on the copy.
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    // In the child, stdout goes to the pipe and stderr to /dev/null, so only stdout is returned
    // and a failure shows only as the exit status.
    dup2(pipeFds[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    std::vector<char*> argv;
    // execv needs a mutable argv array and does not search PATH, so Args[0] must be a full path
    // such as /usr/bin/openssl.
    for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit skips the parent's atexit handlers and copied stdio buffers. Status 127 marks a failed
    // exec and makes the parent throw.
    _exit(127);
  }
  // The parent closes its write end, so read sees end-of-file once the child, the only other
  // holder, exits.
  close(pipeFds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  // Reads are retried when a signal interrupts them. Any other read error ends the loop with what
  // was read so far.
  while ((n = read(pipeFds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, size_t(n));
  close(pipeFds[0]);
  int status = 0;
  // Retrying on EINTR keeps a signal from leaving the child unreaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal death or any nonzero status, including 127 from a failed exec, throws. The message
  // names only the program and its first argument.
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("command failed: " + Args[0] + " " + (Args.size() > 1 ? Args[1] : ""));
  return out;
}

// The first line of what a connection to the port says within the time limit.
std::string Greeting(int Port, int TimeoutMs) {
  // Each read is bounded by SO_RCVTIMEO rather than the whole call, so a silent server yields an
  // empty line. A line ended by CRLF keeps its '\r', and the caller compares only the prefix.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(Port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Example: TimeoutMs 2000 gives {2, 0}, and 1500 would give {1, 500000} microseconds.
  timeval tv{TimeoutMs / 1000, (TimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string line;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Reads one byte at a time up to the first newline, 512 bytes at most.
    char c;
    while (line.size() < 512 && read(fd, &c, 1) == 1 && c != '\n') line += c;
    // QUIT lets the server end the probe session at once instead of waiting for it to time out.
    // The write result is ignored.
    const char quit[] = "QUIT\r\n";
    (void)!write(fd, quit, sizeof quit - 1);
  }
  close(fd);
  return line;
}

// Errors go into ec and are ignored, so cleanup in the destructor and in catch blocks does not
// throw filesystem errors.
void RemoveTree(const std::string& Folder) {
  std::error_code ec;
  fs::remove_all(Folder, ec);
}

}  // namespace

// Checks the daemon binary, the TLS module, root and the account "nobody", in that order. The
// first one missing is the reason returned.
std::string TProftpd::Unavailable() {
  if (access(kProftpd, X_OK) != 0) return "ProFTPD is not installed (scripts/setup installs proftpd-core)";
  if (access((std::string(kModules) + "/mod_tls.so").c_str(), R_OK) != 0)
    return "mod_tls is not installed (scripts/setup installs proftpd-mod-crypto)";
  if (geteuid() != 0) return "ProFTPD needs to start as root (it changes to the session user and chroots)";
  if (!getpwnam("nobody")) return "no user \"nobody\"";
  return {};
}

// Repeating the check makes a direct construction fail with the same reason a test would skip on.
TProftpd::TProftpd(TProftpdOptions Options) : Options_(std::move(Options)) {
  if (std::string why = Unavailable(); !why.empty()) throw std::runtime_error(why);
  // mkdtemp replaces the X's in place and creates the folder with mode 0700, hence the chmod
  // below.
  char pattern[] = "/tmp/dravel-proftpd-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
  Folder_ = pattern;
  chmod(Folder_.c_str(), 0755);  // the session user walks through it to the home
  Home_ = Folder_ + "/home";
  CaFile_ = Folder_ + "/cert.pem";
  // Unavailable has already checked that "nobody" exists. Its uid and gid own the home folder and
  // appear in the generated user file.
  const passwd* nobody = getpwnam("nobody");
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  // Any failure before the server starts removes the half-built folder and then rethrows.
  try {
    fs::create_directories(Home_);
    if (chown(Home_.c_str(), uid, gid) != 0) throw std::runtime_error("chown failed");

    Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Folder_ + "/key.pem",
         "-out", CaFile_, "-days", "2", "-subj", "/CN=localhost", "-addext",
         "subjectAltName=DNS:localhost,IP:127.0.0.1" +
             (Options_.MasqueradeAddress.empty() ? std::string() : ",IP:" + Options_.MasqueradeAddress)});
    // openssl passwd -6 prints a SHA-512 crypt hash and a newline, which is stripped before the
    // hash goes into the user line.
    std::string hash = Run({"/usr/bin/openssl", "passwd", "-6", Options_.Password});
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    // ProFTPD refuses a user file that others can read.
    WriteFile(Folder_ + "/passwd",
              Options_.User + ":" + hash + ":" + std::to_string(uid) + ":" + std::to_string(gid) + ":" +
                  Options_.User + ":" + Home_ + ":/bin/sh\n",
              0600);
    // The group file names the gid of "nobody", the primary group of the generated user.
    WriteFile(Folder_ + "/group", "ftpusers:x:" + std::to_string(gid) + ":\n", 0644);

    // ftpquota creates empty limit and tally tables and then adds one record for the user to each.
    // The limit caps uploads at QuotaBytes bytes; the default 1 << 30 is 1 GiB.
    const std::string limit = Folder_ + "/ftpquota.limittab", tally = Folder_ + "/ftpquota.tallytab";
    Run({kFtpquota, "--create-table", "--type=limit", "--table-path=" + limit});
    Run({kFtpquota, "--create-table", "--type=tally", "--table-path=" + tally});
    Run({kFtpquota, "--add-record", "--type=limit", "--name=" + Options_.User, "--quota-type=user",
         "--bytes-upload=" + std::to_string(Options_.QuotaBytes), "--units=B", "--table-path=" + limit});
    Run({kFtpquota, "--add-record", "--type=tally", "--name=" + Options_.User, "--quota-type=user",
         "--table-path=" + tally});
    // The session (running as the user) updates the tally.
    if (chown(tally.c_str(), uid, gid) != 0) throw std::runtime_error("chown failed");
  } catch (...) {
    RemoveTree(Folder_);
    throw;
  }

  // FreeLoopbackPort releases its port before the daemon binds it, so another process can take the
  // port meanwhile. That lost race shows as an early exit and is retried up to three times with a
  // new port.
  std::string failure;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Port_ = FreeLoopbackPort();
    const std::string f = Folder_;
    // The configuration is rewritten on each attempt because it embeds the port. DefaultRoot ~
    // confines each session to Home_, and AuthOrder limits logins to the generated user file.
    std::ostringstream conf;
    conf << "ServerName \"Dravel test\"\n"
         << "ServerType standalone\n"
         << "DefaultServer on\n"
         << "DefaultAddress 127.0.0.1\n"
         << "SocketBindTight on\n"
         << "UseIPv6 off\n"
         << "Port " << Port_ << "\n"
         << "User nobody\n"
         << "Group " << (getgrgid(gid) ? getgrgid(gid)->gr_name : "nogroup") << "\n"
         << "Umask 022\n"
         << "MaxInstances 64\n"
         << "PidFile " << f << "/proftpd.pid\n"
         << "ScoreboardFile " << f << "/proftpd.scoreboard\n"
         << "DelayTable none\n"
         << "WtmpLog off\n"
         << "UseReverseDNS off\n"
         << "TransferLog none\n"
         << "SystemLog " << f << "/system.log\n"
         << "AuthOrder mod_auth_file.c\n"
         << "AuthUserFile " << f << "/passwd\n"
         << "AuthGroupFile " << f << "/group\n"
         << "RequireValidShell off\n"
         << "DefaultRoot ~\n"
         << "AllowOverwrite on\n"
         << "AllowStoreRestart on\n"
         << "AllowRetrieveRestart on\n"
         << "<IfModule mod_dso.c>\n"
         << "  ModulePath " << kModules << "\n"
         << "  LoadModule mod_tls.c\n"
         << (Options_.CopyModule ? "  LoadModule mod_copy.c\n" : "")
         << "  LoadModule mod_deflate.c\n"
         << "  LoadModule mod_digest.c\n"
         << "  LoadModule mod_quotatab.c\n"
         << "  LoadModule mod_quotatab_file.c\n"
         << "  LoadModule mod_site_misc.c\n"
         << "</IfModule>\n"
         << "TLSEngine on\n"
         << "TLSLog " << f << "/tls.log\n"
         << "TLSProtocol " << Options_.TlsProtocols << "\n"
         << "TLSRSACertificateFile " << f << "/cert.pem\n"
         << "TLSRSACertificateKeyFile " << f << "/key.pem\n"
         << "TLSVerifyClient off\n"
         << "TLSRequired off\n"
         << "TLSRenegotiate none\n"
         // mod_tls refuses a data connection that does not resume the control
         // connection's TLS session unless NoSessionReuseRequired is given;
         // the check stays on unless SessionReuseRequired is off.
         << "TLSOptions EnableDiags" << (Options_.SessionReuseRequired ? "" : " NoSessionReuseRequired") << "\n"
         << "DeflateEngine on\n"
         << "DigestEngine on\n"
         << "QuotaEngine on\n"
         << "QuotaShowQuotas on\n"
         << "QuotaDisplayUnits b\n"
         << "QuotaLimitTable file:" << f << "/ftpquota.limittab\n"
         << "QuotaTallyTable file:" << f << "/ftpquota.tallytab\n"
         << "SiteMiscEngine on\n";
    // PassivePorts is written only when a low bound is set, and the high bound is used as given.
    if (Options_.PassivePortLow > 0)
      conf << "PassivePorts " << Options_.PassivePortLow << " " << Options_.PassivePortHigh << "\n";
    if (!Options_.MasqueradeAddress.empty()) conf << "MasqueradeAddress " << Options_.MasqueradeAddress << "\n";
    if (Options_.LogCommands)
      conf << "LogFormat commands \"%m\"\n"
           << "ExtendedLog " << f << "/commands.log ALL commands\n";
    WriteFile(Folder_ + "/proftpd.conf", conf.str(), 0644);

    // The child writes stdout and stderr to stderr.log, which Logs reads. -n keeps the daemon in
    // the foreground, so this pid stays the daemon's and waitpid sees it exit.
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);  // the sessions it forks stop with it
      int out = open((f + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      const std::string conf = f + "/proftpd.conf";
      execl(kProftpd, kProftpd, "-n", "-q", "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) {
      failure = "fork failed";
      break;
    }
    Pid_ = pid;
    // The parent sets the group as well, so the group exists before Stop or the reaper signals
    // -Pid_, even if the child has not yet run setpgid.
    setpgid(pid, pid);
    StartReaper();
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    bool exited = false;
    // Polls every 20 ms for up to 20 s. A reply starting with 220 returns with the server running,
    // and an early exit is reaped here so that Pid_ becomes -1.
    while (Clock::now() < deadline) {
      if (Greeting(Port_, 2000).rfind("220", 0) == 0) return;
      int status = 0;
      if (waitpid(Pid_, &status, WNOHANG) == Pid_) {
        Pid_ = -1;
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    failure = exited ? "ProFTPD exited at start: " + Logs() : "ProFTPD did not greet within 20 s: " + Logs();
    Stop();
    if (!exited) break;  // a lost port race shows as an early exit; anything else is final
  }
  // This is reached after a fork failure, a missing greeting or three early exits; it removes the
  // folder and reports the last failure.
  RemoveTree(Folder_);
  throw std::runtime_error(failure);
}

// Stop runs first because the daemon's pid, log and table files live in the folder.
TProftpd::~TProftpd() {
  Stop();
  RemoveTree(Folder_);
}

void TProftpd::StartReaper() {
  // ProFTPD changes its credentials, which clears a parent-death signal: a
  // small process of our own waits for the end of a pipe that only this
  // process holds open and then stops the server's process group, so that no
  // server outlives a crashed test.
  int fds[2];
  // Without a pipe no reaper runs, and only Stop ends the server.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // setpgid made the daemon's pid also its process group id.
  const pid_t group = Pid_;
  pid_t reaper = fork();
  // The reaper keeps only the read end and closes even its own copy of the write end. Its read
  // therefore returns end-of-file once the test process's copy is closed, by Stop or by the
  // process ending.
  if (reaper == 0) {
    // Nothing else of ours: a write end of another server's reaper pipe kept
    // here would keep that reaper waiting.
    close_range(3, unsigned(fds[0]) - 1, 0);
    close_range(unsigned(fds[0]) + 1, ~0U, 0);
    char c;
    while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
    }
    // Sends SIGTERM to the group, then checks up to 20 times, 100 ms apart, whether any member
    // remains, then sends SIGKILL. If SIGTERM finds no group, nothing more is sent.
    if (kill(-group, SIGTERM) == 0) {
      for (int i = 0; i < 20 && kill(-group, 0) == 0; ++i) usleep(100000);
      kill(-group, SIGKILL);
    }
    _exit(0);
  }
  // The parent keeps only the write end, which is never written, only closed.
  close(fds[0]);
  if (reaper < 0) {
    close(fds[1]);
    return;
  }
  ReaperPid_ = reaper;
  ReaperFd_ = fds[1];
}

void TProftpd::Stop() {
  // Returns at once when the daemon was never started or was already reaped, so the destructor's
  // call after an earlier Stop does nothing.
  if (Pid_ <= 0) return;
  kill(-Pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  // waitpid returns 0 while the daemon runs. Reaping it or an error ends the wait, and after 10 s
  // it is killed and waited for.
  while (waitpid(Pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(-Pid_, SIGKILL);
      waitpid(Pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Sessions still winding down get the same signal.
  kill(-Pid_, SIGKILL);
  Pid_ = -1;
  if (ReaperFd_ >= 0) {
    close(ReaperFd_);  // the reaper finds the group gone and ends
    ReaperFd_ = -1;
    // Waiting for the reaper keeps it from staying a zombie.
    waitpid(ReaperPid_, nullptr, 0);
    ReaperPid_ = -1;
  }
}

// Joins stderr, system and TLS logs in that order, for failure messages.
std::string TProftpd::Logs() const {
  return ReadFile(Folder_ + "/stderr.log") + ReadFile(Folder_ + "/system.log") + ReadFile(Folder_ + "/tls.log");
}

// If chown on Path fails, nothing below it is changed; an entry below that fails is skipped. Files
// the test creates as root thereby become writable by the session, which runs as "nobody".
void TProftpd::GiveToUser(const std::string& Path) const {
  const passwd* nobody = getpwnam("nobody");
  std::error_code ec;
  if (chown(Path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return;
  if (fs::is_directory(Path, ec))
    for (auto it = fs::recursive_directory_iterator(Path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      (void)!chown(it->path().c_str(), nobody->pw_uid, nobody->pw_gid);
}

}  // namespace TestSupport
