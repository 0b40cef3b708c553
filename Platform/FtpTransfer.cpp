// Data side of the FTP engine: passive and active data connections and the
// transfer loops (throttle, rate, MODE Z, CRC-32, progress, XCRC). What each
// operation asks of them is in FtpOperations.cpp.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Platform/Ftp.h"
#include "Platform/FtpData.h"
#include "Platform/FtpTransferState.h"

namespace Platform {
namespace {

using Clock = std::chrono::steady_clock;

// Chunk of file and socket I/O: large enough that system calls and TLS records
// cost little per byte.
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kMaxListing = 64u << 20;
constexpr size_t kMaxBytesDownload = size_t(1) << 30;
// A download reads at most this much beyond the size the server gave (SIZE)
// before it stops: a server that keeps sending never fills memory or disk.
constexpr int64_t kAnnouncedMargin = 64 * 1024;
// How long a passive reply sent ahead stays usable (servers give an unused
// passive port up after 30 s or more).
constexpr std::chrono::seconds kPassiveAheadLife{10};
// EPSV or PASV answered 425 (no passive port free at the moment): attempts.
constexpr int kPassiveAttempts = 8;

bool WriteFully(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

std::string DataFailureText(TFtpIo r, const TFtpSocket& socket) {
  return r == TFtpIo::Timeout     ? "Data connection idle too long"
         : r == TFtpIo::Cancelled ? "Transfer aborted"
                                  : "Data connection failed: " + socket.LastError();
}

}  // namespace

// ---- Data connections ----------------------------------------------------------------

bool TFtpConnection::OpenData(TDataConnection& data) {
  TFtpReply reply;
  const std::string server = viaProxy_ ? Hostname : peerAddress_;
  if (Passive || viaProxy_) {
    std::string host;
    int port = 0;
    // A 425 (the server could not open a passive port: every port of a narrow
    // range busy, one still closing) passes: asked again a few times, a little
    // later each time, before the transfer fails.
    auto passive = [&](const char* command) {
      for (int attempt = 1;; ++attempt) {
        if (!Exchange(command, reply)) return false;
        if (reply.Code != 425 || attempt == kPassiveAttempts || ShouldStop()) return true;
        Verbose(std::string(command) + " refused for now (425): asking again");
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
      }
    };
    if (readyPassive_ && std::chrono::steady_clock::now() - readyPassiveSince_ > kPassiveAheadLife) {
      Verbose("The passive reply sent ahead is too old: asking again");
      readyPassive_.reset();
    }
    if (!epsvRefused_) {
      if (readyPassive_) {
        // Sent ahead with the commands before (QueryPipelined).
        reply = std::move(*readyPassive_);
        readyPassive_.reset();
      } else if (!passive("EPSV")) {
        return false;
      }
      if (reply.Code == 229) {
        auto hp = ParseEpsvReply(reply.Text());
        if (!hp) {
          Log("Unreadable EPSV reply");
          return false;
        }
        host = server;
        port = hp->Port;
      } else if (reply.Code >= 500) {
        epsvRefused_ = true;
      } else {
        return false;
      }
    }
    if (epsvRefused_) {
      if (!passive("PASV") || reply.Code != 227) return false;
      auto hp = ParsePasvReply(reply.Text());
      if (!hp) {
        Log("Unreadable PASV reply");
        return false;
      }
      port = hp->Port;
      if (PassiveUseHostAddr || (hp->Host != peerAddress_ && IsNonPublicAddress(hp->Host))) {
        if (!PassiveUseHostAddr) Verbose("Passive reply names " + hp->Host + "; using the server's address instead");
        host = server;
      } else {
        host = hp->Host;
      }
    }
    // Connected by ConnectData once the transfer command is on its way.
    data.Host = host;
    data.Port = port;
    return true;
  }

  // Active: listen on the address the control connection uses.
  bool v6 = false;
  std::string local = control_.LocalAddress(&v6);
  TFtpAddress a;
  a.Length = sizeof a.Storage;
  getsockname(control_.Fd(), reinterpret_cast<sockaddr*>(&a.Storage), &a.Length);
  if (v6)
    reinterpret_cast<sockaddr_in6&>(a.Storage).sin6_port = 0;
  else
    reinterpret_cast<sockaddr_in&>(a.Storage).sin_port = 0;
  data.ListenFd = socket(a.Storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (data.ListenFd < 0 || bind(data.ListenFd, reinterpret_cast<sockaddr*>(&a.Storage), a.Length) != 0 ||
      listen(data.ListenFd, 1) != 0) {
    Log("Cannot listen for the data connection");
    return false;
  }
  a.Length = sizeof a.Storage;
  getsockname(data.ListenFd, reinterpret_cast<sockaddr*>(&a.Storage), &a.Length);
  int port = a.Port();
  if (!eprtRefused_) {
    if (!Exchange("EPRT " + FormatEprtArgument(local, v6, port), reply)) return false;
    if (reply.Code >= 500)
      eprtRefused_ = true;
    else if (reply.Code / 100 != 2)
      return false;
  }
  if (eprtRefused_ && (v6 || !ExchangeOk("PORT " + FormatPortArgument(local, port), 2))) return false;
  return true;
}

bool TFtpConnection::ConnectData(TDataConnection& data) {
  if (data.Port == 0) return true;
  Verbose("Data connection to " + data.Host + " port " + std::to_string(data.Port));
  int reason = 0;
  if (!OpenRoute(data.Socket, data.Host, data.Port, reason)) {
    Log("Data connection failed");
    return false;
  }
  return true;
}

bool TFtpConnection::StartData(TDataConnection& data, const std::string& commandLine, TFtpReply& first) {
  if (!OpenData(data)) return false;
  // Passive: the transfer command goes out first and the data connection is
  // opened while it travels (the server waits for the connection before it
  // answers 150); nothing moves on it before that answer.
  if (!SendLine(commandLine)) return false;
  const bool connected = ConnectData(data);
  if (!ReadReply(first, std::max(ReadTimeout, 1) * 1000)) return false;
  // Not connected while the server says "opening": RunTransfer ends the session.
  if (!connected || !first.Preliminary()) return false;
  const int timeoutMs = std::max(ConnectTimeout, 1) * 1000;
  if (data.ListenFd >= 0) {
    if (WaitReady(data.ListenFd, POLLIN, timeoutMs, Control()) != TFtpIo::Ok) {
      Log("Server did not open the data connection");
      return false;
    }
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    int fd = accept4(data.ListenFd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) return false;
    data.Socket.Adopt(fd);
    close(data.ListenFd);
    data.ListenFd = -1;
    // Only the server may connect to us.
    if (data.Socket.PeerAddress() != control_.PeerAddress()) {
      Log("Data connection from a foreign address refused: " + data.Socket.PeerAddress());
      return false;
    }
  }
  if (AuthSsl) {
    // The newest session: the control connection's, or a ticket that came on
    // the last data connection (TLS 1.3 servers may take each ticket once).
    data.SessionMark = tls_.SessionCount();
    SSL_SESSION* session = tls_.NewestSession();
    if (!session) session = control_.TakeSession();
    auto outcome = data.Socket.StartTls(tls_.Handle(), Hostname, session, timeoutMs, Control());
    if (session) SSL_SESSION_free(session);
    if (outcome != TFtpSocket::TTlsOutcome::Ok) {
      Log("TLS on the data connection: " + data.Socket.LastError());
      return false;
    }
    Verbose(data.Socket.TlsResumed() ? "TLS session resumed on the data connection"
                                     : "New TLS session on the data connection");
  }
  data.Socket.SetSendBuffer(SendBufferSize);
  return true;
}

// ---- Transfer loops --------------------------------------------------------------------

namespace {
int Percent(int64_t done, int64_t total) {
  if (total <= 0) return done > 0 ? 100 : 0;
  return int(std::min<int64_t>(100, done * 100 / total));
}
}  // namespace

bool TFtpConnection::Download(TTransfer& t) {
  std::vector<char> buf(kChunk);
  std::string inflated;
  std::unique_ptr<TFtpInflater> inflater;
  if (modeZ_) inflater = std::make_unique<TFtpInflater>();
  TFtpThrottle throttle(BandwidthThrottleDown);
  TFtpWaitControl control = Control();
  const int idleMs = std::max(IdleTimeoutMs, 0);
  const size_t limit = t.Kind == TTransfer::Listing ? kMaxListing : kMaxBytesDownload;
  // The size the server gave (SIZE), which the download is held to both ways; -1: none.
  const int64_t announced = t.Kind != TTransfer::Listing && t.Total >= 0 ? t.Total : -1;
  uLong crc = t.CrcValue;
  bool wire = false, ok = true;
  downRate_.Start();
  for (;;) {
    size_t want = throttle.Next(buf.size(), control);
    if (want == 0) {
      ok = false;
      break;
    }
    size_t got = 0;
    TFtpIo r = t.Data_.Socket.Read(buf.data(), want, got, idleMs, control);
    if (r == TFtpIo::Closed) break;
    if (r != TFtpIo::Ok) {
      Log(DataFailureText(r, t.Data_.Socket));
      ok = false;
      break;
    }
    wire = true;
    wireBytes_.fetch_add(int64_t(got), std::memory_order_relaxed);
    throttle.Used(got);
    downRate_.Add(got);
    const char* p = buf.data();
    size_t n = got;
    if (inflater) {
      inflated.clear();
      if (!inflater->Decompress(p, n, inflated)) {
        Log("Compressed data is corrupt");
        ok = false;
        break;
      }
      p = inflated.data();
      n = inflated.size();
    }
    if (announced >= 0 && t.Offset + t.Moved + int64_t(n) > announced + kAnnouncedMargin) {
      Log("The server sent more than the " + std::to_string(announced) + " bytes it announced: download stopped");
      ok = false;
      break;
    }
    if (t.Crc) crc = crc32(crc, reinterpret_cast<const Bytef*>(p), uInt(n));
    if (t.Fd >= 0) {
      if (!WriteFully(t.Fd, p, n)) {
        Log("Local file write failed: " + std::string(strerror(errno)));
        ok = false;
        break;
      }
    } else {
      size_t have = t.Out ? t.Out->size() : t.Text->size();
      if (have + n > limit) {
        Log("Download larger than the engine accepts in memory");
        ok = false;
        break;
      }
      if (t.Out)
        t.Out->insert(t.Out->end(), p, p + n);
      else
        t.Text->append(p, n);
    }
    t.Moved += int64_t(n);
    if (inAsync_) asyncReceived_.store(t.Moved);
    if (OnDownloadProgress && t.Kind != TTransfer::Listing &&
        Clock::now() - t.LastBeat >= std::chrono::milliseconds(HeartbeatMs)) {
      t.LastBeat = Clock::now();
      OnDownloadProgress(Percent(t.Offset + t.Moved, t.Total));
    }
  }
  downRate_.Stop();
  if (ok && inflater && wire && !inflater->Ended()) {
    Log("Compressed data ends early");
    ok = false;
  }
  // A data connection cut by a middlebox reads like the end of the file (TLS
  // servers often skip close_notify); the size the server gave tells.
  if (ok && announced >= 0 && t.Offset + t.Moved != announced) {
    Log("Download ended after " + std::to_string(t.Offset + t.Moved) + " of " + std::to_string(announced) + " bytes");
    ok = false;
  }
  t.CrcValue = uint32_t(crc);
  return ok;
}

bool TFtpConnection::Upload(TTransfer& t) {
  std::vector<char> buf(t.Fd >= 0 ? kChunk : 0);
  std::string packed;
  std::unique_ptr<TFtpDeflater> deflater;
  if (modeZ_) deflater = std::make_unique<TFtpDeflater>();
  TFtpThrottle throttle(BandwidthThrottleUp);
  TFtpWaitControl control = Control();
  const int idleMs = std::max(IdleTimeoutMs, 0);
  uLong crc = t.CrcValue;
  bool ok = true;
  const bool zeroCopy = t.Fd >= 0 && !deflater && !t.Crc && !t.Data_.Socket.IsTls();
  upRate_.Start();
  for (;;) {
    size_t want = throttle.Next(kChunk, control);
    if (want == 0) {
      ok = false;
      break;
    }
    const char* p;
    size_t n;
    if (zeroCopy) {
      // Plain, uncompressed, unchecked: the kernel moves file pages to the socket.
      size_t sent = 0;
      TFtpIo w = t.Data_.Socket.SendFile(t.Fd, want, sent, idleMs, control);
      if (w != TFtpIo::Ok) {
        Log(DataFailureText(w, t.Data_.Socket));
        ok = false;
        break;
      }
      wireBytes_.fetch_add(int64_t(sent), std::memory_order_relaxed);
      throttle.Used(sent);
      upRate_.Add(sent);
      t.Moved += int64_t(sent);
      if (inAsync_) asyncSent_.store(t.Moved);
      if (OnUploadProgress && Clock::now() - t.LastBeat >= std::chrono::milliseconds(HeartbeatMs)) {
        t.LastBeat = Clock::now();
        OnUploadProgress(Percent(t.Offset + t.Moved, t.Total));
      }
      if (sent == 0) break;
      continue;
    }
    if (t.Fd >= 0) {
      ssize_t r;
      do r = read(t.Fd, buf.data(), want);
      while (r < 0 && errno == EINTR);
      if (r < 0) {
        Log("Local file read failed: " + std::string(strerror(errno)));
        ok = false;
        break;
      }
      p = buf.data();
      n = size_t(r);
    } else {
      n = std::min(want, t.DataSize - t.DataPos);
      p = reinterpret_cast<const char*>(t.Data) + t.DataPos;
      t.DataPos += n;
    }
    bool last = n == 0;
    if (t.Crc && n) crc = crc32(crc, reinterpret_cast<const Bytef*>(p), uInt(n));
    const char* out = p;
    size_t outLen = n;
    if (deflater) {
      packed.clear();
      if (!deflater->Compress(p, n, last, packed)) {
        Log("Compression failed");
        ok = false;
        break;
      }
      out = packed.data();
      outLen = packed.size();
    }
    if (outLen) {
      TFtpIo w = t.Data_.Socket.WriteAll(out, outLen, idleMs, control);
      if (w != TFtpIo::Ok) {
        Log(DataFailureText(w, t.Data_.Socket));
        ok = false;
        break;
      }
    }
    wireBytes_.fetch_add(int64_t(outLen), std::memory_order_relaxed);
    throttle.Used(outLen);
    upRate_.Add(outLen);
    t.Moved += int64_t(n);
    if (inAsync_) asyncSent_.store(t.Moved);
    if (OnUploadProgress && Clock::now() - t.LastBeat >= std::chrono::milliseconds(HeartbeatMs)) {
      t.LastBeat = Clock::now();
      OnUploadProgress(Percent(t.Offset + t.Moved, t.Total));
    }
    if (last) break;
  }
  upRate_.Stop();
  t.CrcValue = uint32_t(crc);
  if (ok && t.Data_.Socket.FinishWriting(idleMs, control, control_.Fd()) != TFtpIo::Ok) ok = false;
  return ok;
}

bool TFtpConnection::CheckCrc(const std::string& remotePath, uint32_t crc) {
  if (!hasXcrc_) return true;
  std::string line;
  TFtpReply reply;
  if (!WithArgument("XCRC", remotePath, line) || !Exchange(line, reply)) return false;
  if (reply.Code == 500 || reply.Code == 502 || reply.Code == 504) {
    hasXcrc_ = false;
    Verbose("The server offers no XCRC; integrity not checked");
    return true;
  }
  const bool blanks = remotePath.find_first_of(" \t") != std::string::npos;
  if (reply.Code == 501 || (reply.Code == 550 && blanks)) {
    // ProFTPD's XCRC takes "path [start end]" and cannot name a path with
    // blanks (501, or 550 for a file it has just moved): nothing was
    // compared, so nothing is known to be wrong either.
    Log("The server cannot compute the CRC of this path; integrity not checked");
    return true;
  }
  char mine[16];
  std::snprintf(mine, sizeof mine, "%08X", crc);
  // The digest is on the reply's last line ("250-Computing ..." may come first).
  std::string theirs = reply.LastText();
  theirs = theirs.substr(0, theirs.find(' '));
  if (theirs.size() != 8) theirs.clear();
  for (char& c : theirs) c = char(toupper((unsigned char)c));
  if (reply.Code != 250 || theirs != mine) {
    Log("CRC mismatch: local " + std::string(mine) + ", server " + (theirs.empty() ? "?" : theirs));
    return false;
  }
  Verbose("CRC-32 checked: " + std::string(mine));
  return true;
}

bool TFtpConnection::AbandonDownload(TFtpSocket& data) {
  // A download stopped on purpose (the caller has what it needs) keeps its
  // login. ABOR goes first, while the data connection stays open: a server
  // whose write on it fails may end the whole session (ProFTPD with TLS
  // does). The bytes still coming are read and dropped until the server
  // closes its side, then the data connection is closed (TLS: close_notify).
  // A NOOP sent with the ABOR marks the end of the replies (426 and 226, or
  // 226 and 225, depending on how far the server got). Anything else ends
  // the session.
  abortIgnored_ = true;
  Log("--> ABOR");
  Log("--> NOOP");
  lastVerb_ = "NOOP";
  const std::string wire = "ABOR\r\nNOOP\r\n";
  const int timeoutMs = std::max(ReadTimeout, 1) * 1000;
  bool synced = control_.WriteAll(wire.data(), wire.size(), timeoutMs, Control()) == TFtpIo::Ok;
  if (synced) {
    std::vector<char> buf(kChunk);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t got = 0;
      TFtpIo r = data.Read(buf.data(), buf.size(), got, timeoutMs, Control());
      if (r == TFtpIo::Closed) break;
      if (r != TFtpIo::Ok || Clock::now() > deadline) {
        synced = false;
        break;
      }
    }
    data.CloseAfterTransfer(500, Control());
  }
  if (synced) {
    synced = false;
    TFtpReply reply;
    for (int i = 0; i < 4 && ReadReply(reply, timeoutMs); ++i)
      if (reply.Code == 200) {
        synced = true;
        break;
      }
  }
  abortIgnored_ = false;
  if (synced) Verbose("Download abandoned; the session stays");
  return synced;
}

bool TFtpConnection::RunTransfer(TTransfer& t) {
  TFtpReply first;
  t.LastBeat = Clock::now();
  wireBytes_.store(0);
  bool started = StartData(t.Data_, t.Command, first);
  t.Refusal = first.Code;
  if (!started) {
    // Once the server has said "opening", its next reply belongs to a transfer
    // we are abandoning: start over with a fresh session.
    if (first.Preliminary()) CloseSession(nullptr);
    return false;
  }
  bool ok = t.Upload ? Upload(t) : Download(t);
  if (!ok) {
    if (!t.Upload && inAsync_ && asyncAbort_.load() && epoch_.load() == operationEpoch_ && !aborted_) {
      const bool kept = AbandonDownload(t.Data_.Socket);
      if (AuthSsl) tls_.ForgetSessionsSince(t.Data_.SessionMark);
      if (kept) return false;
    }
    t.Data_.Socket.Close();
    CloseSession(nullptr);
    return false;
  }
  // The bytes are all there: close the data connection first (TLS:
  // close_notify, which also keeps the session resumable), then read the
  // final reply. Servers wait for that close before they answer.
  // An AsyncAbort from here on would only cost the login: the transfer ends normally.
  abortIgnored_ = true;
  t.Data_.Socket.CloseAfterTransfer(std::max(ReadTimeout, 1) * 1000, Control());
  TFtpReply done;
  bool replied = ReadReply(done, std::max(std::max(ReadTimeout, 1) * 1000, IdleTimeoutMs));
  abortIgnored_ = false;
  if (!replied || !done.Completion()) {
    if (AuthSsl) tls_.ForgetSessionsSince(t.Data_.SessionMark);
    return false;
  }
  if ((t.Upload ? OnUploadProgress : OnDownloadProgress) && t.Kind != TTransfer::Listing)
    (t.Upload ? OnUploadProgress : OnDownloadProgress)(100);
  Verbose((t.Upload ? "Sent " : "Received ") + std::to_string(t.Moved) + " bytes");
  if (t.Crc && !CheckCrc(t.RemotePath, t.CrcValue)) return false;
  if ((t.Kind == TTransfer::PutFile || t.Kind == TTransfer::PutBytes) && t.Offset == 0 && !modeZ_ &&
      t.Moved == t.Total) {
    // The server confirmed the whole file: its size is known.
    knownSizeLine_ = "SIZE " + t.RemotePath;
    knownSize_ = TFtpReply{213, {"213 " + std::to_string(t.Total)}};
  }
  return true;
}

}  // namespace Platform
