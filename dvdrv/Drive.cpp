#include "dvdrv/Drive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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
  TLockGuard guard(*this);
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
  {
    TLockGuard guard(*this);
    ClearNodes();
  }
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
  Platform::TMutexLock lock(sessionFileMutex_);
  CloseJournal();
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

void TDrive::ReportCaught(const std::string& Where) {
  bool internal = false;
  const std::string line = "Exception in " + Where + ": " + CaughtText(&internal);
  Log(line);
  if (internal) {
    std::fprintf(stderr, "dvdrv: %s\n", line.c_str());
    std::fflush(stderr);
  }
}

// ---- tree ----

void TDrive::ClearNodes() {
  sessionTable_.Clear();
  if (WriterRunner) WriterRunner->ClearQueue();
  // Every node lives until all are taken apart: a folder is not held by its
  // children, and one made after a node moved into it would otherwise be
  // freed first, leaving the node a parent that is gone.
  std::vector<TRef<TNode>> held(Nodes.begin(), Nodes.end());
  for (size_t i = Nodes.size(); i > 0;) {
    --i;
    if (i >= Nodes.size()) {
      i = Nodes.size();  // the list shrank: go on from its new end
      continue;
    }
    Nodes[i]->Dismantle();
  }
  held.clear();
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
    return session.LoadFromFile(Path, GetCacheDirectory() + kSessionJournalFileName);
  } catch (...) {
    ReportCaught("loading " + Path);
    return TRootSession::lrInvalid;
  }
}

int32_t TDrive::LoadSession() {
  TLockGuard guard(*this);
  {
    Platform::TMutexLock lock(sessionFileMutex_);
    CloseJournal();
  }
  // The journal is opened again by the first full save.
  sessionTable_.Clear();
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

void TDrive::QueueSessionWrite(std::shared_ptr<TSessionWrite> Write) {
  Platform::TMutexLock lock(sessionQueueMutex_);
  sessionQueue_.push_back(std::move(Write));
}

bool TDrive::SaveSession() {
  auto write = std::make_shared<TSessionWrite>();
  write->Full = true;
  std::string dir, message;
  {
    TLockGuard guard(*this);
    sessionChanged_ = false;
    dir = GetCacheDirectory();
    try {
      TRootSession session(*this);
      write->Bytes = session.SaveToBytes();
      // Records built from now on extend this save.
      sessionTable_.Reset(session.Objects);
      QueueSessionWrite(write);
    } catch (const std::exception& e) {
      message = *e.what() ? e.what() : "Unspecified error";
    } catch (...) {
      message = "Unspecified error";
    }
  }
  if (message.empty()) message = WriteSessionQueue(dir, write);
  if (message.empty()) return true;
  SessionWriteFailed(message);
  return false;
}

bool TDrive::SaveFileState(TFile* File) {
  {
    TLockGuard guard(*this);
    if (File->Discarded || !File->Modified) return true;
  }
  return SaveNodeState(File);
}

bool TDrive::SaveNodeState(TNode* Node) {
  auto write = std::make_shared<TSessionWrite>();
  std::string dir;
  bool full = false;
  {
    TLockGuard guard(*this);
    dir = GetCacheDirectory();
    bool built = false;
    try {
      built = sessionTable_.BuildRecord(*WriterRunner, Node, write->Bytes);
    } catch (...) {
      // Whatever the record could not say, a full save says (or reports).
      sessionTable_.Clear();
    }
    if (built && write->Bytes.empty()) return true;  // nothing on disk knew the node
    if (!built) {
      full = true;
    } else {
      // The next full save takes the record in and empties the journal.
      sessionChanged_ = true;
      QueueSessionWrite(write);
    }
  }
  if (full) return SaveSession();
  std::string message = WriteSessionQueue(dir, write);
  if (message.empty()) return true;
  SessionWriteFailed(message);
  return false;
}

void TDrive::SessionWriteFailed(const std::string& Message) {
  TLockGuard guard(*this);
  sessionChanged_ = true;
  // Records may be missing from the journal: the next save is a full one.
  sessionTable_.Clear();
  // A full disk ends no drive: the last good session stays in place (a save
  // replaces it only once complete), the files keep failing with ENOSPC
  // meanwhile, and the next save tries again.
  for (int full : {ENOSPC, EDQUOT})
    if (Message.find(Platform::SystemErrorMessage(full)) != std::string::npos) {
      LogFmt(kSaveSessionErrorText, {Message});
      Log("The disk of the cache folder is full: the last saved session is kept, the drive stays mounted");
      return;
    }
  UnmountAfterError();
  ErrorCode = kSaveSessionErrorCode;
  ErrorText = Common::FillText(kSaveSessionErrorText, Message);
}

bool TDrive::SaveSessionIfChanged() {
  return !sessionChanged_.load() || SaveSession();
}

std::string TDrive::WriteSessionQueue(const std::string& dir, const std::shared_ptr<TSessionWrite>& Write) {
  Platform::TMutexLock file(sessionFileMutex_);
  if (Write->Done) return Write->Error;
  std::vector<std::shared_ptr<TSessionWrite>> writes;
  {
    Platform::TMutexLock lock(sessionQueueMutex_);
    writes.swap(sessionQueue_);
  }
  // A full save holds everything taken before it: only the last one is
  // written, with the records after it.
  size_t first = 0;
  for (size_t i = writes.size(); i-- > 0;)
    if (writes[i]->Full) {
      first = i;
      break;
    }
  std::string error;
  for (size_t i = first; i < writes.size(); ++i) {
    TSessionWrite& w = *writes[i];
    // After a failure nothing more goes out: a record may refer to objects
    // that only the failed write had.
    if (error.empty()) error = w.Full ? WriteSessionFile(dir, w.Bytes) : AppendJournal(w.Bytes);
    w.Error = error;
    w.Done = true;
  }
  for (size_t i = 0; i < first; ++i) {
    writes[i]->Error = writes[first]->Error;
    writes[i]->Done = true;
  }
  return Write->Error;
}

namespace {

void SyncPath(const std::string& Path, int Flags) {
  Platform::TFd fd(::open(Path.c_str(), Flags | O_CLOEXEC));
  if (fd.Valid()) ::fsync(fd.Get());
}

}  // namespace

void TDrive::CloseJournal() { journalFd_.Reset(); }

std::string TDrive::WriteSessionFile(const std::string& dir, const std::string& Bytes) {
  const std::string current = dir + kSessionFileName;
  const std::string fresh = dir + kSessionNewFileName;
  // Whatever happens next, the journal open now extends the session being
  // replaced.
  CloseJournal();
  Platform::TFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.Valid()) return fresh + ": " + Platform::SystemErrorMessage(errno);
  std::string message;
  if (!Platform::WriteAll(fd.Get(), Bytes.data(), Bytes.size()))
    message = "write: " + Platform::SystemErrorMessage(errno);
  // The new bytes reach the disk before the rename, so that a machine crash
  // leaves the old session or the new one, never a torn file in its place.
  else if (::fdatasync(fd.Get()) != 0)
    message = "fsync: " + Platform::SystemErrorMessage(errno);
  if (!fd.Close() && message.empty()) message = "close: " + Platform::SystemErrorMessage(errno);
  if (!message.empty()) return message;
  if (::rename(fresh.c_str(), current.c_str()) != 0) return Platform::SystemErrorMessage(errno);
  // The rename reaches the disk before the journal is emptied: a machine
  // crash never leaves the old session beside an emptied journal.
  SyncPath(dir, O_RDONLY | O_DIRECTORY);

  // The journal starts again, naming the session it extends. A journal that
  // still names the old one is ignored at load.
  const std::string journal = dir + kSessionJournalFileName;
  fd.Reset(::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.Valid()) return journal + ": " + Platform::SystemErrorMessage(errno);
  char header[kJournalHeaderSize];
  std::memcpy(header, kJournalMagic, sizeof kJournalMagic);
  std::memcpy(header + 8, Bytes.data(), 4);  // the session's checksum
  const int64_t size = int64_t(Bytes.size());
  std::memcpy(header + 12, &size, 8);
  if (!Platform::WriteAll(fd.Get(), header, sizeof header)) return journal + ": " + Platform::SystemErrorMessage(errno);
  journalFd_ = std::move(fd);
  journalSize_ = int64_t(sizeof header);
  return "";
}

std::string TDrive::AppendJournal(const std::string& Record) {
  if (!journalFd_.Valid()) return std::string(kSessionJournalFileName) + ": not open";
  // Length, checksum, then the payload scrambled at its offset in the file.
  std::string frame(kJournalFrameSize, '\0');
  const uint32_t length = uint32_t(Record.size());
  std::memcpy(frame.data(), &length, 4);
  frame += Record;
  ScrambleBlock(frame.data() + kJournalFrameSize, Record.size(), journalSize_ + int64_t(kJournalFrameSize));
  std::string checked(frame, 0, 4);
  checked.append(frame, kJournalFrameSize, std::string::npos);
  const uint32_t checksum = SessionChecksum(checked.data(), checked.size());
  std::memcpy(frame.data() + 4, &checksum, 4);
  if (!Platform::WriteAll(journalFd_.Get(), frame.data(), frame.size())) {
    std::string message = std::string(kSessionJournalFileName) + ": " + Platform::SystemErrorMessage(errno);
    // A torn record ends the replay; nothing may follow it.
    CloseJournal();
    return message;
  }
  journalSize_ += int64_t(frame.size());
  return "";
}

void TDrive::QueueUnsavedWrites() {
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
  QueueUnsavedWrites();
  for (TNode* node : Nodes)
    if (!node->IsFolder()) static_cast<TFile*>(node)->MarkKeepCache();
}

void TDrive::SaveAtShutdown() {
  bool failed;
  {
    TLockGuard guard(*this);
    PrepareShutdownSave();
    failed = ErrorCode != 0;
  }
  if (!failed) SaveSession();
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
