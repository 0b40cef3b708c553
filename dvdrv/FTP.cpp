/*
 * Runs one account drive over FTP, built on the generic drive. Start-up goes in this order: log,
 * letter, cache limit, start-up spacing, a short-lived connection that logs in and reads the quota
 * and server clock, then the saved session. After that the generic drive takes over. Messages to
 * the host are queued while the drive lock is held and posted once it is left. Write errors and
 * newer server copies become questions, posted with a record address and answered through an event
 * the host sets. A global mutex guards the letter table and the last start-up time, shared by all
 * drives in the process.
 */
#include "dvdrv/FTP.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/statvfs.h>
#include <thread>

#include "Common/Error.h"
#include "Common/FtpSettings.h"
#include "Common/Log.h"
#include "Common/Utils.h"
#include "Platform/Messages.h"
#include "Platform/Text.h"
#include "dvdrv/Dokan.h"
#include "dvdrv/Mount.h"
#include "dvdrv/Record.h"

namespace dvdrv {

namespace fs = std::filesystem;
using Platform::TFtpConnection;

namespace {

// Letter reservations and the spacing of drive start-ups.
// Taken without any drive lock.
Platform::TMutex gGlobalLock;
// One flag per letter A to Z, set while a drive of this process holds that letter; index is letter
// minus 'A'.
bool gReserved[26] GUARDED_BY(gGlobalLock) = {};
// Time of the most recent start-up that passed SpaceStartUp; only meaningful once gAnyStartUp is
// true.
std::chrono::steady_clock::time_point gLastStartUp GUARDED_BY(gGlobalLock){};
// False until the first start-up, so the first drive never waits.
bool gAnyStartUp GUARDED_BY(gGlobalLock) = false;
constexpr auto kStartUpSpacing = std::chrono::milliseconds(2000);

// Running transfers across all drives; updated atomically because readers, writers and drives run
// on different threads.
std::atomic<int32_t> gTransferCount{0};

// A span of days as "hh:nn:ss.zzz", with "-" before a negative one.
std::string SpanText(double Days) {
  // The sign is handled apart so the division and modulo below work on a non-negative count.
  const bool negative = Days < 0;
  // Days become whole milliseconds, rounded: -0.5 days gives 43200000 ms and the text
  // "-12:00:00.000". Hours are not wrapped at 24, so 1.5 days reads "36:00:00.000".
  int64_t ms = int64_t(std::llround((negative ? -Days : Days) * 86400000.0));
  char text[48];
  std::snprintf(text, sizeof text, "%s%02lld:%02lld:%02lld.%03lld", negative ? "-" : "", (long long)(ms / 3600000),
                (long long)(ms / 60000 % 60), (long long)(ms / 1000 % 60), (long long)(ms % 1000));
  return text;
}

// Reads 8 bytes as a little-endian integer, byte 0 lowest: 01 00 00 00 00 00 00 00 gives 1.
int64_t SeedOf(const uint8_t* Bytes) {
  uint64_t v = 0;
  // Walks from the last byte down, shifting earlier ones in below it, so Bytes[7] ends as the top
  // byte.
  for (int i = 7; i >= 0; --i) v = (v << 8) | Bytes[i];
  return int64_t(v);
}

}  // namespace

std::string Hex16(int64_t Value) {
  char text[20];
  // Casting to unsigned prints negative values in two's complement: -1 gives "FFFFFFFFFFFFFFFF"
  // and 255 gives "00000000000000FF".
  std::snprintf(text, sizeof text, "%016llX", (unsigned long long)Value);
  return text;
}

void TransferPollPause(Platform::TFtpConnection& Connection, std::chrono::steady_clock::time_point Start) {
  // For the first 200 ms of a transfer it looks every 2 ms, so small files finish without a 50 ms
  // delay; after that it looks every 50 ms.
  const bool early = std::chrono::steady_clock::now() - Start < std::chrono::milliseconds(200);
  Connection.AsyncWait(std::chrono::milliseconds(early ? 2 : 50));
}

// fetch_add returns the old count, so adding Delta gives the new one. With 3 running, +1 returns 4
// and that number is posted.
int32_t ChangeTransferCount(int32_t Delta) { return gTransferCount.fetch_add(Delta) + Delta; }
int32_t TransferCount() { return gTransferCount.load(); }

// ---- nodes ----

void TFTPFolder::SetServerParent(TFolder* Folder) {
  // The base class links the folder first; the fields below are derived only when there is a
  // parent.
  TFolder::SetServerParent(Folder);
  if (!Folder) return;
  auto* parent = static_cast<TFTPFolder*>(Folder);
  // The root is the one folder without a name (every other name is a name
  // the server gave or accepted).
  const bool parentIsRoot = parent->ServerParent == nullptr && parent->ServerName.empty();
  // Only the shares folder directly under the root starts shares (InShares 1) and forces
  // read-only. A folder with that name deeper down just inherits.
  if (parentIsRoot && ServerName == kSharesFolderName) {
    InShares = 1;
    ReadOnly = true;
  } else {
    InShares = parent->InShares;
    ReadOnly = parent->ReadOnly;
  }
  // Root has Depth 0, since it never gets a parent here; each level below adds one.
  Depth = parent->Depth + 1;
}

// ---- drive ----

TFTPDrive::TFTPDrive(const Common::TMountConfiguration& settings, int32_t driveIndex, TClock& clock)
    : TDrive(clock), Settings(settings), DriveIndex(driveIndex), answerEvent_(clock, false, false) {
  // The string copies are made first, because the cache folder and user name below are read from
  // them.
  Common::CopyMountConfiguration(Settings, SettingsStrings);
  UploadLimit = Settings.Client.UploadLimit;
  DownloadLimit = Settings.Client.DownloadLimit;
  cacheDirectory_ = SettingsStrings.CacheFolder;
  // Adds a trailing slash so file names can be appended directly: "/var/cache/d" becomes
  // "/var/cache/d/".
  if (cacheDirectory_.empty() || cacheDirectory_.back() != '/') cacheDirectory_ += '/';
  // The key table is filled from the two digest halves before Construct runs.
  Key.Fill(KeySeedA(), KeySeedB());
  Construct();
}

TFTPDrive::~TFTPDrive() {
  // Wakes any Ask still waiting, so a writer thread blocked on the host is not left waiting during
  // Destroy.
  answerEvent_.Set();  // a waiting question ends
  Destroy();
  // Posts anything still queued, since no later Left will do it.
  FlushOutbox();
}

// Bytes 0 to 7 of the cache key digest; KeySeedB uses bytes 8 to 15.
int64_t TFTPDrive::KeySeedA() { return SeedOf(Settings.Client.CacheKeyDigest); }
int64_t TFTPDrive::KeySeedB() { return SeedOf(Settings.Client.CacheKeyDigest + 8); }

void TFTPDrive::SaveState(IRecord& Writer) {
  TDrive::SaveState(Writer);
  // SessionId is written after the base state; LoadState must read it in the same position.
  Writer.WriteInt64(SessionId);
}

void TFTPDrive::LoadState(IRecord& Reader) {
  TDrive::LoadState(Reader);
  SessionId = Reader.ReadInt64();
}

// Both factories run under the drive lock, so the generic drive's nodes are of the FTP kinds and
// can be cast to TFTPFolder in SetServerParent.
TFile* TFTPDrive::NewFile() { return new TFTPFile(this); }
TFolder* TFTPDrive::NewFolder() { return new TFTPFolder(this); }

std::unique_ptr<TReaderThread> TFTPDrive::NewReaderThread(TReader& Reader, int32_t Number) {
  return std::make_unique<TFTPReaderThread>(Reader, Number, *this);
}
std::unique_ptr<TWriterThread> TFTPDrive::NewWriterThread(TWriter& Writer) {
  return std::make_unique<TFTPWriterThread>(Writer, *this);
}
std::unique_ptr<TRunnerThread> TFTPDrive::NewCleanerThread(TSingleRunner& Runner) {
  return std::make_unique<TCleanerThread>(Runner);
}
std::unique_ptr<TRunnerThread> TFTPDrive::NewUpdaterThread(TSingleRunner& Runner) {
  return std::make_unique<TUpdaterThread>(Runner);
}
std::unique_ptr<TRunnerThread> TFTPDrive::NewLinkerThread(TSingleRunner& Runner) {
  return std::make_unique<TFTPLinkerThread>(Runner, *this);
}

std::string TFTPDrive::MountRoot() {
  // DRAVEL_MOUNT_ROOT counts only when it is an absolute path. Otherwise the root is $HOME/Selvo,
  // or /tmp/Selvo when HOME is unset or empty.
  const char* root = std::getenv("DRAVEL_MOUNT_ROOT");
  if (root && *root == '/') return root;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/Selvo";
}

// One folder per letter under the root, such as "/home/u/Selvo/D" for letter D.
std::string TFTPDrive::MountPoint() { return MountRoot() + "/" + std::string(1, DriveLetter()); }

// ---- notifications ----

void TFTPDrive::Left() {
  // The base class releases the lock first, so the flush below posts with the drive lock no longer
  // held.
  TDrive::Left();
  FlushOutbox();
}

void TFTPDrive::Post(uint32_t Msg, intptr_t Param) {
  {
    Platform::TMutexLock g(outboxMutex_);
    // Queuing happens under the outbox mutex only, so callers on any thread may post.
    outbox_.emplace_back(Msg, Param);
  }
  // While the caller holds the drive lock the message waits for Left; otherwise it goes out at
  // once, together with any older queued ones.
  if (!HeldByCurrentThread()) FlushOutbox();
}

void TFTPDrive::FlushOutbox() {
  std::vector<std::pair<uint32_t, intptr_t>> messages;
  {
    Platform::TMutexLock g(outboxMutex_);
    // The swap empties the queue under the mutex, so PostMessage runs without it and keeps the
    // queued order.
    messages.swap(outbox_);
  }
  for (auto& [msg, param] : messages)
    Platform::PostMessage(Settings.NotifyWindow, msg, uintptr_t(DriveIndex), param);
}

void TFTPDrive::NotifyMountState() { Post(kMsgMountState, MountState()); }

void TFTPDrive::NotifyOfflineChanged() {
  LogSeparator();
  Log(Offline ? "Offline mode activated" : "Online mode activated");
  // The root path "\\" with all events makes the shell refresh everything once the mode flips.
  NotifyShell(TShellChange::scAllEvents, "\\");
  Post(kMsgOffline, 0);
}

void TFTPDrive::NotifyInSync() { Post(kMsgInSync, 0); }
void TFTPDrive::NotifyQueueDrained() { Post(kMsgQueueDrained, 0); }

// Posts the new total for all drives, not this drive's own count.
void TFTPDrive::CountTransfer(int32_t Delta) { Post(kMsgTransfer, ChangeTransferCount(Delta)); }

// ---- connections ----

std::unique_ptr<TFtpConnection> TFTPDrive::CreateConnection(int32_t& Code, std::string& Text) {
  try {
    // A constructor exception becomes errCreateClientInstance, with a fallback text when the
    // library's message is empty.
    return std::make_unique<TFtpConnection>();
  } catch (const std::exception& e) {
    Code = Common::errCreateClientInstance.Code;
    Text = Common::FillText(Common::errCreateClientInstance.Text, *e.what() ? e.what() : "Unspecified error");
  }
  return nullptr;
}

bool TFTPDrive::Configure(TFtpConnection& c, int32_t& Code, std::string& Text) {
  Common::TClientConfiguration client = Settings.Client;
  // Works on a copy, so a proxy dropped by Connect leaves the stored settings unchanged while
  // later connections of this mount go direct.
  if (proxyDropped_) client.ProxyType = Common::ptDirect;
  const bool ok = Common::ConfigureFtpConnection(c, client);
  // The throttles are set even when the proxy setup fails.
  c.BandwidthThrottleUp = UploadLimit.load();
  c.BandwidthThrottleDown = DownloadLimit.load();
  if (!ok) {
    Code = Common::errProxyScheme.Code;
    Text = Common::errProxyScheme.Text;
  }
  return ok;
}

bool TFTPDrive::Connect(TFtpConnection& c, int32_t& Code, std::string& Text, bool Compress) {
  c.BandwidthThrottleUp = UploadLimit.load();
  c.BandwidthThrottleDown = DownloadLimit.load();
  // At most two attempts. The second happens only when the first went through a proxy and failed
  // for a reason other than a wrong password.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // With fast detection on, a missing network ends the call at once with the system's errno
    // text, and no login is tried.
    if (Settings.Client.FastNetworkDetection && !Common::NetworkConnected(c.Hostname)) {
      Code = Common::errNoNetwork.Code;
      Text = Common::FillText(Common::errNoNetwork.Text, Platform::SystemErrorMessage(errno));
      return false;
    }
    if (c.Connect()) {
      Code = 0;
      Text.clear();
      break;
    }
    const Common::TErrorDef error = Common::ConnectFailureError(c.ConnectFailReason());
    Code = error.Code;
    Text = error.Text;
    const bool viaProxy = c.ProxyMethod != 0 || !c.SocksHostname.empty();
    // A second failure, a direct connection or a wrong password ends the call here with the
    // failure's code.
    if (attempt > 0 || !viaProxy || Code == Common::errInvalidPassword.Code) return false;
    // A proxy that let the probe through may still refuse the session: the
    // drive goes on without it until it is mounted anew.
    LogSeparator();
    LogFmt("Connection through proxy failed (%s)", {c.SocksHostname.empty() ? c.ProxyHostname : c.SocksHostname});
    Log("Trying again without proxy...");
    // Every proxy field is cleared on this connection, and proxyDropped_ makes Configure do the
    // same for later ones.
    c.ProxyMethod = 0;
    c.ProxyHostname.clear();
    c.SocksHostname.clear();
    c.SocksVersion = 0;
    proxyDropped_ = true;
  }
  // Compression is asked for only when both the setting and the caller want it. A refused MODE Z
  // fails the connect even though the login worked.
  if (Settings.Client.Compression && Compress && !c.SetModeZ()) {
    Code = Common::errCompression.Code;
    Text = Common::errCompression.Text;
    return false;
  }
  return true;
}

// Compressed is the caller's record of this session's mode; it is updated here to match what the
// server accepted.
bool TFTPDrive::EnsureConnected(TFtpConnection& c, bool Compress, int32_t& Code, std::string& Text,
                                bool& Compressed) {
  if (Settings.Client.FastNetworkDetection && !Common::NetworkConnected(c.Hostname)) {
    Code = Common::errNoNetwork.Code;
    Text = Common::FillText(Common::errNoNetwork.Text, Platform::SystemErrorMessage(errno));
    return false;
  }
  const bool want = Settings.Client.Compression && Compress;
  if (c.IsConnected()) {
    // Connected and already in the wanted mode: nothing is sent.
    if (Compressed == want) return true;
    if (want) {
      // Switching on compression reuses the session. A refused MODE Z leaves Compressed false and
      // the call still succeeds, so the transfer runs uncompressed.
      Compressed = c.SetModeZ();
      return true;
    }
    // Going back to plain transfers needs a new login, so the session is dropped and rebuilt
    // below.
    c.Disconnect();  // MODE Z stays for the session: a new one without it
  }
  Compressed = false;
  // Connect is told not to compress, so MODE Z is sent only once, below, where the result also
  // updates Compressed.
  if (!Connect(c, Code, Text, false)) return false;
  // Set after every fresh login, for the passive transfers that follow on this session.
  c.PassiveUseHostAddr = Settings.Client.Encryption && Settings.Client.Passive;
  if (want) {
    if (!c.SetModeZ()) {
      Code = Common::errCompression.Code;
      Text = Common::errCompression.Text;
      return false;
    }
    Compressed = true;
  }
  return true;
}

bool TFTPDrive::ReadAccount(TFtpConnection& c, int32_t& Code, std::string& Text) {
  // The times around the round trip place the server's clock at their midpoint.
  const TDateTime t0 = Clock().Now();
  const std::string reply = c.Quote("site QUOTA");
  const TDateTime t1 = Clock().Now();
  int64_t used = 0, quota = 0;
  TDateTime serverTime = 0;
  bool ok = !reply.empty();
  Code = 0;
  if (!ok) {
    Code = Common::errAccountInformation.Code;
    Text = Common::errAccountInformation.Text;
  } else if (Common::IsUnknownCommand(reply)) {
    // A stock server: no quota to show, the clock from a file's date.
    Log("The server has no quota command: quota unknown");
    // Without a quota command the quota is taken as 2^40 bytes and usage as 0.
    quota = int64_t(1) << 40;
    ok = Common::ServerTimeFromNewFile(c, serverTime);
    if (ok) Log("Server time from the date of a file just written (no quota command)");
  } else if (!Common::ParseQuotaReply(reply, used, quota)) {
    ok = false;
    Code = Common::errAccountQuota.Code;
    Text = Common::errAccountQuota.Text;
  } else if (reply.find("\n Current Time:") == std::string::npos) {
    // A stock server's quota reply (ProFTPD's) has no clock line: the clock
    // from a file's date, as without a quota command. A clock line that does
    // not read stays a failure.
    ok = Common::ServerTimeFromNewFile(c, serverTime);
    if (ok) Log("Server time from the date of a file just written (no time in the quota reply)");
  } else {
    ok = Common::ParseServerTime(reply, serverTime);
    if (ok) Log("Server time from the quota reply");
  }
  // Only a failure of the server time is left without a code at this point; the other branches
  // already set theirs.
  if (!ok && Code == 0) {
    Code = Common::errServerTime.Code;
    Text = Common::errServerTime.Text;
  }
  if (!ok) {
    Log("Data string: " + Common::CleanSessionLog(reply));
    return false;
  }
  // An example in seconds: sent at 12:00:00.000, answered at 12:00:00.400, server reads
  // 12:00:05.200. The midpoint is 12:00:00.200, so the offset is +5 s, which CurrentTime adds to
  // the client clock.
  const double offset = serverTime - (t0 + t1) / 2;
  {
    // The quota figures sit under the drive lock; the offset is atomic and set outside it.
    TLockGuard guard(*this);
    QuotaTotal = quota;
    QuotaUsed = used;
  }
  serverOffset_ = offset;
  LogFmt("Total quota space: %d Bytes", {quota});
  LogFmt("Used quota space: %d Bytes", {used});
  LogFmt("Time returned by server: \"%s\"", {DateTimeText(serverTime)});
  LogFmt("Client time: \"%s\"", {DateTimeText(t1)});
  LogFmt("Server response delay: %s", {SpanText(t1 - t0)});
  LogFmt("Estimated time difference between server time and client time: %s", {SpanText(offset)});
  return true;
}

bool TFTPDrive::GetServerFileTime(TFtpConnection& c, const std::string& Path, TDateTime& Time, bool PassiveAhead) {
  // Time is 0 whenever the call returns false.
  Time = 0;
  TDateTime t = 0;
  std::string reply;
  if (!PassiveAhead) {
    reply = c.Quote("MDTM " + Path);
  } else {
    std::vector<Platform::TFtpReply> replies;
    // A failed pipeline leaves reply empty, which the MDTM parse rejects.
    if (c.QueryPipelined({"MDTM " + Path}, replies, true)) reply = replies[0].Text();
  }
  if (!Common::ParseMdtmReply(reply, t)) return false;
  Time = t;
  return true;
}

bool TFTPDrive::GetServerSizeAndTime(TFtpConnection& c, const std::string& Path, std::string& SizeText,
                                     TDateTime& Time) {
  SizeText.clear();
  Time = 0;
  std::vector<Platform::TFtpReply> replies;
  if (!c.QueryPipelined({"SIZE " + Path, "MDTM " + Path}, replies, true)) return false;
  const Platform::TFtpReply& size = replies[0];
  if (size.Code == 213 && size.Lines.size() == 1 && size.Lines[0].size() > 4) {
    std::string text = size.Lines[0].substr(4);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (Platform::ParseFtpSize(text)) SizeText = text;
  }
  TDateTime t = 0;
  // A missing date fails the call even when a size was read, and SizeText keeps that size.
  if (!Common::ParseMdtmReply(replies[1].Text(), t)) return false;
  Time = t;
  return true;
}

bool TFTPDrive::CheckOperation(TFtpConnection& c, bool FromConversation, const std::string& Message,
                               std::string& Text, int32_t Code, int32_t& CodeOut, bool Ok) {
  // Returns true only for a conversation step that succeeded. In every other case the code and log
  // text are filled in and false is returned.
  if (FromConversation && Ok) return true;
  CodeOut = Code;
  Text = Message + "\r\n" + Common::CleanSessionLog(FromConversation ? c.SessionLog() : c.AsyncLog());
  return false;
}

// ---- letters, cache, start-up ----

bool TFTPDrive::LetterReserved(char Letter) {
  Platform::TMutexLock g(gGlobalLock);
  // Letters outside A to Z are never reserved.
  return Letter >= 'A' && Letter <= 'Z' && gReserved[Letter - 'A'];
}

bool TFTPDrive::ChooseLetter(int32_t& Code, std::string& Text) {
  const std::string root = MountRoot();
  // Free means neither reserved in this process nor already mounted at root/letter. It must be
  // called under the global lock.
  auto free = [&](char l) {
    gGlobalLock.AssertHeld();
    return !gReserved[l - 'A'] && !IsMountPoint(root + "/" + std::string(1, l));
  };
  char chosen = 0;
  {
    int32_t wanted = Settings.DriveLetter;
    // A lower-case wanted letter is folded to upper case, so 'd' and 'D' mean the same.
    if (wanted >= 'a' && wanted <= 'z') wanted -= 'a' - 'A';
    // This drive's own mount left behind by a crash of its process.
    if (wanted >= 'A' && wanted <= 'Z') {
      const std::string point = root + "/" + std::string(1, char(wanted));
      // Clearing a stale mount is done before taking the global lock, so other drives are not held
      // up by it.
      if (ClearDeadMount(point, VolumeUser() + "@Selvo"))
        LogFmt("A dead mount of this drive was cleared: \"%s\"", {point});
    }
    // The check and the reservation below are one step under the lock, so two drives starting at
    // once cannot take the same letter.
    Platform::TMutexLock g(gGlobalLock);
    if (wanted != 0) {
      // A wanted letter that is out of range or busy is an error; there is no fallback to another
      // letter.
      if (wanted < 'A' || wanted > 'Z' || !free(char(wanted))) {
        Code = Common::errBadDriveLetter.Code;
        Text = Common::errBadDriveLetter.Text;
        return false;
      }
      chosen = char(wanted);
    } else {
      // No current drive on this system: from C to Z; A and B never.
      for (char l = 'C'; l <= 'Z' && !chosen; ++l)
        if (free(l)) chosen = l;
      if (!chosen) {
        Code = Common::errNoDriveLetter.Code;
        Text = Common::errNoDriveLetter.Text;
        return false;
      }
    }
    // Stays reserved until ReleaseLetter runs at shutdown.
    gReserved[chosen - 'A'] = true;
  }
  DriveLetterChar = chosen;
  LogFmt("Drive letter: %s", {std::string(1, chosen)});
  return true;
}

void TFTPDrive::ReleaseLetter() {
  const char letter = DriveLetterChar.load();
  // A drive that never got a letter (still 0) has nothing to release.
  if (letter < 'A' || letter > 'Z') return;
  Platform::TMutexLock g(gGlobalLock);
  gReserved[letter - 'A'] = false;
}

bool TFTPDrive::PrepareCache(int32_t& Code, std::string& Text) {
  if (!PrepareCacheDirectory(cacheDirectory_, Code, Text)) return false;
  struct statvfs st;
  if (::statvfs(cacheDirectory_.c_str(), &st) != 0) {
    Code = Common::errDiskFreeSpace.Code;
    Text = Common::FillText(Common::errDiskFreeSpace.Text, Platform::SystemErrorMessage(errno));
    return false;
  }
  // Space available to unprivileged users: free blocks times fragment size.
  const long double freeBytes = (long double)st.f_bavail * (long double)st.f_frsize;
  TLockGuard guard(*this);
  // Strategy 1 takes a share of the free space: 50 GB free at 10% gives 5 GB. Strategy 2 keeps
  // CacheLimit as it was, and any other strategy sets it to 0.
  if (Settings.CacheStrategy == 1)
    CacheLimit = int64_t(freeBytes * Settings.CacheSizeDiskPercentage / 100);
  else if (Settings.CacheStrategy != 2)
    CacheLimit = 0;
  return true;
}

void TFTPDrive::SpaceStartUp() {
  // Each start-up passes here at least kStartUpSpacing after the one before.
  // The check and the record are one step under the global lock; the wait
  // itself is outside it.
  for (;;) {
    std::chrono::milliseconds wait{0};
    {
      Platform::TMutexLock g(gGlobalLock);
      const auto now = std::chrono::steady_clock::now();
      if (!gAnyStartUp || now - gLastStartUp >= kStartUpSpacing) {
        gLastStartUp = now;
        gAnyStartUp = true;
        return;
      }
      // The wait is the time remaining plus 1 ms, capped at 500 ms. With the last start 1200 ms
      // ago: sleep 500, then at 1700 ms sleep 301, then pass. The loop rechecks after each sleep
      // because another drive may have gone in meanwhile.
      wait = std::min(std::chrono::milliseconds(500),
                      std::chrono::duration_cast<std::chrono::milliseconds>(kStartUpSpacing -
                                                                            (now - gLastStartUp)) +
                          std::chrono::milliseconds(1));
    }
    // The sleep is outside the lock, so other drives can check, and letter lookups go on, during
    // the wait.
    std::this_thread::sleep_for(wait);
  }
}

bool TFTPDrive::InitializeDrive(TMountThread* Thread, int32_t& ErrorCode, std::string& ErrorText) {
  bool ok = true;
  if (Settings.SaveConnectionLogs) {
    std::string folder = SettingsStrings.LogFolder;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    std::error_code ec;
    fs::create_directories(folder, ec);
    ok = OpenLog(Common::DriveLogFileName(folder, SettingsStrings.Client.Username, Clock().Now()), ErrorCode,
                 ErrorText);
  }
  // The drive stays offline unless an online() below succeeds.
  Offline = true;  // until the server answered
  std::unique_ptr<TFtpConnection> connection;
  // Each step runs only when every earlier one succeeded, and the first failure keeps its code.
  if (ok) ok = ChooseLetter(ErrorCode, ErrorText) && PrepareCache(ErrorCode, ErrorText);
  // Before the first server contact: drives mounted at once log in two
  // seconds apart rather than all at once.
  if (ok) SpaceStartUp();
  if (ok) ok = (connection = CreateConnection(ErrorCode, ErrorText)) != nullptr;
  if (ok) {
    // Configure, login with compression, then the account read. All three must succeed for the
    // drive to go online.
    auto online = [&] {
      return Configure(*connection, ErrorCode, ErrorText) && Connect(*connection, ErrorCode, ErrorText, true) &&
             ReadAccount(*connection, ErrorCode, ErrorText);
    };
    switch (LoadSession()) {
      case TRootSession::lrOtherPassword:
        Log("Invalid session password");
        ErrorCode = Common::errSessionPassword.Code;
        ErrorText = Common::errSessionPassword.Text;
        ok = false;
        break;
      case TRootSession::lrLoaded: {
        Log("Session authentification OK");
        int32_t files = 0, folders = 0;
        int64_t used = 0, limit = 0;
        {
          TLockGuard guard(*this);
          for (int32_t i = 0; i < NodeCount(); ++i) (NodeAt(i)->IsFolder() ? folders : files) += 1;
          used = CacheUsed();
          limit = CacheLimit;
        }
        LogFmt("Cache size: %d Bytes (%d files, %d folders)", {used, files, folders});
        if (Settings.CacheStrategy == 1) LogFmt("Available cache size: %d Bytes", {limit});
        // With a valid saved session the drive may start offline: the failure is logged and its
        // code cleared, so start-up goes on.
        if (online()) {
          Offline = false;
        } else {
          Log("Unable to connect to server");
          Log(Common::CleanSessionLog(connection->SessionLog()));
          ErrorCode = 0;
          ErrorText.clear();
        }
        break;
      }
      default:
        Log("Invalid or inexistant session data, ignoring it");
        {
          TLockGuard guard(*this);
          // Without a usable session there is nothing to work from offline, so a fresh session
          // identifier is drawn and a failed connection fails start-up.
          SessionId = Common::RandomSeed64();
        }
        if (online()) {
          Offline = false;
        } else {
          Log("Unable to connect to server");
          Log(Common::CleanSessionLog(connection->SessionLog()));
          ok = false;
        }
        break;
    }
  }
  {
    TLockGuard guard(*this);
    // Set even when start-up fails. SessionId 255 gives "/.Packet/00000000000000FF".
    PacketFolder = std::string(kPacketFolder) + "/" + Hex16(SessionId);
  }
  // The start-up connection is closed before the generic start-up; the threads open their own.
  connection.reset();
  reachedServer_ = !Offline;
  if (ok) ok = TDrive::InitializeDrive(Thread, ErrorCode, ErrorText);
  LogSeparator();
  if (ok) {
    Log("Drive initialization successful");
    Log(Offline ? "Offline mode activated" : "Online mode activated");
  } else {
    LogFmt("Drive initialization failed. Error Code: %.8x. Error details: \"%s\"", {ErrorCode, ErrorText});
  }
  return ok;
}

void TFTPDrive::ShutdownDrive() {
  // The generic drive stops first; only then are the letter freed and the state saved.
  TDrive::ShutdownDrive();
  ReleaseLetter();
  SaveAtShutdown();
  try {
    // Errors while closing the log are swallowed so they cannot disrupt shutdown.
    CloseLog();
  } catch (...) {
  }
}

// ---- questions ----

bool TFTPDrive::Ask(TWriterThread* Thread, const TWriterRequest& Request, uint32_t Msg, void* Record,
                    bool& Cancelled) {
  Cancelled = false;
  // QuestionPending stays set for the whole wait, so UnmountFromHost refuses in the meantime.
  QuestionPending = true;
  bool answered = false;
  {
    // Neither the drive lock nor any lock of the library is held while the
    // host decides: other drives, the callbacks and an unmount go on.
    TUnlockGuard unlocked(*this);
    // The host receives the record's address and reads it through the getters; the record is a
    // drive member, so the address stays valid.
    Platform::PostMessage(Settings.NotifyWindow, Msg, uintptr_t(DriveIndex), intptr_t(Record));
    // The wait runs in 100 ms slices, checking after each one. A null or stopped thread, or a
    // cancelled request, ends it without an answer.
    while (!(answered = answerEvent_.Wait(100)))
      if (!Thread || !Thread->ThreadActive || Request.Cancelled) break;
  }
  QuestionPending = false;
  // Both pointers are cleared after the lock is retaken, so the getters stop seeing the question.
  OpenWriteQuestion = nullptr;
  OpenSyncQuestion = nullptr;
  Cancelled = !answered;
  return answered;
}

const char* RequestKindText(int32_t RequestType) {
  static const char* const kinds[] = {"change", "upload", "creation", "deletion", "move"};
  // Any type outside 1 to 4, 0 included, reads "change".
  return kinds[RequestType >= 1 && RequestType <= 4 ? RequestType : 0];
}

bool TFTPDrive::HandleWriteError(TWriterRequest& Request) {
  // Offline, the request is not retried.
  if (Offline) return false;
  // The first failure is retried silently (RetryCount becomes 1); from the second on, the host is
  // asked.
  if (++Request.RetryCount <= 1) return true;
  TRequeueWriteRequest& q = writeQuestion_;
  q.RequestType = Request.Kind();
  q.DriveIndex = DriveIndex;
  q.ErrorCode = Request.ErrorCode;
  q.ErrorText = Request.ErrorText;
  TNode* node = Request.Node.get();
  // The path shown is built from the server position when there is one, else from the local
  // parent's server path and the converted name, else the bare local name.
  if (node->ServerParent)
    q.Path = ServerPath(node);
  else if (node->LocalParent)
    q.Path = ServerFolderPath(node->LocalParent) + ServerNameOf(node->LocalName);
  else
    q.Path = node->LocalName;
  // The host shows the text: never an empty one.
  if (q.ErrorText.empty()) {
    q.ErrorText = Common::Format("The %s of \"%s\" failed with error code %.8x and no further text",
                                 {RequestKindText(q.RequestType), q.Path, q.ErrorCode});
  }
  TWriterThread* thread = static_cast<TWriterThread*>(WriterRunner->Thread());
  q.FileName = thread ? thread->TransferFile : std::string();
  q.Drive = this;
  q.Status = 0;
  // The event is reset before the question is published, so an answer left from an earlier
  // question cannot end this wait.
  answerEvent_.Reset();
  OpenWriteQuestion = &q;
  bool cancelled = false;
  Ask(thread, Request, kMsgWriteError, &q, cancelled);
  // Stopped meanwhile (an unmount): the request stays queued for later. Or
  // the request was cancelled (the file deleted or changed again): it leaves
  // the queue at once, and what took its place runs.
  if (cancelled) return false;
  // Status 2 retries, 1 gives up and drops the request; any other value, 0 included, stops the
  // writer and unmounts.
  const int32_t status = q.Status;
  if (status == 2) return true;
  if (status == 1) return false;
  // Stop: the request stays queued and saved; the drive unmounts.
  WriterRunner->SetActive(false);
  UnmountAfterError();
  return false;
}

bool TFTPDrive::AskSyncWrite(TWriterThread& Thread, const TWriterRequest& Request, const std::string& Path,
                             TDateTime LocalTime, TDateTime ServerTime, bool& Cancelled) {
  Cancelled = false;
  if (Offline) return false;
  TSyncWrite& q = syncQuestion_;
  q.DriveIndex = DriveIndex;
  q.FileName = Path;
  q.Date1 = LocalTime;
  q.Date2 = ServerTime;
  q.Drive = this;
  q.Status = 0;
  answerEvent_.Reset();
  OpenSyncQuestion = &q;
  Ask(&Thread, Request, kMsgSyncWrite, &q, Cancelled);
  // True only when answered with a non-zero status, which means overwrite the server copy.
  // Offline, the answer is false with Cancelled false.
  return !Cancelled && q.Status != 0;
}

bool TFTPDrive::UnmountFromHost() {
  // While a question is open the host must answer it before unmounting.
  if (QuestionPending) return false;
  return true;
}

}  // namespace dvdrv
