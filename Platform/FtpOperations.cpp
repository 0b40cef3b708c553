// Transfer operations of the FTP engine: what files, buffers, listings,
// resumed and asynchronous transfers set up before the data path runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "Platform/Ftp.h"
#include "Platform/FtpTransferState.h"

namespace Platform {
namespace {

// Read size for CrcOfPrefix; one buffer of this size is allocated for each call.
constexpr size_t kChunk = 256 * 1024;

// CRC-32 of the first `length` bytes of a file (for resumed transfers, whose
// XCRC covers the whole file).
bool CrcOfPrefix(int fd, int64_t length, uint32_t& crc) {
  // Reads with pread at explicit offsets, so the descriptor's own position stays where it was;
  // callers that need a position seek afterwards.
  std::vector<char> buf(kChunk);
  uLong c = crc32(0, nullptr, 0);
  int64_t at = 0;
  while (at < length) {
    ssize_t n = pread(fd, buf.data(), size_t(std::min<int64_t>(buf.size(), length - at)), at);
    // A zero read means the file ended before length bytes, which fails like an error; only EINTR
    // retries the same offset.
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

}  // namespace

// ---- Operations ----------------------------------------------------------------------------

bool TFtpConnection::Perform(TTransfer& t) {
  // Perform picks the command and prepares t (size, local descriptor, offset, CRC of the part
  // already present) before handing it to RunTransfer; any failed setup step returns false before
  // the transfer command is sent.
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
  // sizeCode keeps the code of the last SIZE reply, so a download can tell a missing file (550)
  // from a server that gives no size.
  int sizeCode = 0;
  // Gives -1 whenever the size is unknown: the exchange failed, the code is not 213, or the line
  // is too short to hold the code and a number; substr(4) skips "213 ".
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
    // A failed SIZE exchange can close the control connection, and then nothing more can be sent.
    if (!control_.IsOpen()) return false;
    // Preallocates the in-memory target only for sizes from 1 byte to 1 GiB, so a large announced
    // size cannot force a huge allocation.
    if (t.Out && t.Total > 0 && t.Total <= int64_t(1) << 30) t.Out->reserve(size_t(t.Total));
    // A file the server says is missing leaves the local file untouched.
    if (sizeCode == 550) return false;
    if (local) {
      t.Fd = open(t.LocalPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (t.Restart ? 0 : O_TRUNC), 0644);
      if (t.Fd < 0) {
        Log("Cannot open local file: " + std::string(strerror(errno)));
        return false;
      }
      if (t.Restart) {
        // The resume point is the local length: a 4096-byte partial file gives REST 4096, and the
        // server sends from byte 4096 on.
        t.Offset = lseek(t.Fd, 0, SEEK_END);
        // The CRC of the present prefix seeds CrcValue so the later check can cover the whole
        // file; an empty file needs neither CRC nor REST.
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
    // there is -1 when SIZE fails; that passes neither test below, so the upload starts over with
    // STOR.
    int64_t there = remoteSize();
    if (!control_.IsOpen()) return false;
    if (there > size) {
      Log("The remote file is longer than the local one; cannot resume");
      return false;
    }
    // Example: local 1000 bytes, remote 400: Offset becomes 400, the data starts at byte 400, and
    // APPE adds the remaining 600.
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
  // Clearing hasMlsd_ sends later listings on this connection straight to LIST; the body is
  // emptied so no MLSD fragment mixes with the LIST text.
  hasMlsd_ = mlsd = false;
  body.clear();
  TTransfer again;
  again.Kind = TTransfer::Listing;
  again.Text = &body;
  return Perform(again);
}

// Shared body of the synchronous transfers: takes the operation bracket, builds t and clears
// RestartNext once the bracket is held, so a restart request applies to one transfer only; setup
// is a comma expression run just before Perform.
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
  // Emptied before the bracket is tried, so the caller never keeps stale content, even when the
  // call fails at once.
  data.clear();
  FTP_TRANSFER(GetBytes, remotePath, "", t.Out = &data);
}
#undef FTP_TRANSFER

// Resets the shared progress, result and abort flags and the async log, then runs Perform on
// asyncThread_; true means only that the thread started, and the outcome is read from
// asyncSuccess_ after AsyncWait.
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
  // stateLock_ stays held until StartAsync returns, so the new thread, which takes it first,
  // cannot set owner_ before asyncThread_ is assigned and owner_ has been cleared here.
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
    // EndOperation closes the bracket handed over by op.Release().
    EndOperation();
    {
      // asyncFinished_ is set under stateLock_, so AsyncWait, which tests it under the same lock,
      // cannot miss the notification.
      std::lock_guard<std::mutex> g2(stateLock_);
      asyncFinished_.store(true);
    }
    asyncDone_.notify_all();
  });
  return true;
}

bool TFtpConnection::AsyncWait(std::chrono::milliseconds Most) {
  std::unique_lock<std::mutex> g(stateLock_);
  return asyncDone_.wait_for(g, Most, [this] { return asyncFinished_.load(); });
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
  // The flag is stored before wakeFd_ is written, so anything woken through that descriptor
  // already sees the abort request.
  asyncAbort_.store(true);
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

}  // namespace Platform
