// Data side of the FTP engine: passive and active data connections, the
// transfer loops (throttle, rate, MODE Z, CRC-32, progress), resume, XCRC and
// the asynchronous transfers.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Platform/Ftp.h"
#include "Platform/FtpData.h"

namespace Platform {
namespace {

using Clock = std::chrono::steady_clock;

// Chunk of file and socket I/O: large enough that system calls and TLS records
// cost little per byte.
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kMaxListing = 64u << 20;
constexpr size_t kMaxBytesDownload = size_t(1) << 30;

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

// CRC-32 of the first `length` bytes of a file (for resumed transfers, whose
// XCRC covers the whole file).
bool CrcOfPrefix(int fd, int64_t length, uint32_t& crc) {
  std::vector<char> buf(kChunk);
  uLong c = crc32(0, nullptr, 0);
  int64_t at = 0;
  while (at < length) {
    ssize_t n = pread(fd, buf.data(), size_t(std::min<int64_t>(buf.size(), length - at)), at);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    c = crc32(c, reinterpret_cast<const Bytef*>(buf.data()), uInt(n));
    at += n;
  }
  crc = uint32_t(c);
  return true;
}

std::string DataFailureText(TFtpIo r, const TFtpSocket& socket) {
  return r == TFtpIo::Timeout     ? "Data connection idle too long"
         : r == TFtpIo::Cancelled ? "Transfer aborted"
                                  : "Data connection failed: " + socket.LastError();
}

}  // namespace

struct TFtpConnection::TDataConnection {
  TFtpSocket Socket;
  int ListenFd = -1;  // active mode, until the server has connected
  ~TDataConnection() {
    if (ListenFd >= 0) close(ListenFd);
  }
};

struct TFtpConnection::TTransfer {
  enum TKind { GetFile, GetBytes, PutFile, PutBytes, AppendFile, AppendBytes, Listing } Kind = GetFile;
  std::string RemotePath;
  std::string LocalPath;
  const uint8_t* Data = nullptr;  // PutBytes, AppendBytes
  size_t DataSize = 0;
  std::vector<uint8_t>* Out = nullptr;  // GetBytes
  std::string* Text = nullptr;          // Listing
  bool Restart = false;
  bool Crc = false;

  // Filled while running.
  std::string Command;
  bool Upload = false;
  int Fd = -1;
  size_t DataPos = 0;
  int64_t Offset = 0;  // resumed part
  int64_t Total = -1;  // whole file, for the percentages
  int64_t Moved = 0;   // payload bytes of this transfer
  uint32_t CrcValue = 0;
  int Refusal = 0;  // the code of the reply to the transfer command
  TDataConnection Data_;
  Clock::time_point LastBeat;

  ~TTransfer() {
    if (Fd >= 0) close(Fd);
  }
  bool IsUpload() const { return Kind == PutFile || Kind == PutBytes || Kind == AppendFile || Kind == AppendBytes; }
};

// ---- Data connections ----------------------------------------------------------------

bool TFtpConnection::OpenData(TDataConnection& data) {
  TFtpReply reply;
  int reason = 0;
  const std::string server = viaProxy_ ? Hostname : peerAddress_;
  if (Passive || viaProxy_) {
    std::string host;
    int port = 0;
    if (!epsvRefused_) {
      if (!Exchange("EPSV", reply)) return false;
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
      if (!Exchange("PASV", reply) || reply.Code != 227) return false;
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
    Verbose("Data connection to " + host + " port " + std::to_string(port));
    if (!OpenRoute(data.Socket, host, port, reason)) {
      Log("Data connection failed");
      return false;
    }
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

bool TFtpConnection::StartData(TDataConnection& data, const std::string& commandLine, TFtpReply& first) {
  if (!OpenData(data)) return false;
  if (!Exchange(commandLine, first) || !first.Preliminary()) return false;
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
    SSL_SESSION* session = control_.TakeSession();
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
  if (ok && t.Kind != TTransfer::Listing && t.Total >= 0 && t.Offset + t.Moved != t.Total) {
    Log("Download ended after " + std::to_string(t.Offset + t.Moved) + " of " + std::to_string(t.Total) + " bytes");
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
  char mine[16];
  std::snprintf(mine, sizeof mine, "%08X", crc);
  std::string theirs = reply.Lines.empty() || reply.Lines[0].size() < 12 ? "" : reply.Lines[0].substr(4, 8);
  for (char& c : theirs) c = char(toupper((unsigned char)c));
  if (reply.Code != 250 || theirs != mine) {
    Log("CRC mismatch: local " + std::string(mine) + ", server " + (theirs.empty() ? "?" : theirs));
    return false;
  }
  Verbose("CRC-32 checked: " + std::string(mine));
  return true;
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
    t.Data_.Socket.Close();
    CloseSession(nullptr);
    return false;
  }
  TFtpReply done;
  bool replied = ReadReply(done, std::max(std::max(ReadTimeout, 1) * 1000, IdleTimeoutMs));
  t.Data_.Socket.Close();
  if (!replied || !done.Completion()) return false;
  if ((t.Upload ? OnUploadProgress : OnDownloadProgress) && t.Kind != TTransfer::Listing)
    (t.Upload ? OnUploadProgress : OnDownloadProgress)(100);
  Verbose((t.Upload ? "Sent " : "Received ") + std::to_string(t.Moved) + " bytes");
  return !t.Crc || CheckCrc(t.RemotePath, t.CrcValue);
}

// ---- Operations ----------------------------------------------------------------------------

bool TFtpConnection::Perform(TTransfer& t) {
  if (!control_.IsOpen()) {
    Log("Not connected");
    return false;
  }
  t.Upload = t.IsUpload();
  if (t.Kind == TTransfer::Listing) {
    t.Command = hasMlsd_ ? "MLSD" : ListPattern.empty() ? "LIST" : "LIST -a";
    return RunTransfer(t);
  }
  if (!IsSafeFtpArgument(t.RemotePath)) {
    Log("Command refused: the path contains a line break or NUL");
    return false;
  }
  int sizeCode = 0;
  auto remoteSize = [&]() -> int64_t {
    TFtpReply r;
    if (!Exchange("SIZE " + t.RemotePath, r)) return -1;
    sizeCode = r.Code;
    if (r.Code != 213 || r.Lines[0].size() < 5) return -1;
    auto v = ParseFtpSize(r.Lines[0].substr(4));
    return v ? *v : -1;
  };
  const bool local = t.Kind == TTransfer::GetFile || t.Kind == TTransfer::PutFile || t.Kind == TTransfer::AppendFile;
  if (!t.Upload) {
    t.Command = "RETR " + t.RemotePath;
    t.Total = remoteSize();
    if (!control_.IsOpen()) return false;
    // A file the server says is missing leaves the local file untouched.
    if (sizeCode == 550) return false;
    if (local) {
      t.Fd = open(t.LocalPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (t.Restart ? 0 : O_TRUNC), 0644);
      if (t.Fd < 0) {
        Log("Cannot open local file: " + std::string(strerror(errno)));
        return false;
      }
      if (t.Restart) {
        t.Offset = lseek(t.Fd, 0, SEEK_END);
        if (t.Offset > 0 && t.Crc && !CrcOfPrefix(t.Fd, t.Offset, t.CrcValue)) return false;
        if (t.Offset > 0 && !ExchangeOk("REST " + std::to_string(t.Offset), 350)) return false;
      }
    }
    return RunTransfer(t);
  }

  // Uploads.
  bool append = t.Kind == TTransfer::AppendFile || t.Kind == TTransfer::AppendBytes;
  if (append) t.Crc = false;  // XCRC covers the whole remote file, not the part appended
  int64_t size = int64_t(t.DataSize);
  if (local) {
    t.Fd = open(t.LocalPath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (t.Fd < 0 || fstat(t.Fd, &st) != 0) {
      Log("Cannot open local file: " + std::string(strerror(errno)));
      return false;
    }
    size = st.st_size;
  }
  t.Total = size;
  if (t.Restart && !append) {
    int64_t there = remoteSize();
    if (!control_.IsOpen()) return false;
    if (there > size) {
      Log("The remote file is longer than the local one; cannot resume");
      return false;
    }
    if (there > 0) {
      t.Offset = there;
      if (t.Fd >= 0) {
        if (t.Crc && !CrcOfPrefix(t.Fd, there, t.CrcValue)) return false;
        lseek(t.Fd, there, SEEK_SET);
      } else {
        t.DataPos = size_t(there);
        if (t.Crc) t.CrcValue = uint32_t(crc32(0, t.Data, uInt(there)));
      }
      append = true;
    }
  }
  t.Command = (append ? "APPE " : "STOR ") + t.RemotePath;
  return RunTransfer(t);
}

bool TFtpConnection::ListInto(std::string& body, bool& mlsd) {
  TTransfer t;
  t.Kind = TTransfer::Listing;
  t.Text = &body;
  mlsd = hasMlsd_;
  if (Perform(t)) return true;
  // A server that announces MLST but will not run MLSD: list the old way.
  if (!mlsd || !control_.IsOpen() || (t.Refusal != 500 && t.Refusal != 502 && t.Refusal != 504)) return false;
  Verbose("MLSD refused; listing with LIST");
  hasMlsd_ = mlsd = false;
  body.clear();
  TTransfer again;
  again.Kind = TTransfer::Listing;
  again.Text = &body;
  return Perform(again);
}

#define FTP_TRANSFER(kind, remote, localPath, setup)      \
  TOperation op(*this);                                   \
  if (!op) return false;                                  \
  TTransfer t;                                            \
  t.Kind = TTransfer::kind;                               \
  t.RemotePath = remote;                                  \
  t.LocalPath = localPath;                                \
  t.Restart = RestartNext;                                \
  t.Crc = AutoXcrc;                                       \
  RestartNext = false;                                    \
  setup;                                                  \
  return Perform(t)

bool TFtpConnection::PutFile(const std::string& localPath, const std::string& remotePath) {
  FTP_TRANSFER(PutFile, remotePath, localPath, );
}
bool TFtpConnection::AppendFile(const std::string& localPath, const std::string& remotePath) {
  FTP_TRANSFER(AppendFile, remotePath, localPath, );
}
bool TFtpConnection::GetFile(const std::string& remotePath, const std::string& localPath) {
  FTP_TRANSFER(GetFile, remotePath, localPath, );
}
bool TFtpConnection::PutBytes(const std::string& remotePath, const std::vector<uint8_t>& data) {
  FTP_TRANSFER(PutBytes, remotePath, "", (t.Data = data.data(), t.DataSize = data.size()));
}
bool TFtpConnection::AppendBytes(const std::string& remotePath, const std::vector<uint8_t>& data) {
  FTP_TRANSFER(AppendBytes, remotePath, "", (t.Data = data.data(), t.DataSize = data.size()));
}
bool TFtpConnection::CreateFileFromText(const std::string& remotePath, const std::string& text) {
  FTP_TRANSFER(PutBytes, remotePath, "",
               (t.Data = reinterpret_cast<const uint8_t*>(text.data()), t.DataSize = text.size()));
}
bool TFtpConnection::GetBytes(const std::string& remotePath, std::vector<uint8_t>& data) {
  data.clear();
  FTP_TRANSFER(GetBytes, remotePath, "", t.Out = &data);
}
#undef FTP_TRANSFER

bool TFtpConnection::StartAsync(std::unique_ptr<TTransfer> t) {
  TOperation op(*this);
  if (!op) return false;
  if (!control_.IsOpen() || !IsSafeFtpArgument(t->RemotePath)) {
    Log(control_.IsOpen() ? "Command refused: the path contains a line break or NUL" : "Not connected");
    return false;
  }
  t->Restart = RestartNext;
  t->Crc = AutoXcrc;
  RestartNext = false;
  asyncFinished_.store(false);
  asyncSuccess_.store(false);
  asyncReceived_.store(0);
  asyncSent_.store(0);
  asyncAbort_.store(false);
  {
    std::lock_guard<std::mutex> g(logLock_);
    asyncLog_.clear();
  }
  op.Release();  // the bracket now belongs to the transfer's thread
  std::lock_guard<std::mutex> g(stateLock_);
  owner_ = std::thread::id();
  asyncThread_ = std::thread([this, t = std::move(t)]() mutable {
    {
      std::lock_guard<std::mutex> g2(stateLock_);
      owner_ = std::this_thread::get_id();
    }
    inAsync_ = true;
    bool ok = Perform(*t);
    t.reset();  // closes the local file before anyone sees "finished"
    inAsync_ = false;
    asyncSuccess_.store(ok);
    EndOperation();
    asyncFinished_.store(true);
  });
  return true;
}

bool TFtpConnection::AsyncGetFileStart(const std::string& remotePath, const std::string& localPath) {
  auto t = std::make_unique<TTransfer>();
  t->Kind = TTransfer::GetFile;
  t->RemotePath = remotePath;
  t->LocalPath = localPath;
  return StartAsync(std::move(t));
}

bool TFtpConnection::AsyncPutFileStart(const std::string& localPath, const std::string& remotePath) {
  auto t = std::make_unique<TTransfer>();
  t->Kind = TTransfer::PutFile;
  t->RemotePath = remotePath;
  t->LocalPath = localPath;
  return StartAsync(std::move(t));
}

void TFtpConnection::AsyncAbort() {
  asyncAbort_.store(true);
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

}  // namespace Platform
