// Session side of the FTP engine: the operation bracket, connect and login,
// the control conversation and its log. Simple commands and listings are in
// FtpCommands.cpp, data connections and transfers in FtpTransfer.cpp and
// FtpOperations.cpp.
#include "Platform/Ftp.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Platform/FtpProxy.h"

namespace Platform {
namespace {

using Clock = std::chrono::steady_clock;
// The bound, in bytes, of each conversation log. Log trims whole lines from the front once a log
// passes it.
constexpr size_t kMaxLog = 256 * 1024;

bool IsNumericHost(const std::string& host) {
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

// A non-blocking counter descriptor. Disconnect writes to it to wake any wait of a running
// operation, and BeginOperation empties it.
TFtpConnection::TFtpConnection() { wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

// Disconnect comes first so that a running operation stops. The asynchronous thread is taken under
// the lock but joined outside it, so that thread can still take stateLock_ as it ends.
TFtpConnection::~TFtpConnection() {
  Disconnect();
  std::thread t;
  {
    std::lock_guard<std::mutex> g(stateLock_);
    t = std::move(asyncThread_);
  }
  if (t.joinable()) t.join();
  if (wakeFd_ >= 0) close(wakeFd_);
}

// ---- Operation bracket --------------------------------------------------------------

bool TFtpConnection::BeginOperation() {
  std::thread finished;
  {
    std::lock_guard<std::mutex> g(stateLock_);
    // When another operation is running, this one fails at once rather than waiting, as the
    // one-at-a-time contract asks.
    if (busy_) return false;
    busy_ = true;
    owner_ = std::this_thread::get_id();
    finished = std::move(asyncThread_);
  }
  if (finished.joinable()) finished.join();  // an asynchronous transfer that has ended
  operationEpoch_ = epoch_.load();
  aborted_ = false;
  lastAbortCheck_ = Clock::now();
  uint64_t drain;
  // Reads until the non-blocking descriptor is empty, so a wake left by an earlier Disconnect does
  // not cut this operation's first wait short.
  while (read(wakeFd_, &drain, sizeof drain) > 0) {
  }
  return true;
}

void TFtpConnection::EndOperation() {
  // An operation stopped half-way leaves the conversation in an unknown state.
  if (epoch_.load() != operationEpoch_ || aborted_) CloseSession(nullptr);
  // Clearing busy_ and notifying idle_ lets a Disconnect waiting on another thread go on and close
  // the session.
  std::lock_guard<std::mutex> g(stateLock_);
  busy_ = false;
  owner_ = std::thread::id();
  idle_.notify_all();
}

bool TFtpConnection::ShouldStop() {
  // Checks run in order: a Disconnect since the operation began or an earlier abort, then
  // AsyncAbort unless abortIgnored_ is set, then the application's event.
  if (epoch_.load() != operationEpoch_ || aborted_) return true;
  if (inAsync_ && asyncAbort_.load() && !abortIgnored_) return true;
  if (OnAbortCheck) {
    auto now = Clock::now();
    // The event is asked at most once per HeartbeatMs, and at least 1 ms apart. aborted_ stays set
    // for the rest of the operation, so EndOperation closes the session.
    if (now - lastAbortCheck_ >= std::chrono::milliseconds(std::max(HeartbeatMs, 1))) {
      lastAbortCheck_ = now;
      bool abort = false;
      OnAbortCheck(abort);
      if (abort) {
        aborted_ = true;
        Verbose("Aborted by application");
        return true;
      }
    }
  }
  return false;
}

TFtpWaitControl TFtpConnection::Control() { return {wakeFd_, [this] { return ShouldStop(); }}; }

void TFtpConnection::Disconnect() {
  // The epoch and the wake are posted before taking the lock, so an operation on another thread
  // stops within a wait slice even while this call waits for it.
  epoch_.fetch_add(1);
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  std::unique_lock<std::mutex> g(stateLock_);
  // Called from an event of the running operation: it closes when it returns.
  if (busy_ && owner_ == std::this_thread::get_id()) return;
  // Waits at most five seconds for the running operation to end. If it still runs, its
  // EndOperation sees the new epoch and closes the session without QUIT.
  idle_.wait_for(g, std::chrono::seconds(5), [this] { return !busy_; });
  if (busy_) return;
  busy_ = true;
  owner_ = std::this_thread::get_id();
  std::thread finished = std::move(asyncThread_);
  g.unlock();
  if (finished.joinable()) finished.join();
  CloseSession("Disconnected");
  g.lock();
  busy_ = false;
  owner_ = std::thread::id();
  idle_.notify_all();
}

// ---- Log ------------------------------------------------------------------------------

void TFtpConnection::Log(const std::string& line) {
  std::lock_guard<std::mutex> g(logLock_);
  // Each line ends with CR LF. Past the bound, the log is cut after the first line break at or
  // after half the bound from its end. A log of 262150 bytes is searched from byte 131078, which
  // leaves about 128 KiB of whole lines; with no break there the log is emptied.
  auto add = [&](std::string& log) {
    log += line;
    log += "\r\n";
    if (log.size() > kMaxLog) {
      size_t cut = log.find('\n', log.size() - kMaxLog / 2);
      log.erase(0, cut == std::string::npos ? log.size() : cut + 1);
    }
  };
  add(log_);
  if (inAsync_) add(asyncLog_);
}

void TFtpConnection::Verbose(const std::string& line) {
  if (VerboseLogging) Log(line);
}

std::string TFtpConnection::SessionLog() const {
  std::lock_guard<std::mutex> g(logLock_);
  return log_;
}

std::string TFtpConnection::AsyncLog() const {
  std::lock_guard<std::mutex> g(logLock_);
  return asyncLog_;
}

void TFtpConnection::ClearSessionLog() {
  std::lock_guard<std::mutex> g(logLock_);
  log_.clear();
}

// ---- Control connection -----------------------------------------------------------

void TFtpConnection::CloseSession(const char* why) {
  // A non-null why marks a deliberate close and gets a QUIT; nullptr is for a broken or stopped
  // session, which gets none. Either way the per-session state is reset: pending control bytes,
  // the known SIZE, the EPSV sent ahead, MODE Z and the connected flag.
  if (control_.IsOpen()) {
    if (why) {
      // A polite QUIT when the session is healthy; its answer is not awaited.
      static const char quit[] = "QUIT\r\n";
      Log("--> QUIT");
      // The QUIT write is held to 200 ms and gets an empty wait control rather than the
      // operation's stop test. The length, sizeof less one, leaves out the terminating NUL.
      control_.WriteAll(quit, sizeof quit - 1, 200, TFtpWaitControl{});
      Verbose(why);
    } else {
      Verbose("Connection closed");
    }
    control_.Close();
  }
  tls_.ForgetSessions();
  controlIn_.clear();
  knownSizeLine_.clear();
  readyPassive_.reset();
  modeZ_ = false;
  connected_.store(false);
}

bool TFtpConnection::OpenRoute(TFtpSocket& socket, const std::string& host, int port, int& reason) {
  TFtpWaitControl control = Control();
  const int timeoutMs = std::max(ConnectTimeout, 1) * 1000;
  // The first hop is the SOCKS proxy when SocksHostname is set and the version is 4 or 5.
  // Otherwise it is the HTTP proxy under method 1, and otherwise the server itself.
  const bool socks = !SocksHostname.empty() && (SocksVersion == 4 || SocksVersion == 5);
  const bool http = !socks && ProxyMethod == kFtpProxyHttpConnect && !ProxyHostname.empty();
  const std::string firstHost = socks ? SocksHostname : http ? ProxyHostname : host;
  const int firstPort = socks ? SocksPort : http ? ProxyPort : port;

  std::vector<TFtpAddress> addresses;
  // ResolveHost gives 0 on success and the failure reason otherwise. 2 and 3 are logged as a
  // failed or timed-out lookup, and anything else as aborted.
  reason = ResolveHost(firstHost, firstPort, timeoutMs, control, addresses);
  if (reason != 0) {
    Log(reason == 2 ? "Host name lookup failed: " + firstHost
                    : reason == 3 ? "Host name lookup timed out: " + firstHost : "Aborted");
    return false;
  }
  bool sawTimeout = false;
  bool open = false;
  // Addresses are tried in the order they were resolved, and the first one that connects is used.
  // A cancel ends the attempt at once with reason 4.
  for (const TFtpAddress& a : addresses) {
    Verbose("Connecting to " + a.Text() + " port " + std::to_string(a.Port()));
    TFtpIo r = socket.Connect(a, timeoutMs, control);
    if (r == TFtpIo::Ok) {
      open = true;
      break;
    }
    if (r == TFtpIo::Cancelled) {
      reason = 4;
      return false;
    }
    Log("Connect failed: " + socket.LastError());
    sawTimeout = sawTimeout || r == TFtpIo::Timeout;
  }
  if (!open) {
    // Gives 6 when any address timed out and 7 when every address failed otherwise, so a refusal
    // followed by a timeout gives 6.
    reason = sawTimeout ? 6 : 7;
    return false;
  }
  if (!socks && !http) return true;

  // Through a proxy: name the target as the proxy should see it.
  TFtpTunnelTarget target{host, port};
  // Without remote DNS, a name is resolved here: SOCKS 5 takes the first address and SOCKS 4 the
  // first IPv4 one. When none fits, or the lookup fails without a cancel, the name goes on
  // unchanged.
  if (socks && !SocksRemoteDns && !IsNumericHost(host)) {
    std::vector<TFtpAddress> own;
    int r = ResolveHost(host, port, timeoutMs, control, own);
    if (r == 4) {
      reason = 4;
      return false;
    }
    // SOCKS 4 carries IPv4 only; without one the proxy resolves the name (4A).
    for (const TFtpAddress& a : own)
      if (SocksVersion == 5 || a.Storage.ss_family == AF_INET) {
        target.Host = a.Text();
        break;
      }
  }
  std::string error;
  bool ok = http ? OpenHttpTunnel(socket, target, ProxyUsername, ProxyPassword, timeoutMs, control, error)
               : SocksVersion == 4
                     ? OpenSocks4Tunnel(socket, target, SocksUsername, timeoutMs, control, error)
                     : OpenSocks5Tunnel(socket, target, SocksUsername, SocksPassword, timeoutMs, control, error);
  if (!ok) {
    // A tunnel failure while a stop is requested counts as reason 4; any other tunnel failure is
    // 102.
    reason = ShouldStop() ? 4 : 102;
    Log("Proxy: " + error);
    socket.Close();
    return false;
  }
  Verbose(std::string(http ? "HTTP proxy" : SocksVersion == 4 ? "SOCKS 4 proxy" : "SOCKS 5 proxy") +
          " tunnel open to " + target.Host + " port " + std::to_string(port));
  return true;
}

bool TFtpConnection::ReadReply(TFtpReply& reply, int timeoutMs) {
  // Reads until the parser holds a complete reply, which may span several lines. Bytes past that
  // reply stay in controlIn_ for the next one, which pipelined commands rely on. Every failure
  // closes the session without QUIT.
  TFtpReplyParser parser;
  TFtpWaitControl control = Control();
  for (;;) {
    size_t nl = controlIn_.find('\n');
    if (nl == std::string::npos) {
      // While no line break has arrived, the buffer may hold one full line plus CR LF before the
      // reply is refused.
      if (controlIn_.size() > kFtpMaxReplyLine + 2) {
        Log("Reply line too long");
        CloseSession(nullptr);
        return false;
      }
      char buf[4096];
      size_t got = 0;
      TFtpIo r = control_.Read(buf, sizeof buf, got, timeoutMs, control);
      if (r != TFtpIo::Ok) {
        Log(r == TFtpIo::Timeout ? "No reply from server (timeout)"
            : r == TFtpIo::Cancelled ? "Aborted"
                                     : "Connection closed by server");
        CloseSession(nullptr);
        return false;
      }
      controlIn_.append(buf, got);
      continue;
    }
    std::string_view line(controlIn_.data(), nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kFtpMaxReplyLine) {
      Log("Reply line too long");
      CloseSession(nullptr);
      return false;
    }
    auto state = parser.Feed(line);
    // The line is erased only after Feed, since line points into controlIn_ and erasing first
    // would leave it dangling.
    controlIn_.erase(0, nl + 1);
    if (state == TFtpReplyParser::TState::Malformed) {
      Log("Malformed reply from server");
      CloseSession(nullptr);
      return false;
    }
    if (state == TFtpReplyParser::TState::Complete) {
      reply = parser.Take();
      const char* tag = FtpReplyTag(lastVerb_);
      for (const std::string& l : reply.Lines) Log(std::string(tag) + ": " + l);
      return true;
    }
  }
}

void TFtpConnection::SkipStaleReplies() {
  // A server that ends an idle session says so (421) and closes; notice it
  // before sending the next command rather than failing on it.
  while (control_.IsOpen()) {
    pollfd p{control_.Fd(), POLLIN, 0};
    // Reads only when something is already waiting: bytes buffered in the socket, or data that a
    // poll with no timeout finds readable.
    if (!control_.HasPending() && poll(&p, 1, 0) <= 0) return;
    char buf[4096];
    size_t got = 0;
    TFtpIo r = control_.Read(buf, sizeof buf, got, 1, TFtpWaitControl{});
    if (r == TFtpIo::Timeout) return;  // TLS housekeeping only (e.g. a session ticket)
    if (r != TFtpIo::Ok) {
      Verbose("Server closed the connection");
      CloseSession(nullptr);
      return;
    }
    controlIn_.append(buf, got);
    size_t nl;
    while ((nl = controlIn_.find('\n')) != std::string::npos) {
      std::string line = controlIn_.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      controlIn_.erase(0, nl + 1);
      // Unasked lines are logged, cut to the reply bound, and dropped. Only a 421 ends the
      // session.
      Log("Response: " + line.substr(0, kFtpMaxReplyLine));
      if (line.rfind("421", 0) == 0) {
        CloseSession(nullptr);
        return;
      }
    }
    if (controlIn_.size() > kFtpMaxReplyLine) controlIn_.clear();
  }
}

void TFtpConnection::ExpectSize(const std::string& path, int64_t size) {
  // A negative size, or a path with CR, LF or NUL, is ignored. The stored 213 reply has the form
  // the server would give, so Exchange can hand it out.
  if (size < 0 || !IsSafeFtpArgument(path)) return;
  knownSizeLine_ = "SIZE " + path;
  knownSize_ = TFtpReply{213, {"213 " + std::to_string(size)}};
}

bool TFtpConnection::SendLine(const std::string& commandLine) {
  if (IsSafeFtpArgument(commandLine)) lastVerb_ = FtpVerb(commandLine);
  return SendLines({commandLine});
}

bool TFtpConnection::SendLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    if (!IsSafeFtpArgument(line)) {
      Log("Command refused: it contains a line break or NUL");
      return false;
    }
  // Unasked replies are looked for only when no bytes are buffered, since buffered bytes belong to
  // a reply still being awaited. That check may close the session, hence the test that follows.
  if (control_.IsOpen() && controlIn_.empty()) SkipStaleReplies();
  if (!control_.IsOpen()) {
    Log("Not connected");
    return false;
  }
  // Sending any command ends the known SIZE and the EPSV sent ahead, since both hold only until
  // the next command.
  knownSizeLine_.clear();
  readyPassive_.reset();
  // One write for all: the server reads them as they come and answers each
  // in turn.
  std::string wire;
  for (const std::string& line : lines) {
    Log("--> " + MaskFtpCommand(line));
    wire += line + "\r\n";
  }
  if (control_.WriteAll(wire.data(), wire.size(), std::max(ReadTimeout, 1) * 1000, Control()) != TFtpIo::Ok) {
    Log("Failed to send command");
    CloseSession(nullptr);
    return false;
  }
  return true;
}

bool TFtpConnection::Exchange(const std::string& commandLine, TFtpReply& reply) {
  const bool isSize = commandLine.rfind("SIZE ", 0) == 0;
  // A SIZE is answered from memory only for exactly the same line on an open session, and it is
  // logged as a server reply would be.
  if (isSize && commandLine == knownSizeLine_ && control_.IsOpen()) {
    lastVerb_ = "SIZE";
    reply = knownSize_;
    Verbose("Known answer to " + commandLine);
    for (const std::string& l : reply.Lines) Log(std::string(FtpReplyTag(lastVerb_)) + ": " + l);
    return true;
  }
  if (!SendLine(commandLine)) return false;
  if (!ReadReply(reply, std::max(ReadTimeout, 1) * 1000)) return false;
  if (isSize && reply.Code == 213) {
    knownSizeLine_ = commandLine;
    knownSize_ = reply;
  }
  return true;
}

bool TFtpConnection::ExchangeAll(const std::vector<std::string>& lines, std::vector<TFtpReply>& replies) {
  replies.clear();
  for (const std::string& line : lines)
    if (line.empty()) {
      Log("Command refused: it contains a line break or NUL");
      return false;
    }
  if (!SendLines(lines)) return false;
  for (const std::string& line : lines) {
    lastVerb_ = FtpVerb(line);
    TFtpReply reply;
    if (!ReadReply(reply, std::max(ReadTimeout, 1) * 1000)) return false;
    replies.push_back(std::move(reply));
  }
  return true;
}

void TFtpConnection::KeepPassiveAhead(TFtpReply reply) {
  // A 229 is kept, with the time it arrived, for the next data connection. A 5xx marks EPSV as
  // refused, and any other reply is dropped.
  if (reply.Code == 229) {
    readyPassive_ = std::move(reply);
    readyPassiveSince_ = std::chrono::steady_clock::now();
  } else if (reply.Code >= 500) {
    epsvRefused_ = true;  // as OpenData would learn it: PASV from now on
  }
}

bool TFtpConnection::QueryPipelined(const std::vector<std::string>& commandLines, std::vector<TFtpReply>& replies,
                                    bool passiveAhead) {
  TOperation op(*this);
  // Every reply starts with code 0, so any reply that was never read still shows code 0 on
  // failure.
  replies.assign(commandLines.size(), TFtpReply{});
  if (!op) return false;
  std::vector<std::string> lines = commandLines;
  const bool ahead = passiveAhead && (Passive || viaProxy_) && !epsvRefused_;
  if (ahead) lines.push_back("EPSV");
  std::vector<TFtpReply> got;
  const bool ok = ExchangeAll(lines, got);
  for (size_t i = 0; i < got.size() && i < replies.size(); ++i) replies[i] = std::move(got[i]);
  if (!ok) return false;
  if (ahead) KeepPassiveAhead(std::move(got.back()));
  // A SIZE answered last is the session's answer until the next command.
  if (!ahead && !lines.empty() && lines.back().rfind("SIZE ", 0) == 0 && replies.back().Code == 213) {
    knownSizeLine_ = lines.back();
    knownSize_ = replies.back();
  }
  return true;
}

bool TFtpConnection::ExchangeOk(const std::string& commandLine, int wanted1, int wanted2) {
  TFtpReply reply;
  if (!Exchange(commandLine, reply)) return false;
  auto matches = [&](int wanted) {
    // A wanted value below 10 is a reply class, and any other nonzero value is an exact code; 0
    // never matches. ExchangeOk("PBSZ 0", 2) accepts 200, and ExchangeOk(line, 350) accepts only
    // 350.
    return wanted != 0 && (wanted < 10 ? reply.Code / 100 == wanted : reply.Code == wanted);
  };
  return matches(wanted1) || matches(wanted2);
}

bool TFtpConnection::WithArgument(const char* verb, const std::string& arg, std::string& line) {
  // The verb is joined only to an argument without CR, LF or NUL, so the argument cannot carry a
  // second command line.
  if (!IsSafeFtpArgument(arg)) {
    Log(std::string("Command refused: the argument of ") + verb + " contains a line break or NUL");
    return false;
  }
  line = std::string(verb) + " " + arg;
  return true;
}

// ---- Connect ------------------------------------------------------------------------

bool TFtpConnection::ConnectSession(int& reason) {
  // Capabilities are learnt afresh on each connect, and XCRC starts out assumed.
  CloseSession(control_.IsOpen() ? "Reconnecting" : nullptr);
  epsvRefused_ = eprtRefused_ = false;
  hasMlsd_ = hasMfmt_ = false;
  hasXcrc_ = true;
  if (Hostname.empty()) {
    reason = 1;
    Log("Empty host name");
    return false;
  }
  viaProxy_ = (!SocksHostname.empty() && (SocksVersion == 4 || SocksVersion == 5)) ||
              (ProxyMethod == kFtpProxyHttpConnect && !ProxyHostname.empty());
  if (!OpenRoute(control_, Hostname, Port, reason)) return false;
  peerAddress_ = viaProxy_ ? "" : control_.PeerAddress();
  // stopped closes the session and gives reason 4 when a stop was asked, else its own code: 200
  // for no usable greeting, 101 for TLS setup, 201 for AUTH TLS, PBSZ or PROT refused, 103 or 104
  // for the handshake, 301 for a refused login.
  auto stopped = [&](int otherwise) {
    reason = ShouldStop() ? 4 : otherwise;
    CloseSession(nullptr);
    return false;
  };

  TFtpReply reply;
  lastVerb_.clear();
  if (!ReadReply(reply, std::max(ConnectTimeout, 1) * 1000)) return stopped(200);
  while (reply.Code == 120)
    if (!ReadReply(reply, std::max(ConnectTimeout, 1) * 1000)) return stopped(200);
  if (reply.Code != 220) return stopped(200);

  if (AuthSsl) {
    std::string error;
    if (!tls_.Initialize(ExtraCaFile, error)) {
      Log(error);
      return stopped(101);
    }
    if (!Exchange("AUTH TLS", reply) || reply.Code != 234) return stopped(201);
    auto outcome = control_.StartTls(tls_.Handle(), Hostname, nullptr, std::max(ConnectTimeout, 1) * 1000,
                                     Control());
    if (outcome != TFtpSocket::TTlsOutcome::Ok) {
      if (outcome != TFtpSocket::TTlsOutcome::Cancelled) Log("TLS: " + control_.LastError());
      return stopped(outcome == TFtpSocket::TTlsOutcome::Unverified ? 104 : 103);
    }
    Verbose("TLS session established");
  }

  std::string line;
  if (!WithArgument("USER", Username, line)) return stopped(301);
  if (!Exchange(line, reply)) return stopped(0);
  if (reply.Code == 331 || reply.Code == 332) {
    if (!WithArgument("PASS", Password, line)) return stopped(301);
    if (!Exchange(line, reply)) return stopped(0);
  }
  if (reply.Code != 230 && reply.Code != 202) {
    // 530 is the answer to wrong credentials; other 5xx refusals of the login
    // mean the same to the user. 4xx (busy, too many users) is no password matter.
    return stopped(reply.Code >= 500 ? 301 : 0);
  }
  if (AuthSsl) {
    if (!ExchangeOk("PBSZ 0", 2) || !ExchangeOk("PROT P", 2)) return stopped(201);
  }
  if (Exchange("FEAT", reply) && reply.Code == 211) {
    for (const std::string& l : reply.Lines) {
      // FEAT lines start with a space before the feature, so " MLST size*;modify*;" yields MLST,
      // which marks MLSD as available. A UTF8 line sends OPTS UTF8 ON, and its answer is ignored.
      std::string f = FtpVerb(l.size() > 1 ? l.substr(1) : l);
      if (f == "MLST") hasMlsd_ = true;
      if (f == "MFMT") hasMfmt_ = true;
      if (f == "UTF8") ExchangeOk("OPTS UTF8 ON", 2);
    }
  }
  // A failed FEAT or OPTS exchange closes the session, so the connection is checked again before
  // TYPE I.
  if (!control_.IsOpen()) return stopped(0);
  if (!ExchangeOk("TYPE I", 2)) return stopped(0);
  reason = 0;
  connected_.store(true);
  return true;
}

bool TFtpConnection::Connect() {
  TOperation op(*this);
  // When another operation is running the reason is 300. The reason is stored atomically so that
  // ConnectFailReason can read it on any thread.
  if (!op) {
    failReason_.store(300);
    return false;
  }
  int reason = 0;
  bool ok = ConnectSession(reason);
  failReason_.store(ok ? 0 : reason);
  if (!ok) Verbose("Connect failed, reason " + std::to_string(reason));
  return ok;
}

bool TFtpConnection::IsConnected() {
  TOperation op(*this);
  // While another operation runs, the last known flag is answered without touching the socket.
  // Otherwise a close by the server is noticed first.
  if (!op) return connected_.load();
  if (control_.IsOpen()) SkipStaleReplies();
  return connected_.load() && control_.IsOpen();
}

int TFtpConnection::DetermineProxyMethod() {
  TOperation op(*this);
  if (!op || ProxyHostname.empty()) return 0;
  int saved = ProxyMethod;
  std::string savedSocks = SocksHostname;
  ProxyMethod = kFtpProxyHttpConnect;
  SocksHostname.clear();
  TFtpSocket probe;
  int reason = 0;
  bool ok = OpenRoute(probe, Hostname, Port, reason);
  ProxyMethod = saved;
  SocksHostname = savedSocks;
  if (ok) {
    // The greeting's first line, read a byte at a time up to a bound.
    std::string line;
    char ch = 0;
    // Reads one byte at a time, bounded by the reply line limit, so only the greeting's first line
    // is read. The probe socket closes when the method returns.
    while (ok && ch != '\n' && line.size() < kFtpMaxReplyLine) {
      size_t got = 0;
      ok = probe.Read(&ch, 1, got, std::max(ConnectTimeout, 1) * 1000, Control()) == TFtpIo::Ok;
      if (ok) line += ch;
    }
    ok = ok && (line.rfind("220", 0) == 0 || line.rfind("120", 0) == 0);
  }
  Verbose(ok ? "HTTP proxy reaches the server" : "HTTP proxy does not reach the server");
  return ok ? kFtpProxyHttpConnect : 0;
}

}  // namespace Platform
