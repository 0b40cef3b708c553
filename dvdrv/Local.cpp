/*
 * Implements a drive whose server is a folder on local disk. TLocalServer holds that folder's
 * root, an injectable latency and per-path failure counts, and one instance is shared by every
 * reader, writer and linker thread the drive creates. Each reader or writer operation copies what
 * it needs from the tree, leaves the drive lock through TUnlockGuard, waits in Pause, consults
 * ShouldFail and touches the file system, then retakes the lock. Once relocked it checks
 * cancellation and discard before changing any node. TLocalDrive applies its settings, builds the
 * thread objects, and at mount prepares the cache, opens the log and loads the session before the
 * base drive starts its runners.
 */
#include "dvdrv/Local.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "Common/Error.h"
#include "Common/Log.h"
#include "Platform/Files.h"
#include "dvdrv/Maintenance.h"

namespace dvdrv {

namespace fs = std::filesystem;

namespace {

// The server's folder of shared items at the top of the account: it and
// everything below it is read-only on the drive.
constexpr const char* kSharesFolderName = "Partages";

}  // namespace

// ---- server ----

TLocalServer::TLocalServer(std::string root) : Root(std::move(root)) {
  // Errors are ignored here; a root that could not be created makes FolderExists false, so
  // StartOnline and CheckConnectivity report the server unreachable.
  std::error_code ec;
  fs::create_directories(Root, ec);
}

void TLocalServer::FailNext(const std::string& Path, int Times) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces any earlier count for the same path rather than adding to it: FailNext("/a", 2) then
  // FailNext("/a", 1) leaves one failure, and Times 0 clears it.
  failures_[Path] = Times;
}

bool TLocalServer::ShouldFail(const std::string& Path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = failures_.find(Path);
  // Paths are matched exactly, so the string must equal the server path the calling thread
  // computed; an absent entry or a spent count means success.
  if (it == failures_.end() || it->second == 0) return false;
  // Each failure consumes one unit: with a count of 2, the calls return true, true, then false.
  --it->second;
  return true;
}

// Sleeps in slices of at most 10 ms so deactivation is seen quickly; LatencyMs 35 gives up to four
// slices, and LatencyMs 0 skips the loop and returns Active at once.
bool TLocalServer::Pause(const std::atomic<bool>& Active) const {
  // A transfer in progress ends as soon as its thread is deactivated.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(LatencyMs.load());
  while (Active && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, LatencyMs.load())));
  return Active;
}

// Path is appended to Root with no separator added; the read's outcome is not checked.
std::string TLocalServer::Read(const std::string& Path) const {
  std::string content;
  Platform::ReadWholeFile(Root + Path, content);
  return content;
}

// Creates missing parent folders first, then truncates or creates the file with mode 0600;
// failures to open or write are not reported.
void TLocalServer::Write(const std::string& Path, const std::string& Bytes) const {
  std::error_code ec;
  fs::create_directories(fs::path(Root + Path).parent_path(), ec);
  Platform::TFd fd(::open((Root + Path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.Valid()) Platform::WriteAll(fd.Get(), Bytes.data(), Bytes.size());
}

// ---- reader ----

bool TLocalReaderThread::Download(TReaderReadRequest& Request) {
  TFile* file = Request.File();
  const std::string path = ServerPath(file);
  // Remembered so that, if the cache shrinks while the lock is left (for instance the cleaner
  // dropped it), the check after the copy gives the download up.
  const int64_t cached = file->CachedSize;
  const std::string transfer = TransferFile;
  bool ok;
  {
    // Everything inside this block runs without the drive lock, so only the copied values above
    // are used here.
    TUnlockGuard unlocked(Reader().Drive);
    if (!Server.Pause(ThreadActive)) return false;
    if (Server.ShouldFail(path)) return false;
    // The missing part into the transfer file, as a server download does.
    std::error_code ec;
    // overwrite_existing replaces whatever an earlier transfer left; a copy error leaves ok false.
    ok = fs::copy_file(Server.Root + path, transfer, fs::copy_options::overwrite_existing, ec);
  }
  // Checked after the lock is retaken: a cancelled request, a discarded file or a shrunken cache
  // means nothing is stored.
  if (!ok || Request.Cancelled || file->Discarded || cached > file->CachedSize) return false;
  // The plain bytes beyond what is cached go to the cache file, scrambled,
  // with the drive lock left.
  int error = 0;
  // StoreDownload runs under the drive lock; it fills error, but only its boolean result is
  // returned.
  bool stored = Runner.Drive.StoreDownload(file, transfer, error);
  {
    // The transfer file is emptied outside the lock whether or not storing succeeded.
    TUnlockGuard unlocked(Reader().Drive);
    // The transfer file would otherwise hold a second copy of the file.
    if (::truncate(transfer.c_str(), 0) != 0) {
    }
  }
  return stored;
}

bool TLocalReaderThread::ListFolder(TReaderListRequest& Request) {
  TFolder* folder = Request.Folder();
  const std::string path = ServerPath(folder);
  // Entries are gathered while unlocked and turned into nodes only after relocking, so no node is
  // touched without the lock.
  struct TEntry {
    std::string Name;
    int64_t Size;  // -1: a folder
    double Time;
  };
  std::vector<TEntry> entries;
  {
    TUnlockGuard unlocked(Reader().Drive);
    if (!Server.Pause(ThreadActive)) return false;
    if (Server.ShouldFail(path)) return false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Server.Root + path, ec)) {
      struct stat st;
      // lstat does not follow links, so symbolic links, like sockets and pipes, fail both tests
      // below and are skipped.
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
      // Size -1 marks a folder; the time joins seconds and nanoseconds, e.g. 10 s and 500000000 ns
      // give 10.5.
      entries.push_back({TreeNameOf(e.path().filename().string()), S_ISDIR(st.st_mode) ? -1 : int64_t(st.st_size),
                         double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9});
    }
    // If the folder cannot be opened the loop does not run and ec is set, so the listing fails
    // instead of appearing empty.
    if (ec) return false;
  }
  if (Request.Cancelled || folder->Discarded) return false;
  TDrive& drive = Runner.Drive;
  for (const TEntry& e : entries) {
    // Names already known on the server side or created locally are skipped, so a relisting only
    // adds entries; vanished ones are not removed here.
    if (folder->HasServerChild(e.Name) || folder->FindLocalChild(e.Name)) continue;
    // The Unix time becomes a local date-time shifted by the drive's ServerOffset.
    TDateTime time = Platform::UnixToLocalDateTime(e.Time) + drive.ServerOffset();
    if (e.Size < 0) {
      TFolder* child = TFolder::Create(&drive, folder, folder, e.Name, e.Name, time, time, time, 0);
      // Read-only passes down from the parent; at the root, the folder named kSharesFolderName
      // starts read-only, so its subtree inherits it on later listings.
      child->ReadOnly = folder->ReadOnly || (folder == drive.Root && e.Name == kSharesFolderName);
    } else {
      TFile::CreateFromServer(&drive, e.Size, time, time, time, e.Name, folder);
    }
  }
  folder->SetListed(true);
  return true;
}

// ---- writer ----

bool TLocalWriterThread::Upload(TWriterWriteRequest& Request) {
  const std::string path = ServerPath(Request.Node.get());
  const std::string transfer = TransferFile;
  {
    TUnlockGuard unlocked(Writer().Drive);
    if (!Server.Pause(ThreadActive)) return false;
    // The hook runs after the latency and before the copy, while the lock is still left.
    if (Server.DuringUpload) Server.DuringUpload();
    std::error_code ec;
    fs::create_directories(fs::path(Server.Root + path).parent_path(), ec);
    // ShouldFail is checked first, so an injected failure leaves the server copy untouched; either
    // failure reports errSendFile.
    if (Server.ShouldFail(path) ||
        !fs::copy_file(transfer, Server.Root + path, fs::copy_options::overwrite_existing, ec)) {
      Request.ErrorCode = Common::errSendFile.Code;
      Request.ErrorText = Common::errSendFile.Text;
      return false;
    }
    // A fresh transfer file for every upload: truncating one whose blocks
    // reached the disk frees them, and on a file system mounted with online
    // discard that waits for the device once per file, so that the writer
    // falls behind a burst of small files.
    ::unlink(transfer.c_str());
  }
  // A request cancelled or discarded during the copy reports failure even though the server file
  // was written.
  return !Request.Cancelled && !Request.Node->Discarded;
}

bool TLocalWriterThread::CreateOnServer(TWriterCreateRequest& Request) {
  TNode* node = Request.Node.get();
  TFolder* parent = node->LocalParent;
  // Creation needs a live parent; without one nothing is sent.
  if (!parent || parent->Discarded) return false;
  const std::string name = node->LocalName;
  const std::string path = ServerPath(parent) + "/" + ServerNameOf(name);
  const bool folder = node->IsFolder();
  {
    TUnlockGuard unlocked(Writer().Drive);
    if (!Server.Pause(ThreadActive)) return false;
    if (Server.ShouldFail(path)) return false;
    std::error_code ec;
    // Folders are created with their missing ancestors and files as empty files; errors here are
    // not reported.
    if (folder)
      fs::create_directories(Server.Root + path, ec);
    else
      Server.Write(path, "");
  }
  if (Request.Cancelled || node->Discarded || parent->Discarded) return false;
  // The node is detached, renamed and attached again, so it rejoins parent carrying the new
  // ServerName.
  node->SetServerParent(nullptr);
  node->ServerName = name;
  node->SetServerParent(parent);
  return true;
}

bool TLocalWriterThread::DeleteOnServer(TWriterDeleteRequest& Request) {
  TNode* node = Request.Node.get();
  // A node never created on the server has nothing to delete, which counts as success.
  if (!node->ServerParent) return true;
  const std::string path = ServerPath(node);
  {
    TUnlockGuard unlocked(Writer().Drive);
    if (!Server.Pause(ThreadActive)) return false;
    if (Server.ShouldFail(path)) return false;
    std::error_code ec;
    // remove_all removes a whole subtree; a path already gone is not an error and other errors are
    // ignored.
    fs::remove_all(Server.Root + path, ec);
  }
  if (Request.Cancelled || node->Discarded) return false;
  // The node is discarded only after the server removal and the relocked checks.
  node->Discard();
  return true;
}

bool TLocalWriterThread::MoveOnServer(TWriterMoveRequest& Request) {
  TNode* node = Request.Node.get();
  TFolder* parent = node->LocalParent;
  // The new folder must be on the server (the root always is).
  if (!parent || !node->ServerParent || (parent != Writer().Drive.Root && !parent->ServerParent)) return false;
  // from uses the node's current server location; to uses its local parent and name, i.e. where it
  // should end up.
  const std::string from = ServerPath(node), name = node->LocalName, to = ServerPath(parent) + "/" + ServerNameOf(name);
  {
    TUnlockGuard unlocked(Writer().Drive);
    if (!Server.Pause(ThreadActive)) return false;
    if (Server.ShouldFail(from)) return false;
    std::error_code ec;
    // Unlike creation, a failed rename fails the request.
    fs::rename(Server.Root + from, Server.Root + to, ec);
    if (ec) return false;
  }
  // Same detach, rename and reattach as after creation, now under the new parent.
  node->SetServerParent(nullptr);
  node->ServerName = name;
  node->SetServerParent(parent);
  return true;
}

namespace {
// stat follows links, so a link to a folder counts as a folder.
bool FolderExists(const std::string& Path) {
  struct stat st;
  return ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

bool TLocalLinkerThread::CheckConnectivity() { return FolderExists(Server.Root); }

bool TLocalDrive::StartOnline() { return FolderExists(Server.Root); }

// ---- drive ----

TLocalDrive::TLocalDrive(const TLocalDriveSettings& settings, TClock& clock)
    : TDrive(clock), Settings(settings), Server(settings.ServerFolder) {
  // Guarantees a trailing slash so file names can be appended, e.g. "/tmp/c" becomes "/tmp/c/".
  if (Settings.CacheFolder.empty() || Settings.CacheFolder.back() != '/') Settings.CacheFolder += '/';
  // Scrambling and unscrambling both apply this table.
  Keys.Fill(Settings.SeedA, Settings.SeedB);
  QuotaTotal = Settings.QuotaTotal;
  // Strategy 0 sets the limit to zero, so the cleaner drops one idle cached file every step while
  // any cache is used.
  CacheLimit = Settings.CacheStrategy == 0 ? 0 : Settings.CacheLimit;
  // Called once the settings above are in place.
  Construct();
}

void TLocalDrive::SaveState(IRecord& Writer) {
  TDrive::SaveState(Writer);
  // Written after the base state and read back in the same order by LoadState; the two must stay
  // in step.
  Writer.WriteInt64(SessionId);
}

void TLocalDrive::LoadState(IRecord& Reader) {
  TDrive::LoadState(Reader);
  SessionId = Reader.ReadInt64();
}

// E.g. MountRoot "/mnt" and letter 'S' give "/mnt/S".
std::string TLocalDrive::MountPoint() { return Settings.MountRoot + "/" + std::string(1, Settings.Letter); }

std::unique_ptr<TReaderThread> TLocalDrive::NewReaderThread(TReader& Reader, int32_t Number) {
  return std::make_unique<TLocalReaderThread>(Reader, Number, Server);
}

std::unique_ptr<TWriterThread> TLocalDrive::NewWriterThread(TWriter& Writer) {
  return std::make_unique<TLocalWriterThread>(Writer, Server);
}

std::unique_ptr<TRunnerThread> TLocalDrive::NewCleanerThread(TSingleRunner& Runner) {
  return std::make_unique<TCleanerThread>(Runner);
}

std::unique_ptr<TRunnerThread> TLocalDrive::NewUpdaterThread(TSingleRunner& Runner) {
  return std::make_unique<TUpdaterThread>(Runner);
}

std::unique_ptr<TRunnerThread> TLocalDrive::NewLinkerThread(TSingleRunner& Runner) {
  // A drive without a linker gets no linker runner.
  if (!Settings.WithLinker) return nullptr;
  return std::make_unique<TLocalLinkerThread>(Runner, Server);
}

bool TLocalDrive::InitializeDrive(TMountThread* Thread, int32_t& ErrorCode, std::string& ErrorText) {
  if (!PrepareCacheDirectory(Settings.CacheFolder, ErrorCode, ErrorText)) return false;
  if (!Settings.LogFolder.empty()) {
    std::error_code ec;
    fs::create_directories(Settings.LogFolder, ec);
    std::string folder = Settings.LogFolder;
    // Ensures the log file name can be appended directly.
    if (folder.back() != '/') folder += '/';
    if (!OpenLog(Common::DriveLogFileName(folder, Settings.Username, Clock().Now()), ErrorCode, ErrorText))
      return false;
  }
  LogSeparator();
  switch (LoadSession()) {
    case TRootSession::lrOtherPassword:
      Log("Invalid session password");
      // Opening fails with this code when the saved session belongs to another password.
      ErrorCode = 0x40001;
      ErrorText = "Invalid session password";
      return false;
    case TRootSession::lrLoaded:
      Log("Session authentification OK");
      break;
    default: {
      Log("Invalid or inexistant session data, ignoring it");
      std::random_device random;
      // Two draws form a 64-bit identifier: the first fills the high 32 bits, the second the low.
      SessionId = (int64_t(random()) << 32) | random();
      break;
    }
  }
  // The base then starts the linker, goes online if the server answers, and starts the runners.
  return TDrive::InitializeDrive(Thread, ErrorCode, ErrorText);
}

void TLocalDrive::ShutdownDrive() {
  // Runners and linker end first, then the session is saved, and the log closes last so those
  // steps can still log.
  TDrive::ShutdownDrive();
  SaveAtShutdown();
  CloseLog();
}

}  // namespace dvdrv
