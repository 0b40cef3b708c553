#include "dvfpc/FTP.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "Common/Constants.h"
#include "Common/Format.h"
#include "Common/FtpSettings.h"
#include "Common/Utils.h"
#include "Platform/Fd.h"
#include "Platform/Files.h"
#include "Platform/Text.h"

namespace dvfpc {
namespace {

using Common::IsUnknownCommand;
using Common::NetworkConnected;
using Common::ParseMdtmReply;
using Common::ReplyCode;

using Platform::TFtpConnection;
using Platform::Utf16ToUtf8;
using Platform::Utf8ToUtf16;

constexpr int64_t kQuotaReserve = 1048576;  // a connect after a failed upload wants 1 MiB free

// The service names its replies by the command they answer; these two tell a
// missing file or folder from a broken connection.
constexpr const char* kSizeMissing = "sizeResponse: 550";
constexpr const char* kCwdMissing = "Response15: 550";
// A server that knows no SIZE command.
constexpr const char* kSizeUnknown = "sizeResponse: 500";
constexpr const char* kSizeNotImplemented = "sizeResponse: 502";

// True when a line of the log starts with Prefix.
bool LogHasLine(const std::string& Log, const char* Prefix) {
  const std::string prefix(Prefix);
  for (size_t at = 0; at < Log.size();) {
    if (Log.compare(at, prefix.size(), prefix) == 0) return true;
    size_t next = Log.find('\n', at);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return false;
}

// Int64 of a decimal text; raises an ordinary exception (code -1 at the host)
// when the text is no number, as the conversion routine of the design does.
int64_t TextToInt64(const std::string& Text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
  if (Text.empty() || ec != std::errc() || end != Text.data() + Text.size())
    throw std::runtime_error(Common::Format("'%s' is not a valid integer value", {Text}));
  return value;
}

bool TryTextToInt64(const std::string& Text, int64_t& Value) {
  auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  return !Text.empty() && ec == std::errc() && end == Text.data() + Text.size();
}

int64_t LocalFileSize(const std::string& Path) {
  Platform::TFd fd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return 0;
  struct stat st;
  return ::fstat(fd.Get(), &st) == 0 ? int64_t(st.st_size) : 0;
}

std::string Quoted(const std::string& Verb, const std::u16string& Path) {
  return Verb + " \"" + Utf16ToUtf8(Path) + "\"";
}

// Restores the component's integrity check and clears the transfer state on
// every way out of a transfer.
template <class F>
class TFinally {
 public:
  explicit TFinally(F f) : f_(std::move(f)) {}
  ~TFinally() { f_(); }
  TFinally(const TFinally&) = delete;
  TFinally& operator=(const TFinally&) = delete;

 private:
  F f_;
};

}  // namespace

TFTPClient::TFTPClient() = default;

TFTPClient::~TFTPClient() {
  if (component_) {
    try {
      Finalize();
    } catch (...) {
    }
  }
}

TFtpConnection& TFTPClient::Ftp() {
  if (!component_) Initialize();
  return *component_;
}

void TFTPClient::Fail(int32_t Code, const std::string& Text) {
  std::string log;
  if (component_) {
    component_->Disconnect();
    log = Common::CleanSessionLog(component_->SessionLog());
  }
  throw EClientError(*this, Text + "\r\n" + log, Code);
}

void TFTPClient::Check(bool Ok, int32_t Code, const std::string& Text) {
  if (!Ok) Fail(Code, Text);
}

void TFTPClient::Check(bool Ok, const Common::TErrorDef& Error) { Check(Ok, Error.Code, Error.Text); }

// ---- Life cycle ----------------------------------------------------------------------

void TFTPClient::Initialize() {
  cancelled_ = false;
  Common::Assert(!component_, "FTP", 431);
  // The COM start-up of the Windows build has no counterpart here: codes
  // 0x101-0x104 stay defined in Common/Error.h but never arise.
  std::unique_ptr<TFtpConnection> created;
  try {
    created = std::make_unique<TFtpConnection>();
  } catch (const std::exception& e) {
    throw EClientError(*this, Common::FillText(Common::errCreateClientInstance.Text, e.what()),
                       Common::errCreateClientInstance.Code);
  } catch (...) {
    throw EClientError(*this, Common::FillText(Common::errCreateClientInstance.Text, "Unspecified error"),
                       Common::errCreateClientInstance.Code);
  }
  created->OnUploadProgress = [this](int percent) { OnProgress(percent); };
  created->OnDownloadProgress = [this](int percent) { OnProgress(percent); };
  created->OnAbortCheck = [this](bool& abort) {
    if (cancelled_.load()) abort = true;
  };
  {
    std::lock_guard<std::mutex> g(componentLock_);
    component_ = std::move(created);
  }
  listingCount_ = 0;
  if (configured_) Configure();
}

void TFTPClient::Finalize() {
  Common::Assert(component_ != nullptr, "FTP", 278);
  std::unique_ptr<TFtpConnection> gone;
  {
    std::lock_guard<std::mutex> g(componentLock_);
    gone = std::move(component_);
    // Destroyed under the lock: a Disconnect from another thread either ran
    // before or finds no component.
    gone.reset();
  }
  listingCount_ = 0;
}

void TFTPClient::SetConfiguration(const TClientConfiguration& Config) {
  {
    std::lock_guard<std::mutex> g(componentLock_);  // AssignBandwidthLimits writes the copy too
    TClient::SetConfiguration(Config);
  }
  configured_ = true;
  if (!component_)
    Initialize();  // configures the new component
  else
    Configure();
}

void TFTPClient::Configure() {
  {
    // AssignBandwidthLimits may be writing the limits from another thread.
    std::lock_guard<std::mutex> g(componentLock_);
    component_->BandwidthThrottleUp = config_.UploadLimit;
    component_->BandwidthThrottleDown = config_.DownloadLimit;
  }
  Common::ConfigureFtpConnection(*component_, config_);
}

void TFTPClient::Connect(bool) {
  if (cancelled_.load()) throw EClientError(*this, Common::errCanceledByUser);
  TFtpConnection& c = Ftp();
  if (config_.FastNetworkDetection && !NetworkConnected(c.Hostname)) {
    int error = errno;
    throw EClientError(*this, Common::FillText(Common::errNoNetwork.Text, Platform::SystemErrorMessage(error)),
                       Common::errNoNetwork.Code);
  }
  for (;;) {
    if (c.IsConnected() || c.Connect()) break;
    if (c.ProxyMethod != 0) {
      // One retry, without the proxy: a proxy that answered the probe may
      // still refuse the real session.
      c.ProxyMethod = 0;
      continue;
    }
    const Common::TErrorDef error = Common::ConnectFailureError(c.ConnectFailReason());
    Fail(error.Code, error.Text);
  }
  if (quotaCheckPending_) {
    try {
      int64_t used = 0, quota = 0;
      Meta(&used, &quota, nullptr);
      // An unknown quota (a server without a quota command) cannot be checked.
      if (quota >= 0 && used > quota - kQuotaReserve) throw EClientError(*this, Common::errQuotaExceeded);
    } catch (...) {
      c.Disconnect();
      throw;
    }
    quotaCheckPending_ = false;
  }
}

void TFTPClient::Disconnect() {
  cancelled_ = true;
  std::lock_guard<std::mutex> g(componentLock_);
  if (component_) component_->Disconnect();
}

// ---- Account ---------------------------------------------------------------------------

void TFTPClient::Meta(int64_t* Used, int64_t* Quota, TDateTime* ServerTime) {
  TFtpConnection& c = Ftp();
  std::string reply = c.Quote("site QUOTA");
  Check(!reply.empty(), Common::errAccountInformation);
  const bool noQuotaCommand = IsUnknownCommand(reply);
  if (Used || Quota) {
    int64_t used = 0, quota = 0;
    if (noQuotaCommand) {
      // Used 0 and quota -1: callers that only show or note the figures go on.
      c.Note("The server has no quota command: quota unknown");
      quota = -1;
    } else if (!Common::ParseQuotaReply(reply, used, quota)) {
      throw EClientError(*this, Common::errAccountQuota);
    }
    if (Used) *Used = used;
    if (Quota) *Quota = quota;
  }
  if (ServerTime) {
    TDateTime now = 0;
    // A quota reply without a clock line (stock servers) sends the client to
    // a file's date; a clock line that does not read is a failure.
    const bool clockLine = !noQuotaCommand && reply.find("\n Current Time:") != std::string::npos;
    if (clockLine && Common::ParseServerTime(reply, now)) {
      c.Note("Server time from the quota reply");
    } else if (!clockLine && ServerTimeFromNewFile(now)) {
      c.Note("Server time from the date of a file just written");
    } else {
      throw EClientError(*this, Common::errServerTime);
    }
    *ServerTime = now;
  }
}

bool TFTPClient::ServerTimeFromNewFile(TDateTime& Now) { return Common::ServerTimeFromNewFile(Ftp(), Now); }

// ---- Transfers -------------------------------------------------------------------------

void TFTPClient::OnProgress(int Percent) {
  const int64_t done = int64_t(Percent) * transferTotal_;
  if (progress32_) StoreProgress(progress32_, int32_t(std::llround(double(done) / 100.0)));
  if (progress64_) StoreProgress(progress64_, done / 100);
}

template <class Run>
void TFTPClient::Transfer(TDirection Direction, bool NoXcrc, int64_t Total, int64_t* Progress64, int32_t* Progress32,
                          Run&& run) {
  TFtpConnection& c = Ftp();
  direction_ = Direction;
  progress64_ = Progress64;
  progress32_ = Progress32;
  transferTotal_ = Total;
  const bool autoXcrc = c.AutoXcrc;
  TFinally restore([&] {
    c.AutoXcrc = autoXcrc;
    transferTotal_ = 0;
    progress64_ = nullptr;
    progress32_ = nullptr;
    direction_ = drIdle;
  });
  if (NoXcrc || Total == 0) c.AutoXcrc = false;  // an empty transfer has nothing to check
  try {
    Check(run(c), Direction == drUpload ? Common::errSendFile : Common::errReceiveFile);
  } catch (...) {
    // A failed upload may have hit the quota: the next connect looks first.
    if (Direction == drUpload) quotaCheckPending_ = true;
    c.Disconnect();
    throw;
  }
}

template <class Run>
void TFTPClient::Upload(bool Append, int64_t Total, int64_t* Progress64, int32_t* Progress32, Run&& run) {
  // Appends are never checked: the server's CRC covers the whole file.
  Transfer(drUpload, Append, Total, Progress64, Progress32, run);
}

template <class Run>
void TFTPClient::Download(int64_t Total, int64_t* Progress64, int32_t* Progress32, Run&& run) {
  Transfer(drDownload, false, Total, Progress64, Progress32, run);
}

void TFTPClient::PutFile(const std::u16string& LocalPath, const std::u16string& RemotePath, int64_t* Progress) {
  const std::string local = Utf16ToUtf8(LocalPath), remote = Utf16ToUtf8(RemotePath);
  Upload(false, LocalFileSize(local), Progress, nullptr,
         [&](TFtpConnection& c) { return c.PutFile(local, remote); });
}

void TFTPClient::AppendFile(const std::u16string& LocalPath, const std::u16string& RemotePath, int64_t* Progress) {
  const std::string local = Utf16ToUtf8(LocalPath), remote = Utf16ToUtf8(RemotePath);
  Upload(true, 0, Progress, nullptr, [&](TFtpConnection& c) { return c.AppendFile(local, remote); });
}

void TFTPClient::GetFile(const std::u16string& RemotePath, const std::u16string& LocalPath, int64_t* Progress) {
  const std::string local = Utf16ToUtf8(LocalPath), remote = Utf16ToUtf8(RemotePath);
  bool listed = false;
  const int64_t bound = DownloadBound(remote, listed);
  Download(std::max<int64_t>(bound, 0), Progress, nullptr, [&](TFtpConnection& c) {
    if (listed) c.ExpectSize(remote, bound);
    return c.GetFile(remote, local);
  });
}

namespace {
std::vector<uint8_t> BufferBytes(IReadBuffer* Data) {
  const int32_t size = Data->GetSize();
  const uint8_t* p = static_cast<const uint8_t*>(Data->GetData());
  return size > 0 ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>();
}
}  // namespace

void TFTPClient::PutBinary(IReadBuffer* Data, const std::u16string& RemotePath, int32_t* Progress) {
  const std::vector<uint8_t> bytes = BufferBytes(Data);
  const std::string remote = Utf16ToUtf8(RemotePath);
  Upload(false, int64_t(bytes.size()), nullptr, Progress,
         [&](TFtpConnection& c) { return c.PutBytes(remote, bytes); });
}

void TFTPClient::AppendBinary(IReadBuffer* Data, const std::u16string& RemotePath, int32_t* Progress) {
  const std::vector<uint8_t> bytes = BufferBytes(Data);
  const std::string remote = Utf16ToUtf8(RemotePath);
  Upload(true, int64_t(bytes.size()), nullptr, Progress,
         [&](TFtpConnection& c) { return c.AppendBytes(remote, bytes); });
}

int64_t TFTPClient::DownloadBound(const std::string& Remote, bool& Listed) {
  Listed = false;
  TFtpConnection& c = Ftp();
  c.ClearSessionLog();  // only this SIZE's answer decides
  // The SIZE takes the download's EPSV along: one round trip less.
  int64_t size = -1;
  if (!TryTextToInt64(c.GetSizeTextBeforeDownload(Remote), size)) size = -1;
  if (size >= 0 || !(LogHasLine(c.SessionLog(), kSizeUnknown) || LogHasLine(c.SessionLog(), kSizeNotImplemented)))
    return size;
  const size_t slash = Remote.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : Remote.substr(0, slash);
  const std::string name = slash == std::string::npos ? Remote : Remote.substr(slash + 1);
  listingCount_ = 0;  // this listing replaces the host's last one
  if (!c.ChangeRemoteDir(folder)) return -1;
  const int count = c.GetDirCount();
  for (int i = 0; i < count; ++i) {
    if (c.GetIsDirectory(i) || c.GetFilename(i) != name) continue;
    int64_t listed = 0;
    if (!TryTextToInt64(c.GetEntrySizeText(i), listed)) listed = c.GetEntrySize(i);
    c.Note("The server knows no SIZE: " + Remote + " is held to the " + std::to_string(listed) +
           " bytes its folder's listing gives");
    Listed = true;
    return listed;
  }
  return -1;
}

void TFTPClient::GetBinary(const std::u16string& RemotePath, IWriteBuffer* Data, int32_t* Progress) {
  const std::string remote = Utf16ToUtf8(RemotePath);
  bool listed = false;
  const int64_t bound = DownloadBound(remote, listed);
  std::vector<uint8_t> bytes;
  Download(std::max<int64_t>(bound, 0), nullptr, Progress, [&](TFtpConnection& c) {
    // Every attempt is held to the listed size: the download takes it as the
    // answer to the SIZE the server does not know.
    if (listed) c.ExpectSize(remote, bound);
    return c.GetBytes(remote, bytes);
  });
  // An empty file empties the buffer too: a stale size would read as data.
  Data->SetSize(int32_t(bytes.size()));
  if (!bytes.empty()) std::memcpy(Data->GetData(), bytes.data(), bytes.size());
}

void TFTPClient::ExpectRemoteFileSize(const std::u16string& RemotePath, int64_t Size) {
  Ftp().ExpectSize(Utf16ToUtf8(RemotePath), Size);
}

// ---- Files and directories ---------------------------------------------------------------

void TFTPClient::RenameRemoteFile(const std::u16string& OldPath, const std::u16string& NewPath) {
  Check(Ftp().RenameRemoteFile(Utf16ToUtf8(OldPath), Utf16ToUtf8(NewPath)), Common::errRenameRemoteFile);
}

void TFTPClient::DeleteRemoteFile(const std::u16string& Path) {
  Check(Ftp().DeleteRemoteFile(Utf16ToUtf8(Path)), Common::errDeleteRemoteFile);
}

void TFTPClient::CreateRemoteDirectory(const std::u16string& Path) {
  Check(Ftp().CreateRemoteDir(Utf16ToUtf8(Path)), Common::errCreateRemoteDir);
}

void TFTPClient::RemoveRemoteDirectory(const std::u16string& Path, bool Recursive) {
  TFtpConnection& c = Ftp();
  if (!Recursive) {
    Check(c.RemoveRemoteDir(Utf16ToUtf8(Path)), Common::errRemoveRemoteDir);
    return;
  }
  std::string reply = c.Quote(Quoted("RMDIR", Path));
  if (IsUnknownCommand(reply)) {
    // Stock servers: ProFTPD's SITE RMDIR (the path as it is, unquoted), else
    // the client removes the tree itself.
    reply = c.Quote("SITE RMDIR " + Utf16ToUtf8(Path));
    if (IsUnknownCommand(reply)) {
      c.Note("No recursive removal on the server: removing the tree file by file");
      const std::string path = Utf16ToUtf8(Path);
      const bool ok = c.ChangeRemoteDir(path) && c.DeleteTree() && c.ChangeRemoteDir(path + "/..") &&
                      c.RemoveRemoteDir(path);
      Check(ok, Common::errRemoveRemoteDir);
      return;
    }
  }
  const int code = ReplyCode(reply);
  Check(code >= 100 && code < 400, Common::errRemoveRemoteDir);
}

int64_t TFTPClient::GetRemoteFileSize(const std::u16string& Path) {
  const std::string text = Ftp().GetSizeText(Utf16ToUtf8(Path));
  Check(!text.empty(), Common::errRemoteFileSize);
  return TextToInt64(text);
}

TDateTime TFTPClient::GetRemoteFileDate(const std::u16string& Path) {
  TFtpConnection& c = Ftp();
  const std::string reply = c.Quote("MDTM " + Utf16ToUtf8(Path));
  // "213 " and exactly fourteen digits: YYYYMMDDHHMMSS, the UTC wall clock.
  TDateTime date = 0;
  Check(ParseMdtmReply(reply, date), Common::errGetRemoteFileDate);
  // Dates are asked for file after file; the log would only grow with them.
  c.ClearSessionLog();
  return date;
}

bool TFTPClient::FileExists(const std::u16string& Path) {
  TFtpConnection& c = Ftp();
  // Only the reply to this SIZE decides: a 550 that an earlier command left in
  // the log must never turn a lost connection into "does not exist".
  c.ClearSessionLog();
  if (!c.GetSizeText(Utf16ToUtf8(Path)).empty()) return true;
  if (LogHasLine(c.SessionLog(), kSizeMissing)) return false;
  Fail(Common::errFileExistence.Code, Common::errFileExistence.Text);
}

bool TFTPClient::DirectoryExists(const std::u16string& Path) {
  TFtpConnection& c = Ftp();
  c.ClearSessionLog();  // as in FileExists: only this CWD's reply decides
  if (c.ChangeRemoteDir(Utf16ToUtf8(Path))) return true;
  if (LogHasLine(c.SessionLog(), kCwdMissing)) return false;
  Fail(Common::errDirectoryExistence.Code, Common::errDirectoryExistence.Text);
}

void TFTPClient::SetRemoteFileDateTime(const std::u16string& Path, TDateTime Date) {
  Check(Ftp().SetRemoteFileDateTime(Date, Utf16ToUtf8(Path)), Common::errSetRemoteFileDate);
}

void TFTPClient::CopyRemoteFile(const std::u16string& SourcePath, const std::u16string& TargetPath) {
  TFtpConnection& c = Ftp();
  std::string from = c.Quote(Quoted("CPFR", SourcePath));
  std::string to = Quoted("SITE CPTO", TargetPath);
  if (IsUnknownCommand(from)) {
    // ProFTPD's mod_copy: SITE CPFR / SITE CPTO with the paths unquoted.
    from = c.Quote("SITE CPFR " + Utf16ToUtf8(SourcePath));
    to = "SITE CPTO " + Utf16ToUtf8(TargetPath);
    // Neither spelling: a code of its own, so that the caller can do without.
    if (IsUnknownCommand(from)) Fail(Common::errNoCopyCommand.Code, Common::errNoCopyCommand.Text);
  }
  try {
    Check(ReplyCode(from) == 350, Common::errCopyRemoteFile);
    const std::string reply = c.Quote(to);
    Check(!reply.empty(), Common::errCopyRemoteFile);
    Check(reply == "250 Copy successful", Common::errCopyRemoteFile.Code,
          std::string(Common::errCopyRemoteFile.Text) + "\r\nServer answer: " + reply);
  } catch (...) {
    quotaCheckPending_ = true;
    c.Disconnect();
    throw;
  }
}

void TFTPClient::AssignBandwidthLimits(int32_t Upload, int32_t Download) {
  std::lock_guard<std::mutex> g(componentLock_);
  TClient::AssignBandwidthLimits(Upload, Download);
  if (component_) {
    component_->BandwidthThrottleUp = Upload;
    component_->BandwidthThrottleDown = Download;
  }
}

int32_t TFTPClient::GetSpeed() {
  std::lock_guard<std::mutex> g(componentLock_);
  if (!component_) return 0;
  switch (direction_.load()) {
    case drDownload:
      return int32_t(std::min<int64_t>(component_->DownloadRate(), INT32_MAX));
    case drUpload:
      return int32_t(std::min<int64_t>(component_->UploadRate(), INT32_MAX));
    default:
      return 0;
  }
}

// ---- Listing -----------------------------------------------------------------------------

int32_t TFTPClient::EnumFilesAndDirs(const std::u16string& Path) {
  TFtpConnection& c = Ftp();
  listingCount_ = 0;
  // The folder asked for, not whatever is current: a reconnect since the
  // caller's DirectoryExists starts again in the login folder.
  Check(c.ChangeRemoteDir(Utf16ToUtf8(Path)), Common::errEnumRemoteDir);
  const int count = c.GetDirCount();
  Check(count >= 0, Common::errEnumRemoteDir);
  listingCount_ = count;
  return count;
}

bool TFTPClient::InListing(int32_t Index) const {
  return component_ && Index >= 0 && Index < listingCount_;
}

void TFTPClient::GetFileName(int32_t Index, std::u16string& Name) {
  Name = InListing(Index) ? Utf8ToUtf16(component_->GetFilename(Index)) : std::u16string();
}

bool TFTPClient::GetIsFile(int32_t Index) { return InListing(Index) && !component_->GetIsDirectory(Index); }

bool TFTPClient::GetIsDirectory(int32_t Index) { return InListing(Index) && component_->GetIsDirectory(Index); }

int64_t TFTPClient::GetFileSize(int32_t Index) {
  if (!InListing(Index)) return 0;
  int64_t size = 0;
  return TryTextToInt64(component_->GetEntrySizeText(Index), size) ? size : component_->GetEntrySize(Index);
}

TDateTime TFTPClient::GetFileDate(int32_t Index) {
  return InListing(Index) ? component_->GetLastModifiedTime(Index) : 0;
}

}  // namespace dvfpc
