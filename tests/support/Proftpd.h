// A stock ProFTPD (Debian's proftpd-core and proftpd-mod-crypto) run as a
// child process for the length of a test: its own generated configuration,
// certificate, user file, quota tables, scoreboard, pid and log files in a
// fresh folder under /tmp, listening on a free loopback port. Loaded modules:
// mod_tls (TLS 1.2 and 1.3, data connections must reuse the control
// connection's TLS session unless SessionReuseRequired is off), mod_copy
// (unless left out), mod_deflate, mod_digest, mod_quotatab with
// mod_quotatab_file, mod_site_misc. One local user from an AuthUserFile,
// so no system account is needed; the daemon must start as root (it changes
// to the unprivileged user "nobody" for the session).
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace TestSupport {

struct TProftpdOptions {
  std::string User = "alice";
  std::string Password = "secret";
  int64_t QuotaBytes = int64_t(1) << 30;
  // "TLSv1.2", "TLSv1.3" or both separated by a space.
  std::string TlsProtocols = "TLSv1.2 TLSv1.3";
  // Loads mod_copy (SITE CPFR / SITE CPTO); without it the server knows no
  // copy command at all.
  bool CopyModule = true;
  // Passive data connections on these ports only (0: any free port).
  int PassivePortLow = 0, PassivePortHigh = 0;
  // The address the server names in its PASV replies (a forwarder's, which
  // the certificate then names as well); empty: its own.
  std::string MasqueradeAddress;
  // Data connections must resume the control connection's TLS session.
  bool SessionReuseRequired = true;
  // Every command each session receives, one line each, in CommandLog().
  bool LogCommands = false;
};

// The settings each stock-server case runs under: plain FTP, and TLS with
// each protocol version on its own.
struct TProftpdVariant {
  const char* Name;
  bool Tls;
  const char* Protocols;  // TProftpdOptions::TlsProtocols
};
inline constexpr TProftpdVariant kProftpdVariants[] = {
    {"plain", false, "TLSv1.2 TLSv1.3"}, {"tls12", true, "TLSv1.2"}, {"tls13", true, "TLSv1.3"}};

class TProftpd {
 public:
  // Why the server cannot run here (not installed, not root), or "" when it can.
  static std::string Unavailable();

  // Starts the server and waits up to 20 s for its greeting; throws
  // std::runtime_error when it does not come.
  explicit TProftpd(TProftpdOptions Options = {});
  ~TProftpd();
  TProftpd(const TProftpd&) = delete;
  TProftpd& operator=(const TProftpd&) = delete;

  int Port() const { return Port_; }
  // The server's self-signed certificate (CN localhost, IP 127.0.0.1 and the
  // masquerade address), to
  // trust as an extra certificate authority.
  const std::string& CaFile() const { return CaFile_; }
  // The user's home folder, the root of what the user sees.
  const std::string& Home() const { return Home_; }
  const TProftpdOptions& Options() const { return Options_; }
  // The file listing every command received (with LogCommands).
  std::string CommandLog() const { return Folder_ + "/commands.log"; }
  // The server's own logs (system and TLS), for failure messages.
  std::string Logs() const;
  // Gives a file or folder made by the test under Home() to the session's user.
  void GiveToUser(const std::string& Path) const;

 private:
  void Stop();
  void StartReaper();
  TProftpdOptions Options_;
  std::string Folder_;
  std::string Home_;
  std::string CaFile_;
  int Port_ = 0;
  pid_t Pid_ = -1;
  pid_t ReaperPid_ = -1;
  int ReaperFd_ = -1;
};

}  // namespace TestSupport
