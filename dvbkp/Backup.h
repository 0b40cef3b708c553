// The backup engine: one manager per process. It is the engine context
// (EngineContext.h) its tasks work over, and keeps the task slot (the running
// task's thread, its client and lanes) and what the exports hand the host. It
// runs one task (Tasks.h) at a time in a thread of its own.
//
// Locks, in the order they may be taken: the engine lock (the context's
// lock_); the task slot's mutex, which guards the running thread, its client
// and lanes, so that stopping a task and asking its state never wait for the
// engine lock; the inspector's and the log file's own mutexes come last.
// Messages to the host are posted with no lock held. doc/architecture.md and
// doc/backup-engine.md have the rules in full.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Status.h"
#include "dvbkp/EngineContext.h"
#include "dvbkp/Tasks.h"

namespace dvbkp {

class TBackupThread;

class TBackupManager : public TEngineContext {
 public:
  TBackupManager();
  ~TBackupManager() override;

  // --- the host's calls ---
  void StartTask(TBackupTask kind, const Common::TBackupEngineConfiguration* params) EXCLUDES(lock_);
  void SetConfirmation(TBackupConfirm confirm) EXCLUDES(lock_);
  int32_t MigrateIndex() const { return migrateIndex_; }
  int32_t MigrateCount() const { return migrateCount_; }
  // The restore task's filters and destination (empty: the paths items were saved from).
  void SetRestore(TRestoreFolderFilter folders, TRestoreFileFilter files, const std::u16string& destination)
      EXCLUDES(lock_);
  // Copies the parameters and starts the last task kind again; nothing while a task runs.
  void Restart(const Common::TBackupEngineConfiguration& params) EXCLUDES(lock_);
  void Stop();
  TBackupTask State();
  bool TaskRunning();
  void Clear() EXCLUDES(lock_);
  TEngineMutex& Lock() RETURN_CAPABILITY(lock_) { return lock_; }
  int32_t ErrorCode() const REQUIRES(lock_) { return errorCode_; }
  const std::string& ErrorText() const REQUIRES(lock_) { return errorText_; }
  TRepository& Model() { return model_; }
  TJobMonitor& Monitor() { return monitor_; }
  int32_t Speed();
  void AssignBandwidthLimits(int32_t upload, int32_t download);
  // Connections a task uses at once for its transfers (1 to kMaxConnections).
  void SetConnections(int32_t count);
  int32_t Connections() const { return connections_; }
  static constexpr int32_t kDefaultConnections = 4;
  static constexpr int32_t kMaxConnections = 16;
  int32_t ErrorCount() EXCLUDES(lock_);
  const std::string& ErrorReport(const std::string& fileHeader, const std::string& folderHeader,
                                 const std::string& groupFormat) EXCLUDES(lock_);
  const std::string& CurrentJobText() EXCLUDES(lock_);
  // The station names of the account, one a line (Old: the old layout's).
  Platform::TStatus EnumerateStations(const Common::TBackupEngineConfiguration& params, bool old,
                                      std::string& names);
  // An export that failed by an exception: code -1 and its text become the
  // last error (the host may hold BK_Lock).
  void HostCallFailed(const std::string& text) EXCLUDES(lock_);
  // The skipped items of the last backup: their paths one a line, and their count.
  const std::string& SkippedText(int32_t& count) EXCLUDES(lock_);
  // The files and bytes the last restore wrote to the disk.
  int32_t RestoredFiles(int64_t& bytes) const {
    bytes = restoredBytes_;
    return restoredFiles_;
  }

  // Storage waits and the clock, replaceable by tests.
  void SetClock(IClock* clock) { wakeable_.Inner = clock ? clock : &SystemClock(); }
  // Sees every storage action of the next tasks first (tests interrupt tasks with it).
  void SetStorageInspector(std::function<void(const TStorageAction&)> inspect) { inspect_ = std::move(inspect); }
  // Storage actions of the last task that started while their thread held the
  // engine lock (its rules allow none; each is also logged).
  int32_t StorageActionsUnderLock() const { return actionsUnderLock_; }

  void OpenLanes() override;

 private:
  // --- the task frame ---
  void RunTask(std::shared_ptr<TBackupThread> thread, TBackupTask kind);
  // Migration: the migration task, whose steps the prologue runs.
  void Prologue(TBackupTask kind, TMigrateTask* migration);
  void Epilogue(TBackupTask kind);
  // The report of a write task: to the host (0x805) and to the service.
  void SendTaskReport() EXCLUDES(lock_);

  // Runs a task body between the prologue and the epilogue; the epilogue runs
  // whatever happened, with the outcome already in the last error.
  template <class Body>
  void Framed(TBackupTask kind, Body&& body, TMigrateTask* migration = nullptr) {
    Caught([&] {
      Prologue(kind, migration);
      body();
    });
    Epilogue(kind);
  }
  // Runs Body; whatever it raises becomes the last error: an EBackupError its
  // code and text, a damaged index 1392 (the file is corrupt), anything else -1
  // with its message.
  template <class Body>
  void Caught(Body&& body) {
    try {
      body();
    } catch (const EBackupError& e) {
      SetLastError(e.Code, e.Text);
    } catch (const EIndexDamaged& e) {
      SetLastError(kErrorFileCorrupt, e.what());
    } catch (const std::exception& e) {
      SetLastError(-1, e.what());
    } catch (...) {
      SetLastError(-1, "Unknown error");
    }
  }
  void SetLastError(int32_t code, const std::string& text) EXCLUDES(lock_);
  // Who the loaded model belongs to: account, client kind, station, local root.
  std::string ModelOwner() const;

  void ReadTask();
  void DeleteTask();
  void CloseLanes();
  // The bandwidth limits of one lane: the task's limits shared among them.
  void ApplyLaneLimits();

  std::mutex taskMutex_;                   // the task slot: thread_, client_, lanes_ and pool_
  std::mutex enumerationMutex_;            // station enumerations, one at a time
  std::shared_ptr<TBackupThread> thread_;  // the running task, under the task slot's mutex
  TBackupTask lastKind_ = btIdle;
  int32_t errorCode_ GUARDED_BY(lock_) = 0;
  std::string errorText_ GUARDED_BY(lock_);

  struct TLane {
    std::unique_ptr<TClient> Client;
    std::unique_ptr<TServerStorage> Executor;
    std::unique_ptr<TStorageRunner> Runner;
  };
  std::vector<TLane> lanes_;  // clients published and cleared under the task slot's mutex
  std::atomic<int32_t> connections_{kDefaultConnections};
  std::atomic<bool> lanesStop_{false};  // the task's stop, and the end of the lanes
  int32_t uploadLimit_ = -1, downloadLimit_ = -1;  // assigned while a task runs (-1: the parameters')
  std::mutex inspectMutex_;  // the inspector sees one action at a time, whichever lane runs it
  std::function<void(const TStorageAction&)> inspect_;
  bool logCreated_ = false;
  std::string logName_;

  // Result buffers of the exports (the host's thread).
  std::string errorsText_, currentJobCopy_, skippedText_;
};

// The process's engine, made by the first task or enumeration.
TBackupManager* Engine();
TBackupManager& CreateEngine();

}  // namespace dvbkp
