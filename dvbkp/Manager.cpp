// The engine instance: starting and stopping tasks, the task frame, the error
// lists and statistics, the station enumerations.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "Common/Format.h"
#include "Common/Utils.h"
#include "Platform/Messages.h"
#include "Platform/Text.h"
#include "dvbkp/Backup.h"
#include "dvbkp/Report.h"
#include "dvbkp/Session.h"
#include "dvbkp/StationName.h"
#include "dvbkp/WindowsErrors.h"

namespace dvbkp {

using Common::Format;

// One task run: its thread, the task kind that State reports, and a stop flag held by shared
// pointer so the task's stop_ keeps it alive after the manager drops this object.
class TBackupThread {
 public:
  std::thread Thread;
  std::shared_ptr<std::atomic<bool>> Terminated = std::make_shared<std::atomic<bool>>(false);
  TBackupTask Kind = btIdle;
};

namespace {

std::unique_ptr<TBackupManager>& Instance() {
  // Created on first use by CreateEngine; instanceMutex guards both creation and reads.
  static std::unique_ptr<TBackupManager> instance;
  return instance;
}
std::mutex instanceMutex;

// Names used in the task log line of Prologue; a kind outside the switch gives an empty name.
const char* TaskName(TBackupTask kind) {
  switch (kind) {
    case btRead: return "enumerate backups content";
    case btWrite: return "create new backup";
    case btRestore: return "restore backup";
    case btDelete: return "delete all backups";
    case btMigrate: return "migrate backups";
  }
  return "";
}

void ParseSelection(const char16_t* text, std::set<std::string>& sorted, std::vector<std::string>* ordered) {
  sorted.clear();
  if (ordered) ordered->clear();
  // The same text in the set and in ordered appears once; for example, lines a, b, a give the set
  // {a, b} and ordered a, b.
  for (const std::string& line : Common::SplitLines(Platform::Utf16ToUtf8(Platform::WideFromPointer(text)))) {
    if (sorted.insert(line).second && ordered) ordered->push_back(line);
  }
}

}  // namespace

TBackupManager* Engine() {
  std::lock_guard<std::mutex> lock(instanceMutex);
  return Instance().get();
}

TBackupManager& CreateEngine() {
  std::lock_guard<std::mutex> lock(instanceMutex);
  if (!Instance()) Instance() = std::make_unique<TBackupManager>();
  return *Instance();
}

// --- monitor and lists -------------------------------------------------------------

void TJobMonitor::Reset() {
  // Every counter returns to zero for the next task. An empty CurrentJob also lets BeginIndexJob
  // claim the job text again.
  Phase = 0;
  ScanFinished = false;
  JobCount = 0;
  for (auto* v : {&JobVolume, &DoneVolume, &QuotaTotal, &QuotaUsed, &RepositorySize, &QuotaUsedAtStart,
                  &RepositorySizeAtStart, &BytesUploaded, &BytesDeleted, &VolumeScanned, &VolumeNew,
                  &VolumeModified, &VolumeDeleted})
    *v = 0;
  TransferProgress = 0;
  CurrentJob.clear();
  StartDate = 0;
  for (auto* v : {&SnapshotsBefore, &SnapshotsCreated, &SnapshotsDeleted, &FilesScanned, &FilesNew, &FilesModified,
                  &FilesDeleted})
    *v = 0;
  for (int i = 0; i < 4; ++i) {
    CountByKind[i] = 0;
    VolumeByKind[i] = 0;
  }
}

namespace {
const char* const kTruncatedLine = "\xC2\xBB List too long, truncated at line %d";
}

void TErrorCodeList::Add(int32_t code, const std::string& path) {
  // count_ counts every call, kept or not, so the stored paths are capped while the count stays
  // exact.
  ++count_;
  if (count_ <= kMaxListEntries) {
    groups_[code].insert(path);
  } else if (count_ == kMaxListEntries + 1 && !groups_.empty()) {
    groups_.rbegin()->second.insert(Format(kTruncatedLine, {int32_t(kMaxListEntries)}));
  }
}

void TErrorCodeList::Clear() {
  groups_.clear();
  count_ = 0;
}

void TPathSet::Add(const std::string& path) {
  ++count_;
  // This uses the same cap: entries up to kMaxListEntries are kept, the next call inserts the
  // truncation line instead of its path, and later calls only count.
  if (count_ <= kMaxListEntries)
    items_.insert(path);
  else if (count_ == kMaxListEntries + 1)
    items_.insert(Format(kTruncatedLine, {int32_t(kMaxListEntries)}));
}

void TPathSet::Clear() {
  items_.clear();
  count_ = 0;
}

// --- manager --------------------------------------------------------------------------

void TWakeableClock::SleepMs(int64_t ms) {
  // Only the system clock is made wakeable; any other inner clock sleeps in its own way.
  if (Inner != &SystemClock()) return Inner->SleepMs(ms);
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait ends early once Wake has set awake_. awake_ stays set until Rearm, so every sleep
  // after a Wake returns at once.
  woken_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return awake_; });
}

void TWakeableClock::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is set under the mutex before the notify, so a sleeper checking the predicate
    // cannot miss it.
    awake_ = true;
  }
  woken_.notify_all();
}

void TWakeableClock::Rearm() {
  std::lock_guard<std::mutex> lock(mutex_);
  // StartTask calls this before each task, so a stop of the previous task does not cut the new
  // task's waits short.
  awake_ = false;
}

TBackupManager::TBackupManager() = default;

// Any running task is stopped and joined before the members go away.
TBackupManager::~TBackupManager() { Stop(); }

void TEngineContext::WriteLogLine(const std::string& text) {
  if (!log_.LogOpen()) return;
  // The task log never holds the account's password, whatever carried it here.
  std::string line = text;
  // Only an FTP configuration supplies a password to mask.
  const char* password = hasParams_ && params_.Client.ClientKind == Common::ckFTP ? params_.Client.Password : nullptr;
  if (password && *password) {
    std::string secret = password;
    // Each occurrence becomes eight asterisks, and the search resumes after them; for example,
    // password pw in "x pw y pw" gives "x ******** y ********".
    for (size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 8))
      line.replace(at, secret.size(), "********");
  }
  log_.Log(line);
}

int32_t* TEngineContext::TransferProgress() {
  // The transfer library writes a plain 32-bit counter; it lives in the atomic.
  static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t));
  // The pointer aliases the atomic's storage; the assertion only ensures the two have the same
  // size.
  return reinterpret_cast<int32_t*>(&monitor_.TransferProgress);
}

void TEngineContext::ResetTransferProgress() { monitor_.TransferProgress = 0; }

bool TEngineContext::BeginIndexJob() {
  TEngineLock lock(lock_);
  // Returns false while another job's text is shown. Each true result must be followed by
  // EndIndexJob, or no later index job can begin.
  if (!monitor_.CurrentJob.empty()) return false;
  monitor_.CurrentJob = "Processing index, please wait...";
  return true;
}

void TEngineContext::EndIndexJob() {
  TEngineLock lock(lock_);
  monitor_.CurrentJob.clear();
}

const std::string& TBackupManager::CurrentJobText() {
  THostLock lock(lock_);
  // The text is copied under the host lock, so the host reads a stable string while the task
  // changes CurrentJob. The reference stays valid until the next call.
  currentJobCopy_ = monitor_.CurrentJob;
  return currentJobCopy_;
}

void TEngineContext::Report(const std::string& path, TStatKind kind, int32_t code, bool success, int64_t size) {
  TEngineLock lock(lock_);
  ReportLocked(path, kind, code, success, size);
}

void TEngineContext::ReportLocked(const std::string& path, TStatKind kind, int32_t code, bool success,
                                  int64_t size) {
  // The caller holds the engine lock. A success adds to its kind's count and volume, and its path
  // is listed for every kind but scanned. A failure goes to that kind's error list and leaves the
  // count and volume unchanged.
  if (success) {
    monitor_.CountByKind[kind] += 1;
    monitor_.VolumeByKind[kind] += size;
    if (kind != skScanned) kindPaths_[kind].Add(path);
  } else {
    kindErrors_[kind].Add(code, path);
  }
}

void TEngineContext::AddFileError(int32_t code, const std::string& path) {
  TEngineLock lock(lock_);
  fileErrors_.Add(code, path);
}

void TEngineContext::AddFolderError(int32_t code, const std::string& path) {
  TEngineLock lock(lock_);
  folderErrors_.Add(code, path);
}

void TEngineContext::Skipped(const std::string& path, unsigned mode) {
  const char* kind = S_ISLNK(mode) ? "symbolic link" : S_ISFIFO(mode) ? "pipe" : S_ISSOCK(mode) ? "socket"
                   : (S_ISCHR(mode) || S_ISBLK(mode)) ? "device" : "special file";
  // The log line is written before the engine lock is taken; a mode matching none of the tests
  // above is called a special file.
  LogFmt("Skipping %s (%s): only regular files, symbolic links and folders are saved", {path, kind});
  TEngineLock lock(lock_);
  skipped_.Add(path);
}

const std::string& TBackupManager::SkippedText(int32_t& count) {
  THostLock lock(lock_);
  // count is the true total, which can exceed the listed lines once the list is truncated; each
  // line ends in CRLF.
  count = int32_t(skipped_.Count());
  skippedText_.clear();
  for (const std::string& p : skipped_.Items()) skippedText_ += p + "\r\n";
  return skippedText_;
}

int32_t TBackupManager::ErrorCount() {
  THostLock lock(lock_);
  return int32_t(fileErrors_.Groups() + folderErrors_.Groups());
}

const std::string& TBackupManager::ErrorReport(const std::string& fileHeader, const std::string& folderHeader,
                                               const std::string& groupFormat) {
  THostLock lock(lock_);
  std::string out;
  auto groups = [&](const TErrorCodeList& list) {
    for (const auto& [code, paths] : list.Items()) {
      // Each group starts with groupFormat filled with the code's message and the code, followed
      // by its paths. A blank line separates the file section from the folder section.
      out += Format(groupFormat, {WindowsErrorMessage(code), code}) + "\r\n";
      for (const std::string& p : paths) out += p + "\r\n";
    }
  };
  if (fileErrors_.Groups()) {
    out += fileHeader + "\r\n";
    groups(fileErrors_);
    out += "\r\n";
  }
  if (folderErrors_.Groups()) {
    out += folderHeader + "\r\n";
    groups(folderErrors_);
  }
  // The text is kept in a member so the returned reference outlives the call.
  errorsText_ = out;
  return errorsText_;
}

// --- starting and stopping -------------------------------------------------------------

void TBackupManager::StartTask(TBackupTask kind, const Common::TBackupEngineConfiguration* params) {
  THostLock lock(lock_);
  if (TaskRunning()) return;  // a task runs: nothing is copied or started
  if (params) {
    params_ = *params;
    Common::CopyBackupConfiguration(params_, strings_);
    hasParams_ = true;
    // The enabled lists also keep their order; the disabled lists need only membership.
    ParseSelection(params_.Selection[Common::stEnabledFolders], selection_.EnabledFolders,
                   &selection_.EnabledFoldersInOrder);
    ParseSelection(params_.Selection[Common::stEnabledFiles], selection_.EnabledFiles,
                   &selection_.EnabledFilesInOrder);
    ParseSelection(params_.Selection[Common::stDisabledFolders], selection_.DisabledFolders, nullptr);
    ParseSelection(params_.Selection[Common::stDisabledFiles], selection_.DisabledFiles, nullptr);
  }
  errorCode_ = 0;
  errorText_.clear();
  monitor_.Reset();
  monitor_.StartDate = Platform::Now();
  fileErrors_.Clear();
  folderErrors_.Clear();
  skipped_.Clear();
  lastKind_ = kind;
  // The state above is reset even when no thread starts. An out-of-range kind, or a start before
  // any configuration was ever given, leaves the engine idle with cleared statistics.
  if (kind < btRead || kind > btMigrate || !hasParams_) return;
  auto thread = std::make_shared<TBackupThread>();
  thread->Kind = kind;
  wakeable_.Rearm();
  // taskMutex_ is held until thread->Thread is assigned, so the cleanup at the end of RunTask
  // never detaches an unassigned thread object.
  std::lock_guard<std::mutex> slot(taskMutex_);
  thread_ = thread;
  thread->Thread = std::thread([this, thread, kind] { RunTask(thread, kind); });
}

void TBackupManager::Restart(const Common::TBackupEngineConfiguration& params) {
  TBackupTask kind;
  {
    THostLock lock(lock_);
    kind = lastKind_;
  }
  StartTask(kind, &params);  // nothing while a task runs
}

void TBackupManager::Stop() {
  std::shared_ptr<TBackupThread> thread;
  {
    // Not the engine lock: the task may hold it, and the stop must reach the
    // task whatever it is doing.
    std::lock_guard<std::mutex> slot(taskMutex_);
    if (!thread_) return;
    thread = thread_;
    *thread->Terminated = true;
    wakeable_.Wake();                    // a retry wait ends
    if (client_) client_->Disconnect();  // a blocked transfer returns
    lanesStop_ = true;
    for (TLane& lane : lanes_) lane.Client->Disconnect();
    if (pool_) pool_->Wake();
    // Clearing thread_ tells RunTask that Stop joins it, so RunTask does not detach.
    thread_.reset();
  }
  // The join happens outside taskMutex_, because RunTask takes that mutex at its end and the two
  // would wait on each other.
  if (thread->Thread.joinable()) thread->Thread.join();
}

TBackupTask TBackupManager::State() {
  std::lock_guard<std::mutex> slot(taskMutex_);
  return thread_ ? thread_->Kind : btIdle;
}

bool TBackupManager::TaskRunning() {
  std::lock_guard<std::mutex> slot(taskMutex_);
  return thread_ != nullptr;
}

// This is false when no task has set stop_.
bool TEngineContext::StopRequested() const { return stop_ && stop_->load(); }

void TEngineContext::CheckLockFree(const std::string& what) {
  // The check counts and logs instead of throwing, and it does nothing when the calling thread
  // does not hold the engine lock.
  if (!lock_.HeldHere()) return;
  actionsUnderLock_ += 1;
  LogFmt("Internal error: %s started under the engine lock", {what});
}

void TEngineContext::CheckStop() {
  if (StopRequested()) throw EBackupError(kCanceledByUserCode, kCanceledByUserText);
}

void TBackupManager::Clear() {
  THostLock lock(lock_);
  // A running task reads the model without the lock between its changes: it is
  // never freed under it.
  if (TaskRunning()) return;
  // Files that a stopped task left queued are reported as aborted, in the file errors and in their
  // kind's statistics, before the queue is dropped.
  for (const TPendingFile& file : stoppedQueue_) {
    fileErrors_.Add(kErrorProcessAborted, file.Path);
    ReportLocked(file.Path, file.Modified ? skModified : skNew, kErrorProcessAborted, false, file.Size);
  }
  stoppedQueue_.clear();
  model_.Clear();
  // ModelOwner always contains separators, so an empty owner never matches, and the next task
  // starts from a cleared model.
  modelOwner_.clear();
  errorCode_ = 0;
  errorText_.clear();
}

void TBackupManager::RunTask(std::shared_ptr<TBackupThread> thread, TBackupTask kind) {
  setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 19);  // lowest priority, this thread only
  void* window;
  {
    TEngineLock lock(lock_);
    // stop_ points at this thread's flag for the whole task, and the shared pointer keeps the flag
    // alive after Stop drops thread_.
    stop_ = thread->Terminated;
    window = params_.NotifyWindow;
  }
  // The window is read under the lock, and the message is posted outside it.
  if (window) Platform::PostMessage(window, BKM_TASKSTARTED, uintptr_t(kind), 0);
  // Whatever escapes a task (its frame catches what its body raises) becomes
  // the last error too: the thread never ends silently.
  Caught([&] {
    // Read and delete tasks run their own frames. Write, restore and migrate each run a task
    // object inside Framed, and the migration task is also handed over so Prologue can use it.
    switch (kind) {
      case btRead: ReadTask(); break;
      case btDelete: DeleteTask(); break;
      case btWrite: {
        TWriteTask task(*this);
        Framed(kind, [&] { task.Run(); });
        break;
      }
      case btRestore: {
        TRestoreTask task(*this);
        Framed(kind, [&] { task.Run(); });
        break;
      }
      case btMigrate: {
        TMigrateTask task(*this);
        Framed(kind, [&] { task.Run(); }, &task);
        break;
      }
      default:
        throw EBackupError(-1, "This task is not available in this version of the engine");
    }
  });
  {
    std::lock_guard<std::mutex> slot(taskMutex_);
    // If Stop has already taken thread_, Stop joins. Otherwise the thread ended on its own and
    // detaches, and the slot is free for a new task.
    if (thread_ == thread) {
      thread_.reset();
      thread->Thread.detach();  // ended by itself: nobody joins it
    }
  }
  if (window) Platform::PostMessage(window, BKM_TASKFINISHED, uintptr_t(kind), 0);
}

// --- the task frame ----------------------------------------------------------------------

void TBackupManager::Prologue(TBackupTask kind, TMigrateTask* migration) {
  {
    // The per-kind lists are cleared under the engine lock, because ReportLocked writes them under
    // it.
    TEngineLock lock(lock_);
    for (int i = 0; i < 4; ++i) {
      kindPaths_[i].Clear();
      kindErrors_[i].Clear();
    }
  }
  logCreated_ = false;
  // A log is opened when connection logs are kept, or for a write task whose report uses the log.
  // Epilogue deletes it afterwards unless logs are kept.
  if (params_.SaveConnectionLogs || (params_.SendReport && kind == btWrite)) {
    logName_ = Common::BackupLogFileName(params_.LogFolder, params_.Client.AccountName, Platform::Now());
    int32_t code = 0;
    std::string message;
    if (!log_.Open(logName_, code, message)) throw EBackupError(code, message);
    logCreated_ = true;
    // The settings text passes through WriteLogLine, so an FTP password in it is masked.
    WriteLogLine(params_.SettingsText);
  }
  actionsUnderLock_ = 0;
  Log("Thread started");
  LogFmt("Task: %s", {TaskName(kind)});
  Log("Initializing connection client...");
  auto client = std::make_unique<TClient>(params_.Client.ClientKind);  // raises for an unknown kind
  TClient::TError e;
  if (!client->Initialize(e) || !client->SetConfiguration(params_.Client, e)) {
    LogFmt("Client initialization failed. Error Code: %.8x. Error details: \"%s\"", {e.Code, e.Text});
    throw EBackupError(e.Code, e.Text);
  }
  Log("Client initialization successfull");
  {
    // client_ is set under taskMutex_ because Stop, Speed and AssignBandwidthLimits read it from
    // the host's thread.
    std::lock_guard<std::mutex> slot(taskMutex_);
    client_ = std::move(client);
  }
  Log("Connecting to server...");
  if (!client_->Connect(e)) {
    Log("Unable to connect to server");
    Log(e.Text);
    throw EBackupError(e.Code, e.Text);
  }
  Log("Connected");

  // Old-layout backups of this station still on the account: no task but migration.
  std::string station = params_.Station ? params_.Station : "";
  bool oldData = false;
  // A migration looks for old snapshots itself; any other task refuses to run while old-layout
  // data of this station exists.
  if (migration) {
    migration->FindOldSnapshots();
  } else {
    // With a station name, only its old-layout folder is checked. Without one, any snapshot folder
    // at the old root that holds a Session file counts.
    if (!station.empty()) {
      if (!client_->DirectoryExists(OldLayoutRoot(station), oldData, e))
        throw EBackupError(e.Code, e.Text);
    } else {
      bool exists = false;
      if (!client_->DirectoryExists(kOldBackupRoot, exists, e)) throw EBackupError(e.Code, e.Text);
      std::vector<std::pair<std::string, bool>> entries;
      if (exists && !client_->List(kOldBackupRoot, entries, e)) throw EBackupError(e.Code, e.Text);
      for (auto& [name, isDirectory] : entries) {
        if (!isDirectory || !IsOldSnapshotName(name)) continue;
        bool session = false;
        if (!client_->FileExists(std::string(kOldBackupRoot) + "/" + name + "/Session", session, e))
          throw EBackupError(e.Code, e.Text);
        oldData = oldData || session;
      }
    }
    if (oldData) {
      Log("Account maintenance is in progress, operation canceled");
      Log("Please try again later");
      throw EBackupError(0x60105, "Account maintenance is in progress, please try again later");
    }
  }

  stationFolder_ = std::string(kBackupRoot) + "/" + StationFolderName(station);
  executor_ = std::make_unique<TServerStorage>(*client_, stationFolder_, this);
  storage_ = std::make_unique<TStorageRunner>(
      *executor_, *this, *clock_, *stop_,
      TRetrySettings{params_.MaxNetworkErrors, params_.DelayAfterNetworkError}, this);
  // The init capture copies inspect_ as it is now, so a later change of inspect_ does not reach
  // this runner.
  storage_->Inspect = [this, inspect = inspect_](const TStorageAction& a) {
    // The engine lock is never held across a storage action: one that starts
    // under it is a fault, counted and logged.
    if (lock_.HeldHere()) {
      actionsUnderLock_ += 1;
      LogFmt("Internal error: storage action %d on \"%s\" started under the engine lock",
             {int32_t(a.Kind), executor_->PathOf(a.Folder, a.Name)});
    }
    if (inspect) {
      // Lanes run actions at once: the inspector sees them one at a time.
      std::lock_guard<std::mutex> one(inspectMutex_);
      inspect(a);
    }
  };
  // The index store writes through this runner, so every index write gets the inspector check and
  // the retry settings.
  index_ = std::make_unique<TIndexStore>(model_, *storage_, *this);
  index_->ModelLock = &lock_;  // the store writes without it and changes the model under it

  // The loaded model belongs to one account, kind and station.
  std::string owner = ModelOwner();
  {
    TEngineLock lock(lock_);
    // A model loaded for another account, client kind, station or, for local clients, working
    // folder is dropped.
    if (owner != modelOwner_) {
      model_.Clear();
      modelOwner_ = owner;
    }
  }

  // Only write and migrate tasks create folders. In a migration, an existing station folder goes
  // to PrepareTarget instead of being used as it is.
  if (kind == btWrite || kind == btMigrate) {
    Log("Changing to remote backup root directory...");
    bool exists = false;
    if (!client_->DirectoryExists(kBackupRoot, exists, e)) throw EBackupError(e.Code, e.Text);
    if (exists) {
      Log("Directory successfully changed");
    } else {
      Log("Failed to change remote directory, trying to create it instead...");
      if (!client_->CreateDirectory(kBackupRoot, e)) {
        LogFmt("Failed to create remote backup root directory. Error Code: %.8x. Error details: \"%s\"",
               {e.Code, e.Text});
        throw EBackupError(e.Code, e.Text);
      }
      Log("Directory successfully created");
    }
    Log("Changing to remote station backup directory...");
    if (!client_->DirectoryExists(stationFolder_, exists, e)) throw EBackupError(e.Code, e.Text);
    if (exists && migration) {
      migration->PrepareTarget();
    } else if (exists) {
      Log("Directory successfully changed");
    } else {
      Log("Change remote directory failed, trying to create it instead...");
      if (!client_->CreateDirectory(stationFolder_, e)) {
        LogFmt("Failed to create remote station backup directory. Error Code: %.8x. Error details: \"%s\"",
               {e.Code, e.Text});
        throw EBackupError(e.Code, e.Text);
      }
      Log("Directory successfully created");
    }
  }
}

void TBackupManager::Epilogue(TBackupTask kind) {
  // A stop overrides whatever error the task ended with.
  if (StopRequested()) SetLastError(kCanceledByUserCode, kCanceledByUserText);
  if (kind == btWrite) {
    int32_t count = 0;
    std::string paths = SkippedText(count);
    if (count > 0) {
      LogFmt("%d item(s) skipped, neither regular files, symbolic links nor folders (not saved, not errors):", {count});
      for (const std::string& line : Common::SplitLines(paths)) Log("  " + line);
    }
  }
  int32_t code;
  std::string text;
  {
    TEngineLock lock(lock_);
    code = errorCode_;
    text = errorText_;
  }
  Log("Task terminated");
  LogFmt("Error code: %d", {code});
  if (code != 0) LogFmt("Error details: %s", {text});
  // Teardown runs in order: the index store and lanes first, then the runner, then the executor
  // that wraps the client, and the client last.
  index_.reset();
  CloseLanes();
  storage_.reset();
  executor_.reset();
  std::unique_ptr<TClient> client;
  {
    // Cleared under the task slot's mutex, closed after: the host's thread never
    // reaches a closed handle.
    std::lock_guard<std::mutex> slot(taskMutex_);
    client = std::move(client_);
  }
  client.reset();
  log_.Close();
  // The report is sent after the log is closed, so the log file it names is complete; the file is
  // then removed if only the report needed it.
  if (params_.SendReport && kind == btWrite) SendTaskReport();
  if (logCreated_ && !params_.SaveConnectionLogs) std::remove(logName_.c_str());
}

void TBackupManager::SendTaskReport() {
  TReportInput in;
  {
    // Everything is copied under the lock, and building and sending the report happen after the
    // lock is released.
    TEngineLock lock(lock_);
    if (errorCode_ == kCanceledByUserCode) return;  // a cancelled task reports nothing
    const TJobMonitor& m = monitor_;
    in.Phase = uint8_t(m.Phase.load());
    in.QuotaTotal = m.QuotaTotal;
    in.QuotaUsed = m.QuotaUsed;
    in.RepositorySize = m.RepositorySize;
    in.QuotaUsedAtStart = m.QuotaUsedAtStart;
    in.RepositorySizeAtStart = m.RepositorySizeAtStart;
    in.SnapshotsBefore = m.SnapshotsBefore;
    in.SnapshotsCreated = m.SnapshotsCreated;
    in.SnapshotsDeleted = m.SnapshotsDeleted;
    in.BytesUploaded = m.BytesUploaded;
    in.BytesDeleted = m.BytesDeleted;
    in.FilesScanned = m.FilesScanned;
    in.FilesNew = m.FilesNew;
    in.FilesModified = m.FilesModified;
    in.FilesDeleted = m.FilesDeleted;
    in.VolumeScanned = m.VolumeScanned;
    in.VolumeNew = m.VolumeNew;
    in.VolumeModified = m.VolumeModified;
    in.VolumeDeleted = m.VolumeDeleted;
    for (int i = 0; i < kStatisticsKinds; ++i) {
      in.CountByKind[size_t(i)] = m.CountByKind[i];
      in.VolumeByKind[size_t(i)] = m.VolumeByKind[i];
      in.ErrorsByKind[size_t(i)] = kindErrors_[i].Items();
      in.PathsByKind[size_t(i)] = kindPaths_[i].Items();
    }
    in.StartDate = m.StartDate;
    in.EndDate = Platform::Now();
    in.ErrorCode = errorCode_;
    in.ErrorText = errorText_;
    in.ClientKind = params_.Client.ClientKind;
    in.AccountName = params_.Client.AccountName;
    // The password goes into the report input only for FTP, matching the masking in WriteLogLine.
    if (params_.Client.ClientKind == Common::ckFTP) in.Password = params_.Client.Password;
    in.Station = params_.Station;
    in.UploadLimit = params_.Client.UploadLimit;
    in.FolderErrors = folderErrors_.Items();
  }
  std::string text = BuildReportText(in);
  // The host gets its own copy: the task never waits for it.
  if (params_.NotifyWindow) Platform::PostMessage(params_.NotifyWindow, BKM_REPORT, 0, 0, text);
  SendReportAsync(PrepareReportPost(text, in.ClientKind, in.AccountName, logCreated_ ? logName_ : std::string(),
                                    in.Password));
}

void TBackupManager::HostCallFailed(const std::string& text) {
  THostLock lock(lock_);
  // The host's failure is recorded as error -1 with its text, replacing any earlier error.
  errorCode_ = -1;
  errorText_ = text;
}

void TBackupManager::SetLastError(int32_t code, const std::string& text) {
  TEngineLock lock(lock_);
  errorCode_ = code;
  errorText_ = text;
}

void TEngineContext::ReadQuota() {
  Log("Getting account information...");
  int64_t used = 0, total = 0;
  TClient::TError e;
  if (!client_->Meta(used, total, e)) {
    LogFmt("Failed to get account information. Error Code: %.8x. Error details: \"%s\"", {e.Code, e.Text});
    throw EBackupError(e.Code, e.Text);
  }
  LogFmt("Used quota space: %d Bytes", {used});
  LogFmt("Total quota space: %d Bytes", {total});
  // These values are stored without the engine lock.
  monitor_.QuotaUsed = used;
  monitor_.QuotaTotal = total;
}

std::string TBackupManager::ModelOwner() const {
  char cwd[4096] = "";
  // The working folder counts only for local clients; if getcwd fails, the field is empty.
  if (params_.Client.ClientKind == Common::ckLocal && !getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  // For example, account a, kind 2, station s and no working folder give "a|2|s|".
  return Format("%s|%d|%s|%s", {params_.Client.AccountName, params_.Client.ClientKind,
                                params_.Station ? params_.Station : "", cwd});
}

void TBackupManager::ReadTask() {
  {
    // Loaded for this very account and station: nothing to read.
    TEngineLock lock(lock_);
    // A corrupted model, or one loaded for another owner, is read again.
    if (model_.Loaded() && !model_.Corrupted() && modelOwner_ == ModelOwner()) return;
  }
  Framed(btRead, [&] {
    ReadQuota();
    LoadModel();
    monitor_.RepositorySize = model_.Size;
  });
}

void TEngineContext::LoadModel() {
  {
    TEngineLock lock(lock_);
    if (model_.Loaded()) return;
  }
  // Only the task thread loads or changes the model while a task runs: what
  // it reads here stays true until it swaps the fresh model in.
  TRepository fresh;
  // The load goes into a separate model without the lock, so the host can still read the old model
  // during the slow read. A failed load leaves model_ as it was.
  TIndexStore(fresh, *storage_, *this).LoadMainIndex(false);
  TEngineLock lock(lock_);
  std::swap(model_, fresh);  // the old (unloaded) model goes after the lock
}

void TBackupManager::DeleteTask() {
  Framed(btDelete, [&] {
    Log("Deleting backup folder for specified station...");
    // The whole station folder is deleted first; the model is cleared only after that succeeds.
    storage_->DeleteFolder("", true);
    TEngineLock lock(lock_);
    model_.Clear();
  });
}

int32_t TBackupManager::Speed() {
  std::lock_guard<std::mutex> slot(taskMutex_);
  // The speed is the sum of the main client and every lane, capped to fit int32_t.
  int64_t speed = client_ ? client_->GetSpeed() : 0;
  for (TLane& lane : lanes_) speed += lane.Client->GetSpeed();
  return int32_t(std::min<int64_t>(speed, INT32_MAX));
}

void TBackupManager::AssignBandwidthLimits(int32_t upload, int32_t download) {
  {
    std::lock_guard<std::mutex> slot(taskMutex_);
    // The call is ignored when no task runs or before its client exists. The kept values also
    // apply to lanes opened later.
    if (!thread_ || !client_) return;
    client_->AssignBandwidthLimits(upload, download);
    uploadLimit_ = upload;
    downloadLimit_ = download;
  }
  // ApplyLaneLimits is called after taskMutex_ is released, because it takes that mutex itself.
  ApplyLaneLimits();
}

void TBackupManager::SetConnections(int32_t count) {
  // The count takes effect at the next OpenLanes.
  connections_ = std::clamp(count, int32_t(1), kMaxConnections);
}

void TBackupManager::ApplyLaneLimits() {
  // The limits hold for the sum of the lanes: each gets its share.
  std::lock_guard<std::mutex> slot(taskMutex_);
  if (lanes_.empty()) return;
  auto share = [&](int32_t limit) {
    // A positive limit is split evenly with at least 1 per lane, and zero or negative passes
    // unchanged; for example, 1000 over 3 lanes gives 333 each, and 2 over 4 lanes gives 1 each.
    return limit > 0 ? std::max<int32_t>(1, limit / int32_t(lanes_.size())) : limit;
  };
  // A limit set during the task (zero or more) wins over the configured one.
  int32_t up = share(uploadLimit_ >= 0 ? uploadLimit_ : params_.Client.UploadLimit);
  int32_t down = share(downloadLimit_ >= 0 ? downloadLimit_ : params_.Client.DownloadLimit);
  for (TLane& lane : lanes_) lane.Client->AssignBandwidthLimits(up, down);
}

void TBackupManager::OpenLanes() {
  const int32_t count = connections_;
  const int32_t kind = params_.Client.ClientKind;
  // An export client writes one archive: its writes stay on one connection.
  if (count <= 1 || (kind != Common::ckFTP && kind != Common::ckLocal)) return;
  // The lanes get their own stop flag, starting from the task's, so CloseLanes can stop them
  // without stopping the task.
  lanesStop_ = stop_->load();
  std::vector<TLane> lanes(static_cast<size_t>(count));
  std::vector<TStorageRunner*> runners;
  for (TLane& lane : lanes) {
    lane.Client = std::make_unique<TClient>(kind);
    TClient::TError e;
    if (!lane.Client->Initialize(e) || !lane.Client->SetConfiguration(params_.Client, e)) {
      LogFmt("Client initialization failed. Error Code: %.8x. Error details: \"%s\"", {e.Code, e.Text});
      throw EBackupError(e.Code, e.Text);
    }
    lane.Executor = std::make_unique<TServerStorage>(*lane.Client, stationFolder_, this);
    lane.Runner = std::make_unique<TStorageRunner>(
        *lane.Executor, *this, *clock_, lanesStop_,
        TRetrySettings{params_.MaxNetworkErrors, params_.DelayAfterNetworkError});
    // The lanes share the main runner's inspector, which serializes its calls.
    lane.Runner->Inspect = storage_->Inspect;
    runners.push_back(lane.Runner.get());
  }
  {
    std::lock_guard<std::mutex> slot(taskMutex_);
    lanes_ = std::move(lanes);
  }
  ApplyLaneLimits();
  // Each lane has a few pieces of 1 MiB queued at most.
  auto pool = std::make_unique<TTransferPool>(runners, lanesStop_, size_t(count) * 4 * 1048576);
  {
    std::lock_guard<std::mutex> slot(taskMutex_);
    pool_ = std::move(pool);
  }
  // From here on, Commit and LoadHive use the pool.
  index_->Pool = pool_.get();
  LogFmt("Transfers run over %d connections at once", {count});
}

void TBackupManager::CloseLanes() {
  // The store stops using the pool before the pool is destroyed.
  if (index_) index_->Pool = nullptr;
  std::unique_ptr<TTransferPool> pool;
  std::vector<TLane> lanes;
  {
    std::lock_guard<std::mutex> slot(taskMutex_);
    if (pool_) {
      // Whatever a lane still runs (only after a failure) ends now, its
      // retry wait too.
      lanesStop_ = true;
      wakeable_.Wake();
      pool_->Wake();
    }
    pool = std::move(pool_);
    lanes = std::move(lanes_);
    lanes_.clear();
  }
  pool.reset();  // joins the lanes' threads: each ends the action it runs
  lanes.clear();
}

Platform::TStatus TBackupManager::EnumerateStations(const Common::TBackupEngineConfiguration& params, bool old,
                                                    std::string& names) {
  // The enumeration touches no model: it has a client of its own and talks to
  // the server for as long as the server takes, so it keeps the engine lock free
  // and only keeps two enumerations from running at once.
  std::lock_guard<std::mutex> lock(enumerationMutex_);
  names.clear();
  // The configuration is copied with string storage of its own, separate from the task's.
  Common::TBackupEngineConfiguration copy = params;
  Common::TBackupConfigurationStringStorage strings;
  Common::CopyBackupConfiguration(copy, strings);
  std::unique_ptr<TClient> client;
  try {
    client = std::make_unique<TClient>(copy.Client.ClientKind);
  } catch (const std::exception& ex) {
    // The constructor throws for an unknown client kind, and the error is returned as a status.
    return {-1, ex.what()};
  }
  TClient::TError e;
  bool exists = false;
  std::vector<std::pair<std::string, bool>> entries;
  const char* root = old ? kOldBackupRoot : kBackupRoot;
  bool ok = client->Initialize(e) && client->SetConfiguration(copy.Client, e) && client->Connect(e) &&
            client->DirectoryExists(root, exists, e) && (!exists || client->List(root, entries, e));
  if (!ok) return e;
  std::vector<std::string> lines;
  bool unnamed = false;
  for (auto& [name, isDirectory] : entries) {
    if (!isDirectory) continue;
    std::string station;
    // New-layout names must decode to be listed. In the old layout, dot-prefixed folders are named
    // stations, and bare snapshot folders mean backups without a station name, listed once at the
    // end.
    if (!old) {
      if (DecodeStationFolderName(name, station)) lines.push_back(station);
    } else if (!name.empty() && name[0] == '.') {
      if (DecodeOldStationFolderName(name, station)) lines.push_back(station);
    } else if (IsOldSnapshotName(name)) {
      unnamed = true;
    }
  }
  if (unnamed) lines.push_back(". (no name)");
  // The names are joined with CRLF, with no separator after the last one.
  for (size_t i = 0; i < lines.size(); ++i) names += (i ? "\r\n" : "") + lines[i];
  return Platform::TStatus::Success();
}

// Without a configuration, these defaults apply.
int32_t TEngineContext::MaxBackups() const { return hasParams_ ? params_.MaxBackups : 3; }
int32_t TEngineContext::MaxBackupAge() const { return hasParams_ ? params_.MaxBackupAge : 0; }
uint32_t TEngineContext::IgnoredAttributes() const { return hasParams_ ? uint32_t(params_.IgnoredAttributes) : 0; }
int64_t TEngineContext::IgnoreSize() const { return hasParams_ ? params_.IgnoreSize : 0; }
int32_t TEngineContext::MaxDiskErrors() const { return hasParams_ ? params_.MaxDiskErrors : 3; }
int32_t TEngineContext::DelayAfterDiskError() const { return hasParams_ ? params_.DelayAfterDiskError : 300000; }

}  // namespace dvbkp
