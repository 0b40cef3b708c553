#include "dvdrv/Drive.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Common/Error.h"
#include "Platform/Files.h"
#include "Platform/Text.h"
#include "dvdrv/Cache.h"
#include "dvdrv/Mount.h"

namespace dvdrv {

TDrive::TDrive(TClock& clock) : TTreeOwner(clock) {}

TDrive::~TDrive() { Destroy(); }

void TDrive::Construct() {
  ReaderRunner = std::make_unique<TReader>(*this);
  ReaderRunner->CreateThreads(ReaderThreadCount());
  WriterRunner = std::make_unique<TWriter>(*this);
  WriterRunner->SetThread(NewWriterThread(*WriterRunner));
  auto single = [this](std::unique_ptr<TSingleRunner>& slot,
                       std::unique_ptr<TRunnerThread> (TDrive::*make)(TSingleRunner&)) {
    auto runner = std::make_unique<TSingleRunner>(*this);
    if (auto thread = (this->*make)(*runner)) {
      runner->SetThread(std::move(thread));
      slot = std::move(runner);
    }
  };
  single(CleanerRunner, &TDrive::NewCleanerThread);
  single(UpdaterRunner, &TDrive::NewUpdaterThread);
  single(LinkerRunner, &TDrive::NewLinkerThread);
  Root = TFolder::CreateRoot(this);
  Root->AddRef();
}

void TDrive::Destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  SetMounted(false, true);
  std::vector<std::unique_ptr<TMountThread>> threads;
  {
    TLockGuard guard(*this);
    threads.swap(mountThreads_);
  }
  for (auto& t : threads) t->Join();
  threads.clear();
  {
    TLockGuard guard(*this);
    if (LinkerRunner) LinkerRunner->SetActive(false);
    StopRunners();
  }
  WaitRunnersIdle();
  if (LinkerRunner) LinkerRunner->WaitIdle();
  ClearNodes();
  LinkerRunner.reset();
  UpdaterRunner.reset();
  CleanerRunner.reset();
  WriterRunner.reset();
  ReaderRunner.reset();
  TLockGuard guard(*this);
  if (TFolder* root = Root) {
    Root = nullptr;
    root->Release();
  }
}

// ---- log ----

bool TDrive::OpenLog(const std::string& FileName, int32_t& Code, std::string& Text) {
  return LogFile.Open(FileName, Code, Text);
}

void TDrive::Log(const std::string& Text) { LogFile.Log(Text); }

void TDrive::LogFmt(std::string_view Fmt, std::initializer_list<Common::TFormatArg> Args) {
  LogFile.LogFmt(Fmt, Args);
}

void TDrive::LogSeparator() { LogFile.LogSeparator(); }

// ---- tree ----

void TDrive::ClearNodes() {
  TLockGuard guard(*this);
  if (WriterRunner) WriterRunner->ClearQueue();
  for (size_t i = Nodes.size(); i > 0;) {
    --i;
    if (i >= Nodes.size()) {
      i = Nodes.size();  // the list shrank: go on from its new end
      continue;
    }
    Nodes[i]->Dismantle();
  }
  if (TFolder* root = Root) {
    Root = nullptr;
    root->Release();
  }
  TTreeOwner::ClearNodes();
  Root = TFolder::CreateRoot(this);
  Root->AddRef();
}

void TDrive::ClearCache() {
  TLockGuard guard(*this);
  for (size_t i = Nodes.size(); i-- > 0;)
    if (i < Nodes.size() && !Nodes[i]->IsFolder()) static_cast<TFile*>(Nodes[i])->DropCacheIfIdle();
}

void TDrive::SetOffline(bool Flag) {
  if (Offline.exchange(Flag) != Flag && mountState_ == 2) NotifyOfflineChanged();
}

// ---- session ----

int32_t TDrive::LoadSessionFile(const std::string& Path) {
  TRootSession session(*this);
  try {
    return session.LoadFromFile(Path);
  } catch (...) {
    return TRootSession::lrInvalid;
  }
}

int32_t TDrive::LoadSession() {
  TLockGuard guard(*this);
  const std::string dir = GetCacheDirectory();
  int32_t result = LoadSessionFile(dir + kSessionFileName);
  if (result == TRootSession::lrInvalid) {
    ClearNodes();
    // A save interrupted after "Session.new" was complete but before it
    // replaced "Session".
    struct stat st;
    if (::stat((dir + kSessionNewFileName).c_str(), &st) == 0) {
      result = LoadSessionFile(dir + kSessionNewFileName);
      if (result == TRootSession::lrInvalid) ClearNodes();
    }
  }
  // Under another password the cache stays as it is: it belongs to the
  // session that cannot be read here.
  if (result == TRootSession::lrOtherPassword) return result;
  CheckCacheDirectory();
  if (result == TRootSession::lrLoaded) QueueUnsavedWrites();
  return result;
}

bool TDrive::SaveSession(bool Durable) {
  std::string bytes, dir;
  uint64_t number = 0;
  std::string message;
  {
    TLockGuard guard(*this);
    sessionChanged_ = false;
    number = ++sessionSnapshots_;
    dir = GetCacheDirectory();
    try {
      TRootSession session(*this);
      bytes = session.SaveToBytes();
    } catch (const std::exception& e) {
      message = *e.what() ? e.what() : "Unspecified error";
    } catch (...) {
      message = "Unspecified error";
    }
  }
  if (message.empty()) message = WriteSessionFile(dir, bytes, number, Durable);
  if (message.empty()) return true;
  TLockGuard guard(*this);
  sessionChanged_ = true;
  UnmountAfterError();
  ErrorCode = kSaveSessionErrorCode;
  ErrorText = Common::FillText(kSaveSessionErrorText, message);
  return false;
}

bool TDrive::SaveSessionIfChanged() {
  return !sessionChanged_.load() || SaveSession(true);
}

namespace {

void SyncPath(const std::string& Path, int Flags) {
  int fd = ::open(Path.c_str(), Flags | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::string TDrive::WriteSessionFile(const std::string& dir, const std::string& Bytes, uint64_t Number,
                                     bool Durable) {
  std::lock_guard<std::mutex> lock(sessionFileMutex_);
  const std::string current = dir + kSessionFileName;
  if (Number < sessionWritten_) {
    // A newer snapshot is already in place; it holds everything this one did.
    if (Durable) {
      SyncPath(current, O_RDONLY);
      SyncPath(dir, O_RDONLY | O_DIRECTORY);
    }
    return "";
  }
  const std::string fresh = dir + kSessionNewFileName;
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fresh + ": " + Platform::SystemErrorMessage(errno);
  std::string message;
  if (!Platform::WriteAll(fd, Bytes.data(), Bytes.size()))
    message = "write: " + Platform::SystemErrorMessage(errno);
  // The new bytes reach the disk before the rename in every save, so that a
  // machine crash leaves the old session or the new one, never a torn file in
  // its place. Durable saves also make the rename itself reach the disk.
  else if (::fdatasync(fd) != 0)
    message = "fsync: " + Platform::SystemErrorMessage(errno);
  if (::close(fd) != 0 && message.empty()) message = "close: " + Platform::SystemErrorMessage(errno);
  if (!message.empty()) return message;
  if (::rename(fresh.c_str(), current.c_str()) != 0) return Platform::SystemErrorMessage(errno);
  // The rename itself must reach the disk.
  if (Durable) SyncPath(dir, O_RDONLY | O_DIRECTORY);
  sessionWritten_ = Number;
  return "";
}

void TDrive::QueueUnsavedWrites() {
  TLockGuard guard(*this);
  std::vector<TRef<TFile>> files;
  for (TNode* node : Nodes) {
    if (node->IsFolder()) continue;
    TFile* file = static_cast<TFile*>(node);
    if (file->Modified && !file->Discarded && file->LocalParent && !WriterRunner->HasWriteRequest(file))
      files.emplace_back(file);
  }
  for (auto& file : files) WriterRunner->EnqueueWrite(file.get());
}

void TDrive::PrepareShutdownSave() {
  TLockGuard guard(*this);
  QueueUnsavedWrites();
  for (TNode* node : Nodes)
    if (!node->IsFolder()) static_cast<TFile*>(node)->MarkKeepCache();
}

// ---- runner groups ----

bool TDrive::InitializeRunners(int32_t& Code, std::string& Text) {
  for (TRunner* r : {static_cast<TRunner*>(ReaderRunner.get()), static_cast<TRunner*>(WriterRunner.get()),
                     static_cast<TRunner*>(CleanerRunner.get()), static_cast<TRunner*>(UpdaterRunner.get())})
    if (r && !r->InitializeThreads(Code, Text)) return false;
  return true;
}

void TDrive::StartRunners() {
  for (TRunner* r : {static_cast<TRunner*>(ReaderRunner.get()), static_cast<TRunner*>(WriterRunner.get()),
                     static_cast<TRunner*>(CleanerRunner.get()), static_cast<TRunner*>(UpdaterRunner.get())})
    if (r) r->SetActive(true);
  WriterRunner->Wake();
}

void TDrive::StopRunners() {
  for (TRunner* r : {static_cast<TRunner*>(UpdaterRunner.get()), static_cast<TRunner*>(CleanerRunner.get()),
                     static_cast<TRunner*>(WriterRunner.get()), static_cast<TRunner*>(ReaderRunner.get())})
    if (r) r->SetActive(false);
}

void TDrive::WaitRunnersIdle() {
  for (TRunner* r : {static_cast<TRunner*>(UpdaterRunner.get()), static_cast<TRunner*>(CleanerRunner.get()),
                     static_cast<TRunner*>(WriterRunner.get()), static_cast<TRunner*>(ReaderRunner.get())})
    if (r) r->WaitIdle();
}

void TDrive::FinalizeRunners() {
  for (TRunner* r : {static_cast<TRunner*>(UpdaterRunner.get()), static_cast<TRunner*>(CleanerRunner.get()),
                     static_cast<TRunner*>(WriterRunner.get()), static_cast<TRunner*>(ReaderRunner.get())})
    if (r) r->FinalizeThreads();
}

}  // namespace dvdrv
