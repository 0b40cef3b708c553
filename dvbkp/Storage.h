// Storage actions: every read, write or deletion of a repository object, run
// against the station folder with retries.
//
// Writes never modify a file in place on the server: the new content is made
// complete in the scratch file, then renamed over the target. An interruption
// leaves at most a stale scratch file, which the next write overwrites.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dvbkp/Client.h"
#include "dvbkp/Errors.h"

namespace dvbkp {

enum TStorageKind : uint8_t {
  skReadFile = 0,
  skWriteFile = 1,
  skDeleteFile = 2,
  skCreateFolder = 3,
  skDeleteFolder = 4,
  skListFolders = 5,  // names of the station folder's subfolders
  skListFiles = 6,    // names of the files in a folder (a hive's)
};

struct TStorageAction {
  TStorageKind Kind = skReadFile;
  std::string Folder;  // below the station folder (a hive name), or empty
  std::string Name;    // file name in that folder, or empty
  bool Replace = true; // writes: replace the whole file, or extend it
  bool Tolerant = false;
  std::string* Target = nullptr;  // reads: receives the content
  const void* Data = nullptr;     // writes
  int32_t Length = 0;
  int32_t* Progress = nullptr;
  // Extends: the file's size before this write, when known (-1 otherwise). A
  // retry first checks whether an earlier attempt got through already.
  int64_t ExpectedSizeBefore = -1;
  bool Retried = false;
  // Reads: the size the index records for the object (a piece), or -1. The
  // download then asks the server nothing first; when it fails or gives
  // another size, the object is read as any other.
  int64_t KnownSize = -1;
  // Nothing any index records names the target yet (a new hive's folder, its
  // index, a new piece): a write goes straight to the target instead of
  // through the scratch file, and a folder is created before anything is
  // looked up (a stale folder of that name is replaced only when creating
  // fails). An interruption leaves an object no index records.
  bool Unrecorded = false;
  std::vector<std::string>* Folders = nullptr;  // skListFolders, skListFiles
};

class IStorageExecutor {
 public:
  virtual ~IStorageExecutor() = default;
  virtual bool Execute(TStorageAction& action, int32_t& code, std::string& text) = 0;
  // The object's path as a message shows it.
  virtual std::string PathOf(const std::string& folder, const std::string& name) const {
    return folder.empty() ? name : folder + "/" + name;
  }
};

// The station folder on the account, through the transfer library.
//
// An extend copies the file to the scratch file on the server, appends there
// and renames the scratch file over the file. A stock server may have no copy
// command at all: the extend then uploads the whole new content (what the file
// holds, then the new bytes) to the scratch file and renames it, so that the
// file is still never changed in place. What the file holds comes from this
// client's own copy when it has one of the same size (the content it last read
// or wrote there during the task), else from a download. The task log says
// which way each extend went.
class TServerStorage : public IStorageExecutor {
 public:
  // StationFolder: "/.Backup2/<folder name>"; the scratch file is its "/TEMP".
  TServerStorage(TClient& client, std::string stationFolder, ITaskLog* log = nullptr);
  bool Execute(TStorageAction& action, int32_t& code, std::string& text) override;
  std::string PathOf(const std::string& folder, const std::string& name) const override;
  const std::string& StationFolder() const { return station_; }
  // True once the server has answered that it knows no copy command.
  bool WithoutCopy() const { return withoutCopy_; }

 private:
  bool Write(TStorageAction& a, const std::string& file, TClient::TError& e);
  bool ExtendWithoutCopy(TStorageAction& a, const std::string& file, TClient::TError& e);
  bool Absent(const std::string& path, bool folder, TClient::TError& e);
  // This client's copies of files, kept only once the server has no copy
  // command, within kHeldBytes in all.
  void Hold(const std::string& file, std::string content);
  void Forget(const std::string& pathOrFolder, bool folder);
  static constexpr size_t kHeldBytes = size_t(128) << 20;
  TClient& client_;
  std::string station_, scratch_;
  ITaskLog* log_;
  bool withoutCopy_ = false;
  std::map<std::string, std::string> held_;
  size_t heldBytes_ = 0;
};

// A station folder on a local disk (migration to a local folder).
class TLocalStorage : public IStorageExecutor {
 public:
  explicit TLocalStorage(std::string stationFolder);
  bool Execute(TStorageAction& action, int32_t& code, std::string& text) override;
  std::string PathOf(const std::string& folder, const std::string& name) const override;

 private:
  std::string station_;
};

// Milliseconds and waits, behind an interface so tests do not wait minutes.
class IClock {
 public:
  virtual ~IClock() = default;
  virtual int64_t NowMs() = 0;
  virtual void SleepMs(int64_t ms) = 0;
};
IClock& SystemClock();

// Waits until DelayMs have passed since StartMs, in steps of at most one
// second, ending early as soon as Stopped() answers true.
void WaitFrom(IClock& Clock, int64_t StartMs, int64_t DelayMs, const std::function<bool()>& Stopped);

// What the engine shows while actions run: the transfer progress counter and
// the current job text.
class ITransferMonitor {
 public:
  virtual ~ITransferMonitor() = default;
  virtual int32_t* TransferProgress() = 0;
  virtual void ResetTransferProgress() = 0;
  // Sets "Processing index, please wait..." when no job text is shown; true
  // when it did, so that EndIndexJob clears it again.
  virtual bool BeginIndexJob() = 0;
  virtual void EndIndexJob() = 0;
};

struct TRetrySettings {
  int32_t MaxNetworkErrors = 3;
  int32_t DelayAfterNetworkError = 300000;  // milliseconds
};

// Runs storage actions with retries. Failures end the task as EBackupError.
class TStorageRunner {
 public:
  TStorageRunner(IStorageExecutor& executor, ITaskLog& log, IClock& clock, const std::atomic<bool>& stop,
                 TRetrySettings settings, ITransferMonitor* monitor = nullptr);

  void Run(TStorageAction& action);
  std::string PathOf(const std::string& folder, const std::string& name) const {
    return executor_.PathOf(folder, name);
  }

  // Runs before every action (not again for the actions it runs itself): the
  // index store writes the main index chunks it holds back, so that they reach
  // the server before anything that follows them.
  std::function<void()> BeforeAction;
  // Sees every action first and may end it by raising (tests interrupt tasks
  // at a chosen action this way).
  std::function<void(const TStorageAction&)> Inspect;

  // Shorthands. withProgress: piece transfers report into the transfer progress.
  // knownSize: the size the index records for the object, or -1.
  std::string Read(const std::string& folder, const std::string& name, bool withProgress = false,
                   int64_t knownSize = -1);
  void Write(const std::string& folder, const std::string& name, const void* data, int32_t length, bool replace,
             bool withProgress = false, int64_t expectedSizeBefore = -1, bool unrecorded = false);
  void DeleteFile(const std::string& folder, const std::string& name, bool tolerant);
  void CreateFolder(const std::string& folder, bool unrecorded = false);
  void DeleteFolder(const std::string& folder, bool tolerant);
  std::vector<std::string> ListFolders();
  std::vector<std::string> ListFiles(const std::string& folder);

 private:
  void CheckStop();
  IStorageExecutor& executor_;
  ITaskLog& log_;
  IClock& clock_;
  const std::atomic<bool>& stop_;
  TRetrySettings settings_;
  ITransferMonitor* monitor_;
  bool inBeforeAction_ = false;
};

}  // namespace dvbkp
