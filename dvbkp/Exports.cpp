// The BK_ exports of the backup engine: thin calls into the process's engine.
// No exception leaves an export.
#include "dvbkp/dvbkp.h"

#include "Platform/Text.h"
#include "dvbkp/Backup.h"

using namespace dvbkp;

namespace {

// Runs f and returns its result; on any exception the engine, when one exists, takes its text as
// the last error and the export gets fallback instead, so no exception leaves it.
template <class F, class R>
R Guard(F&& f, R fallback) {
  try {
    return f();
  } catch (...) {
    // The host learns what failed through the last error.
    if (TBackupManager* e = Engine()) e->HostCallFailed(CurrentExceptionText());
    return fallback;
  }
}

// A folder is told from a file by its dynamic type; any node that is not a folder is handled as a
// file.
TNode* AsNode(TBackupNode n) { return static_cast<TNode*>(n); }
bool IsFolder(TNode* n) { return dynamic_cast<TFolder*>(n) != nullptr; }

// Pointers handed to the host point into these buffers and stay valid only until the next call
// that refills the same buffer.
std::u16string nodeName;  // result buffer of BK_GetNodeName (the host holds BK_Lock)
std::string enumerated, enumerationError;

// Creates the engine when there is none yet; a failure to start the task becomes the last error.
void Start(TBackupTask kind, const Common::TBackupEngineConfiguration& params) {
  Guard(
      [&] {
        CreateEngine().StartTask(kind, &params);
        return 0;
      },
      0);
}

}  // namespace

int32_t BK_GetErrorCode() {
  TBackupManager* e = Engine();
  if (!e) return 0;
  // THostLock lets a host that already holds BK_Lock call this without taking the engine lock a
  // second time.
  THostLock lock(e->Lock());
  return e->ErrorCode();
}

const char* BK_GetErrorText() {
  // The host's own copy: a running task may replace the engine's text at any
  // time, this one stays as it is until the same thread asks again.
  static thread_local std::string copy;
  TBackupManager* e = Engine();
  if (!e) return "";
  THostLock lock(e->Lock());
  copy = e->ErrorText();
  return copy.c_str();
}

int32_t BK_GetState() {
  TBackupManager* e = Engine();
  return e ? e->State() : btIdle;
}

int32_t BK_IsReady() {
  TBackupManager* e = Engine();
  if (!e) return 0;
  THostLock lock(e->Lock());
  return e->Model().Loaded() ? 1 : 0;
}

void BK_Clear() {
  if (TBackupManager* e = Engine()) e->Clear();
}

// The second argument is not used.
void BK_Read(Common::TBackupEngineConfiguration Params, int32_t) { Start(btRead, Params); }
void BK_Write(Common::TBackupEngineConfiguration Params) { Start(btWrite, Params); }
void BK_Delete(Common::TBackupEngineConfiguration Params) { Start(btDelete, Params); }
void BK_Migrate(Common::TBackupEngineConfiguration Params) { Start(btMigrate, Params); }

void BK_Restore(Common::TBackupEngineConfiguration Params, TRestoreFolderFilter FolderFilter,
                TRestoreFileFilter FileFilter, const char16_t* Destination) {
  Guard(
      [&] {
        TBackupManager& e = CreateEngine();
        // Filters and destination are set only while the engine is idle; the start below runs in
        // either case, under its own Guard.
        if (e.State() == btIdle) e.SetRestore(FolderFilter, FileFilter, Platform::WideFromPointer(Destination));
        return 0;
      },
      0);
  Start(btRestore, Params);
}

void BK_Stop() {
  if (TBackupManager* e = Engine()) e->Stop();
}

void BK_Restart(Common::TBackupEngineConfiguration Params) {
  // Unlike the task starts, a restart creates no engine: without one it does nothing.
  TBackupManager* e = Engine();
  if (!e) return;
  Guard(
      [&] {
        e->Restart(Params);
        return 0;
      },
      0);
}

int32_t BK_GetBackupCount() {
  TBackupManager* e = Engine();
  return e ? int32_t(e->Model().Backups.size()) : 0;
}

// These backup accessors expect an engine and an Index (and Root) within range; nothing is checked
// here.
double BK_GetBackupDate(int32_t Index) { return Engine()->Model().Backups[size_t(Index)]->Date; }
int32_t BK_GetBackupState(int32_t Index) { return Engine()->Model().Backups[size_t(Index)]->State; }
int32_t BK_GetBackupRootCount(int32_t Index) {
  return int32_t(Engine()->Model().Backups[size_t(Index)]->Roots.Count());
}
TBackupNode BK_GetBackupRoot(int32_t Index, int32_t Root) {
  return static_cast<TNode*>(Engine()->Model().Backups[size_t(Index)]->Roots.At(size_t(Root)));
}

// 2 for a folder, 1 for a file.
int32_t BK_GetNodeType(TBackupNode Node) { return IsFolder(AsNode(Node)) ? 2 : 1; }

const char16_t* BK_GetNodeName(TBackupNode Node) {
  nodeName = AsNode(Node)->NameText();
  return nodeName.c_str();
}

int32_t BK_GetNodeState(TBackupNode Node) { return AsNode(Node)->State; }

// Folders have no size or date of their own and report 0.
int64_t BK_GetNodeSize(TBackupNode Node) {
  TNode* n = AsNode(Node);
  return IsFolder(n) ? 0 : static_cast<TFile*>(n)->Size;
}

double BK_GetNodeDate(TBackupNode Node) {
  TNode* n = AsNode(Node);
  return IsFolder(n) ? 0 : static_cast<TFile*>(n)->Date;
}

int32_t BK_GetSubNodeCount(TBackupNode Node) {
  TNode* n = AsNode(Node);
  if (!IsFolder(n)) return 0;
  TFolder* f = static_cast<TFolder*>(n);
  // Subfolders and files counted together, in the order BK_GetSubNode serves them.
  return int32_t(f->Folders.Count() + f->Files.Count());
}

// Node must be a folder. An Index below the folder count picks a subfolder, any other the file at
// Index minus that count: with 3 folders and 2 files, Index 4 gives file 1.
TBackupNode BK_GetSubNode(TBackupNode Node, int32_t Index) {
  TFolder* f = static_cast<TFolder*>(AsNode(Node));
  size_t i = size_t(Index);
  if (i < f->Folders.Count()) return static_cast<TNode*>(f->Folders.At(i));
  return static_cast<TNode*>(f->Files.At(i - f->Folders.Count()));
}

// The host's hold of the engine lock. A host may nest BK_Lock calls (the lock
// was re-entrant for it): the inner ones only count.
namespace {
// Counted per thread, so one thread's nested holds never release another thread's hold.
thread_local int hostHolds = 0;
}

void BK_Lock() NO_THREAD_SAFETY_ANALYSIS {
  TBackupManager* e = Engine();
  if (!e) return;
  // Only the outermost call takes the engine lock: after two BK_Lock calls the first BK_Unlock
  // only counts down and the second releases it.
  if (hostHolds++ == 0) e->Lock().Lock();
}

void BK_Unlock() NO_THREAD_SAFETY_ANALYSIS {
  TBackupManager* e = Engine();
  // An unlock without a matching lock on this thread does nothing, so the count never goes below
  // zero.
  if (!e || hostHolds == 0) return;
  if (--hostHolds == 0) e->Lock().Unlock();
}

int64_t BK_GetUsedSpace() {
  TBackupManager* e = Engine();
  return e ? e->Monitor().RepositorySize.load() : 0;
}

int64_t BK_GetAvailableSpace() {
  TBackupManager* e = Engine();
  return e ? e->Monitor().QuotaTotal.load() : 0;
}

int32_t BK_GetJobCount() {
  TBackupManager* e = Engine();
  return e ? e->Monitor().JobCount.load() : 0;
}

int64_t BK_GetJobVolume() {
  TBackupManager* e = Engine();
  return e ? e->Monitor().JobVolume.load() : 0;
}

const char* BK_GetCurrentJob() {
  TBackupManager* e = Engine();
  return e ? e->CurrentJobText().c_str() : "";
}

int64_t BK_GetCurrentJobProgress() {
  TBackupManager* e = Engine();
  // Finished volume plus the progress of the transfer running now.
  return e ? e->Monitor().DoneVolume.load() + e->Monitor().TransferProgress.load() : 0;
}

int32_t BK_GetSpeed() {
  TBackupManager* e = Engine();
  return e ? e->Speed() : 0;
}

int32_t BK_GetMigrateStorageIndex() {
  TBackupManager* e = Engine();
  return e ? e->MigrateIndex() : 0;
}

int32_t BK_GetMigrateStorageCount() {
  TBackupManager* e = Engine();
  return e ? e->MigrateCount() : 0;
}

void BK_SetConfirmation(TBackupConfirm Confirm) {
  Guard(
      [&] {
        CreateEngine().SetConfirmation(Confirm);
        return 0;
      },
      0);
}

int32_t BK_GetErrorCount() {
  TBackupManager* e = Engine();
  return e ? e->ErrorCount() : 0;
}

// The headers and group format are read as ANSI strings; on failure the host gets an empty text
// and the reason goes to the last error.
const char* BK_GetErrors(const char* FileHeader, const char* FolderHeader, const char* GroupFormat) {
  TBackupManager* e = Engine();
  if (!e) return "";
  return Guard(
      [&] {
        return e->ErrorReport(Platform::AnsiFromPointer(FileHeader), Platform::AnsiFromPointer(FolderHeader),
                              Platform::AnsiFromPointer(GroupFormat))
            .c_str();
      },
      "");
}

namespace {
// old picks the older names list. Names and ErrorText are filled even on failure, from the buffers
// as they stand; ErrorCode is set only when the enumeration ran without an exception. The result
// is 1 only when the status reports success.
uint8_t Enumerate(const Common::TBackupEngineConfiguration& Params, bool old, const char** Names, int32_t* ErrorCode,
                  const char** ErrorText) {
  bool ok = Guard(
      [&] {
        Platform::TStatus status = CreateEngine().EnumerateStations(Params, old, enumerated);
        enumerationError = status.Text;
        if (ErrorCode) *ErrorCode = status.Code;
        return status.Ok();
      },
      false);
  if (Names) *Names = enumerated.c_str();
  if (ErrorText) *ErrorText = enumerationError.c_str();
  return ok ? 1 : 0;
}
}  // namespace

uint8_t BK_EnumerateBackupNames(Common::TBackupEngineConfiguration Params, const char** Names, int32_t* ErrorCode,
                                const char** ErrorText) {
  return Enumerate(Params, false, Names, ErrorCode, ErrorText);
}

uint8_t BK_EnumerateOldBackupNames(Common::TBackupEngineConfiguration Params, const char** Names, int32_t* ErrorCode,
                                   const char** ErrorText) {
  return Enumerate(Params, true, Names, ErrorCode, ErrorText);
}

void BK_AssignBandWidthLimits(int32_t Upload, int32_t Download) {
  if (TBackupManager* e = Engine()) e->AssignBandwidthLimits(Upload, Download);
}

const char* BK_GetSkippedItems(int32_t* Count) {
  TBackupManager* e = Engine();
  // Count is zeroed first so the host reads 0 when there is no engine or the report fails.
  if (Count) *Count = 0;
  if (!e) return "";
  int32_t count = 0;
  const char* text = Guard([&] { return e->SkippedText(count).c_str(); }, "");
  if (Count) *Count = count;
  return text;
}

int32_t BK_GetRestoredFiles(int64_t* Bytes) {
  TBackupManager* e = Engine();
  int64_t bytes = 0;
  // Bytes gets 0 when there is no engine.
  int32_t files = e ? e->RestoredFiles(bytes) : 0;
  if (Bytes) *Bytes = bytes;
  return files;
}

// Creates the engine when none exists, so the count can be set before any task starts.
void BK_SetConnections(int32_t Count) { CreateEngine().SetConnections(Count); }
