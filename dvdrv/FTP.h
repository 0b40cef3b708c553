// The server drive: the drive bound to the storage account over FTP. It picks
// its letter, prepares its cache folder and limit, connects to the service,
// reads the account (quota and the server's clock), loads its session and
// starts online, or offline from a valid session when the server cannot be
// reached. Each reader thread, the writer and the linker own one connection
// (Platform::TFtpConnection); start-up uses one more for a short while.
//
// Library-wide state lives here as well: the 32 drive slots of the FS_
// exports, the count of running transfers, and under one lock the letter
// reservations and the spacing of drive start-ups. Questions to the host
// (write errors, newer server copies) are not under that lock: each drive
// waits for its own answer, and stopping its writer ends the wait.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Common/Configuration.h"
#include "Platform/Ftp.h"
#include "dvdrv/Cache.h"
#include "dvdrv/Drive.h"
#include "dvdrv/Maintenance.h"

namespace dvdrv {

// Notification messages to the host.
inline constexpr uint32_t kMsgMountState = 0x701;
inline constexpr uint32_t kMsgOffline = 0x702;
inline constexpr uint32_t kMsgWriteError = 0x703;
inline constexpr uint32_t kMsgTransfer = 0x704;
inline constexpr uint32_t kMsgInSync = 0x705;
inline constexpr uint32_t kMsgQueueDrained = 0x706;
inline constexpr uint32_t kMsgSyncWrite = 0x70B;

inline constexpr int kDriveSlotCount = 32;
// The server's staging folder of the drive's uploads, and the folders of the
// account the drive never shows.
inline constexpr const char* kPacketFolder = "/.Packet";
// A session identifier as its staging names start: 16 upper-case hex digits.
std::string Hex16(int64_t Value);
inline constexpr const char* kSharesFolderName = "Partages";
// Staging folders of other sessions older than this are removed.
inline constexpr double kStalePacketDays = 30;

class TFTPDrive;

// The question posted when a write request failed twice. Owned by the asking
// writer; the host reads it through the FS_ getters and answers once.
struct TRequeueWriteRequest {
  int32_t RequestType = 0;  // 1 upload, 2 create, 3 delete, 4 move
  int32_t DriveIndex = 0;
  int32_t ErrorCode = 0;
  std::string ErrorText;
  std::string Path;
  std::string FileName;
  TFTPDrive* Drive = nullptr;
  std::atomic<int32_t> Status{0};  // 1 give up, 2 retry, else stop the drive
};
// The word for a RequestType in the texts about it: "upload", "creation",
// "deletion", "move"; "change" for any other.
const char* RequestKindText(int32_t RequestType);

// The question posted when the server copy of a file to upload is newer.
struct TSyncWrite {
  int32_t DriveIndex = 0;
  std::string FileName;
  TDateTime Date1 = 0;  // the local file's time
  TDateTime Date2 = 0;  // the server copy's time
  TFTPDrive* Drive = nullptr;
  std::atomic<int32_t> Status{0};  // non-zero: overwrite the server copy
};

class TFTPFile : public TFile {
 public:
  using TFile::TFile;
};

// A folder of the server drive. The shares folder at the top of the account
// and everything below it are in shares, and read-only until a listing reads
// the share's rights.
class TFTPFolder : public TFolder {
 public:
  using TFolder::TFolder;
  uint8_t InShares = 0;
  int32_t Depth = 0;
  void SetServerParent(TFolder* Folder) override REQUIRES(DriveLock);
};

// The pause between two looks at a running transfer: short at first, then
// the design's 50 ms; it ends as soon as the transfer does, so that neither a
// small file nor the end of a large one waits for the next look.
void TransferPollPause(Platform::TFtpConnection& Connection, std::chrono::steady_clock::time_point Start);

// ---- library-wide state ----

// The number of server transfers running in all drives; each change is
// posted (0x704) by the drive that made it.
int32_t ChangeTransferCount(int32_t Delta);
int32_t TransferCount();

// Connection helpers shared by the drive's threads. Each reports a code and a
// text on failure.
class TFTPDrive : public TDrive {
 public:
  TFTPDrive(const Common::TMountConfiguration& Settings, int32_t DriveIndex, TClock& Clock = SystemClock());
  ~TFTPDrive() override;

  Common::TMountConfiguration Settings;
  Common::TDriveConfigurationStringStorage SettingsStrings;
  const int32_t DriveIndex;
  std::atomic<char> DriveLetterChar{0};
  TKeyTable Key;
  int64_t SessionId = 0;
  std::string PacketFolder;
  // Set while a question waits for its answer.
  std::atomic<bool> QuestionPending{false};
  // The question open now (null when none); read by the FS_ getters.
  std::atomic<TRequeueWriteRequest*> OpenWriteQuestion{nullptr};
  std::atomic<TSyncWrite*> OpenSyncQuestion{nullptr};

  // ---- TDrive ----
  // Leaving the lock also posts the notifications gathered under it.
  void Left() override;
  void SaveState(IRecord& Writer) override REQUIRES(DriveLock);
  void LoadState(IRecord& Reader) override REQUIRES(DriveLock);
  int64_t KeySeedA() override;
  int64_t KeySeedB() override;
  std::string GetCacheDirectory() override { return cacheDirectory_; }
  bool IsFullCache() override { return Settings.CacheStrategy == 2; }
  TDateTime CurrentTime() override { return Clock().Now() + ServerOffset(); }
  TDateTime ServerOffset() override { return serverOffset_.load(); }
  void ScrambleBlock(void* Buffer, size_t Length, int64_t Offset) override { Key.Apply(Buffer, Length, Offset); }
  void UnscrambleBlock(void* Buffer, size_t Length, int64_t Offset) override { Key.Apply(Buffer, Length, Offset); }
  TFile* NewFile() override REQUIRES(DriveLock);
  TFolder* NewFolder() override REQUIRES(DriveLock);
  std::unique_ptr<TReaderThread> NewReaderThread(TReader& Reader, int32_t Number) override;
  std::unique_ptr<TWriterThread> NewWriterThread(TWriter& Writer) override;
  std::unique_ptr<TRunnerThread> NewCleanerThread(TSingleRunner& Runner) override;
  std::unique_ptr<TRunnerThread> NewUpdaterThread(TSingleRunner& Runner) override;
  std::unique_ptr<TRunnerThread> NewLinkerThread(TSingleRunner& Runner) override;
  int32_t ReaderThreadCount() override { return 4; }
  int32_t DokanThreadCount() override { return 4; }
  char DriveLetter() override { return DriveLetterChar.load(); }
  std::string MountPoint() override;
  std::string VolumeUser() override { return SettingsStrings.Client.Username; }
  bool InitializeDrive(TMountThread* Thread, int32_t& ErrorCode, std::string& ErrorText) override;
  // Whether the start-up reached the server (the drive starts offline otherwise).
  bool StartOnline() override { return reachedServer_; }
  void ShutdownDrive() override;
  bool HandleWriteError(TWriterRequest& Request) override REQUIRES(DriveLock);
  void NotifyMountState() override;
  void NotifyOfflineChanged() override REQUIRES(DriveLock);
  void NotifyInSync() override;
  void NotifyQueueDrained() override;

  // ---- connections ----
  std::unique_ptr<Platform::TFtpConnection> CreateConnection(int32_t& Code, std::string& Text);
  // Settings, account, service host and proxies. Network only for the
  // detection of an HTTP proxy's method; never under the drive lock.
  bool Configure(Platform::TFtpConnection& Connection, int32_t& Code, std::string& Text);
  // Logs in (once more without the proxy when a proxy was in the way), then
  // compressed transfers when asked and allowed.
  bool Connect(Platform::TFtpConnection& Connection, int32_t& Code, std::string& Text, bool Compress);
  // Before every transfer: a session in the wanted compression mode.
  bool EnsureConnected(Platform::TFtpConnection& Connection, bool Compress, int32_t& Code, std::string& Text,
                       bool& Compressed);
  // "site QUOTA": the quota figures and the server's clock offset.
  bool ReadAccount(Platform::TFtpConnection& Connection, int32_t& Code, std::string& Text);
  // MDTM of a server path, in the server's clock. With PassiveAhead the EPSV
  // of a transfer that may follow goes in the same round trip.
  bool GetServerFileTime(Platform::TFtpConnection& Connection, const std::string& Path, TDateTime& Time,
                         bool PassiveAhead = false);
  // SIZE and MDTM of a server path in one round trip, the EPSV of the
  // download that may follow with them. SizeText "" when the server gave no
  // size; false when it gave no date.
  bool GetServerSizeAndTime(Platform::TFtpConnection& Connection, const std::string& Path, std::string& SizeText,
                            TDateTime& Time);
  // Code and text of a failed operation, with the cleaned conversation log (or
  // the last asynchronous transfer's log) after the message.
  bool CheckOperation(Platform::TFtpConnection& Connection, bool FromConversation, const std::string& Message,
                      std::string& Text, int32_t Code, int32_t& CodeOut, bool Ok);
  // Counts a transfer started (+1) or ended (-1) and tells the host.
  void CountTransfer(int32_t Delta);

  // ---- questions ----
  // Posts the question and waits for the answer without any lock, or until
  // the writer stops or Request is cancelled (then Cancelled is true). Called
  // with the drive lock held; it is left while waiting.
  bool AskSyncWrite(TWriterThread& Thread, const TWriterRequest& Request, const std::string& Path,
                    TDateTime LocalTime, TDateTime ServerTime, bool& Cancelled) REQUIRES(DriveLock);
  // Answers from the host (any thread).
  void Answer() { answerEvent_.Set(); }
  // The unmount of the FS_ interface: refused while a question is open.
  bool UnmountFromHost();

  std::atomic<int32_t> UploadLimit{0}, DownloadLimit{0};
  // The drive's letter is reserved while it runs (also read by tests).
  static bool LetterReserved(char Letter);
  // Where drives show: DRAVEL_MOUNT_ROOT, else ~/Selvo.
  static std::string MountRoot();

 private:
  bool ChooseLetter(int32_t& Code, std::string& Text);
  bool PrepareCache(int32_t& Code, std::string& Text);
  void ReleaseLetter();
  void SpaceStartUp();
  // Messages to the host wait here while the drive lock is held.
  void Post(uint32_t Msg, intptr_t Param);
  void FlushOutbox();
  Platform::TMutex outboxMutex_;
  std::vector<std::pair<uint32_t, intptr_t>> outbox_ GUARDED_BY(outboxMutex_);
  // The client settings as the next connection takes them (the proxy dropped
  // after a failed connection through it, the limits of FS_AssignBandwidthLimits).
  std::atomic<bool> proxyDropped_{false};
  // Questions live as long as the drive: the host may still hold their address.
  // The wait ends without an answer when the writer stops or the request the
  // question is about is cancelled (a delete or a newer change took its place).
  bool Ask(TWriterThread* Thread, const TWriterRequest& Request, uint32_t Msg, void* Record, bool& Cancelled)
      REQUIRES(DriveLock);
  TRequeueWriteRequest writeQuestion_;
  TSyncWrite syncQuestion_;
  std::string cacheDirectory_;
  std::atomic<double> serverOffset_{0};
  TEvent answerEvent_;
  bool reachedServer_ = false;  // by InitializeDrive
};

// The linker's own connection: offline, it tells whether the server takes a
// login again.
class TFTPLinkerThread : public TLinkerThread {
 public:
  TFTPLinkerThread(TSingleRunner& Runner, TFTPDrive& Drive) : TLinkerThread(Runner), Drive(Drive) {}
  bool Initialize(int32_t& ErrorCode, std::string& ErrorText) override;
  void Finalize() override;
  void Deactivate() override;
  bool CheckConnectivity() override;
  TFTPDrive& Drive;

 private:
  std::mutex connectionLock_;  // the object's lifetime against Deactivate
  std::unique_ptr<Platform::TFtpConnection> connection_;
};

class TFTPReaderThread : public TReaderThread {
 public:
  TFTPReaderThread(TReader& Reader, int32_t Number, TFTPDrive& Drive)
      : TReaderThread(Reader, Number), Drive(Drive) {}
  bool Initialize(int32_t& ErrorCode, std::string& ErrorText) override;
  void Finalize() override;
  void Deactivate() override;
  bool Download(TReaderReadRequest& Request) override REQUIRES(DriveLock);
  bool ListFolder(TReaderListRequest& Request) override REQUIRES(DriveLock);
  TFTPDrive& Drive;
  // Throttles from FS_AssignBandwidthLimits.
  void SetThrottles(int64_t Up, int64_t Down);

 private:
  std::mutex connectionLock_;
  std::unique_ptr<Platform::TFtpConnection> connection_;
  bool compressed_ = false;
  std::atomic<bool> transferInProgress_{false};
};

class TFTPWriterThread : public TWriterThread {
 public:
  TFTPWriterThread(TWriter& Writer, TFTPDrive& Drive) : TWriterThread(Writer), Drive(Drive) {}
  bool Initialize(int32_t& ErrorCode, std::string& ErrorText) override;
  void Finalize() override;
  void Deactivate() override;
  bool Upload(TWriterWriteRequest& Request) override REQUIRES(DriveLock);
  bool CreateOnServer(TWriterCreateRequest& Request) override REQUIRES(DriveLock);
  bool DeleteOnServer(TWriterDeleteRequest& Request) override REQUIRES(DriveLock);
  bool MoveOnServer(TWriterMoveRequest& Request) override REQUIRES(DriveLock);
  // The staged upload renamed into place creates a file the server lacks.
  bool UploadCreatesFile() const override { return true; }
  TFTPDrive& Drive;
  void SetThrottles(int64_t Up, int64_t Down);

  // For the FS_ getters (under the drive lock).
  std::string CurrentPath;
  std::atomic<int32_t> Speed{0};
  std::atomic<int64_t> Progress{0};

 private:
  // Connects for a request; on failure the writer stops (the request stays
  // queued) and the linker is told. Called without the drive lock.
  bool ConnectForRequest(TWriterRequest& Request) EXCLUDES(DriveLock);
  void CleanPacketFolder();
  // What the server said of a path after a rename to it: not asked yet, or
  // whether it holds the path and its date there.
  struct TPathState {
    bool Known = false, Present = false;
    TDateTime Time = 0;
  };
  // The staged upload put in place of Path without a moment where the server
  // has no copy; After: Path asked together with the rename, when it was.
  bool ReplaceWithStaged(const std::string& Staged, const std::string& Path, TPathState& After);
  // After an upload's rename: whether the server holds Path (asked unless
  // After knows it; After.Time its date there); if not, Said tells what the
  // server did with the name.
  bool NameKept(const std::string& Path, std::string& Said, TPathState& After);
  // After a creation or upload that sent the date Sent: a date set on the
  // drive meanwhile follows (its own request), else nothing is left to send.
  void SendDateSetMeanwhile(TNode* Node, TDateTime Sent) REQUIRES(DriveLock);
  std::mutex connectionLock_;
  std::unique_ptr<Platform::TFtpConnection> connection_;
  bool compressed_ = false;
  std::atomic<bool> transferInProgress_{false};
};

// ---- the slot table of the FS_ interface ----
TFTPDrive* DriveInSlot(int32_t Index);

}  // namespace dvdrv
