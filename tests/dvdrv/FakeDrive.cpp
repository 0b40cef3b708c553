#include "FakeDrive.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "Common/Error.h"

namespace DriveTest {

namespace fs = std::filesystem;

std::string ServerPath(TNode* Node) {
  std::string path;
  for (TNode* n = Node; n && n->ServerParent; n = n->ServerParent) path = "/" + n->ServerName + path;
  return path;
}

std::string ReadFileBytes(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFileBytes(const std::string& Path, const std::string& Bytes) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out << Bytes;
}

bool WaitUntil(const std::function<bool()>& Done) {
  for (int i = 0; i < 2000; ++i) {
    if (Done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Done();
}

// ---- server ----

void TFakeServer::FailNext(const std::string& Path, int Times) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_[Path] = Times;
}

bool TFakeServer::ShouldFail(const std::string& Path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = failures_.find(Path);
  if (it == failures_.end() || it->second == 0) return false;
  --it->second;
  return true;
}

void TFakeServer::Pause() const {
  if (int ms = LatencyMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string TFakeServer::Read(const std::string& Path) const { return ReadFileBytes(Root + Path); }
void TFakeServer::Write(const std::string& Path, const std::string& Bytes) const {
  fs::create_directories(fs::path(Root + Path).parent_path());
  WriteFileBytes(Root + Path, Bytes);
}

// ---- reader ----

bool TFakeReaderThread::Download(TReaderReadRequest& Request) {
  TFile* file = Request.File();
  std::string path = ServerPath(file);
  int64_t cached = file->CachedSize;
  std::string bytes;
  {
    TUnlockGuard unlocked(Reader());
    Server.Pause();
    if (Server.ShouldFail(path)) return false;
    bytes = Server.Read(path);
  }
  if (Request.Cancelled || file->Discarded || int64_t(bytes.size()) != file->Size) return false;
  // Plain bytes appended to the cache, then scrambled in place.
  if (!file->OpenCache()) return false;
  ssize_t n = ::pwrite(file->CacheHandle, bytes.data() + cached, bytes.size() - size_t(cached), cached);
  file->CloseCache();
  if (n != ssize_t(bytes.size() - size_t(cached))) return false;
  return Runner.Drive.ScrambleTail(file);
}

bool TFakeReaderThread::ListFolder(TReaderListRequest& Request) {
  TFolder* folder = Request.Folder();
  std::string path = ServerPath(folder);
  std::vector<std::pair<std::string, int64_t>> entries;  // size -1: a folder
  {
    TUnlockGuard unlocked(Reader());
    Server.Pause();
    if (Server.ShouldFail(path)) return false;
    for (const auto& e : fs::directory_iterator(Server.Root + path))
      entries.emplace_back(e.path().filename().string(), e.is_directory() ? -1 : int64_t(e.file_size()));
  }
  if (Request.Cancelled || folder->Discarded) return false;
  TDrive& drive = Runner.Drive;
  TDateTime now = drive.CurrentTime();
  for (const auto& [name, size] : entries) {
    if (folder->HasServerChild(name) || folder->FindLocalChild(name)) continue;
    if (size < 0)
      TFolder::Create(&drive, folder, folder, name, name, now, now, now, 0);
    else
      TFile::CreateFromServer(&drive, size, now, now, now, name, folder);
  }
  folder->SetListed(true);
  return true;
}

// ---- writer ----

bool TFakeWriterThread::Upload(TWriterWriteRequest& Request) {
  std::string path = ServerPath(Request.Node.get());
  std::string transfer = TransferFile;
  {
    TUnlockGuard unlocked(Writer());
    Server.Pause();
    if (Server.DuringUpload) Server.DuringUpload();
    if (Server.ShouldFail(path)) {
      Request.ErrorCode = Common::errSendFile.Code;
      Request.ErrorText = Common::errSendFile.Text;
      return false;
    }
    Server.Write(path, ReadFileBytes(transfer));
  }
  return !Request.Cancelled && !Request.Node->Discarded;
}

bool TFakeWriterThread::CreateOnServer(TWriterCreateRequest& Request) {
  TNode* node = Request.Node.get();
  TFolder* parent = node->LocalParent;
  if (!parent || parent->Discarded) return false;
  std::string name = node->LocalName;
  std::string path = ServerPath(parent) + "/" + name;
  bool folder = node->IsFolder();
  {
    TUnlockGuard unlocked(Writer());
    Server.Pause();
    if (Server.ShouldFail(path)) return false;
    if (folder)
      fs::create_directories(Server.Root + path);
    else
      Server.Write(path, "");
  }
  if (Request.Cancelled || node->Discarded || parent->Discarded) return false;
  node->SetServerParent(nullptr);
  node->ServerName = name;
  node->SetServerParent(parent);
  return true;
}

bool TFakeWriterThread::DeleteOnServer(TWriterDeleteRequest& Request) {
  TNode* node = Request.Node.get();
  if (!node->ServerParent) return true;
  std::string path = ServerPath(node);
  {
    TUnlockGuard unlocked(Writer());
    Server.Pause();
    if (Server.ShouldFail(path)) return false;
    fs::remove_all(Server.Root + path);
  }
  if (Request.Cancelled || node->Discarded) return false;
  node->Discard();
  return true;
}

bool TFakeWriterThread::MoveOnServer(TWriterMoveRequest& Request) {
  TNode* node = Request.Node.get();
  TFolder* parent = node->LocalParent;
  if (!parent || !node->ServerParent) return false;
  std::string from = ServerPath(node), name = node->LocalName, to = ServerPath(parent) + "/" + name;
  {
    TUnlockGuard unlocked(Writer());
    Server.Pause();
    if (Server.ShouldFail(from)) return false;
    fs::rename(Server.Root + from, Server.Root + to);
  }
  node->SetServerParent(nullptr);
  node->ServerName = name;
  node->SetServerParent(parent);
  return true;
}

// ---- drive ----

TTestDrive::TTestDrive(const std::string& CacheDirectory, TClock& Clock, TFakeServer* Server, int32_t Readers,
                       int64_t SeedA, int64_t SeedB)
    : TDrive(Clock), cacheDirectory_(CacheDirectory), server_(Server), readers_(Readers), seedA_(SeedA),
      seedB_(SeedB) {
  if (cacheDirectory_.empty() || cacheDirectory_.back() != '/') cacheDirectory_ += '/';
  Keys.Fill(SeedA, SeedB);
  Construct();
}

void TTestDrive::SaveState(IRecord& Writer) {
  TDrive::SaveState(Writer);
  Writer.WriteInt64(SessionId);
}

void TTestDrive::LoadState(IRecord& Reader) {
  TDrive::LoadState(Reader);
  SessionId = Reader.ReadInt64();
}

std::unique_ptr<TReaderThread> TTestDrive::NewReaderThread(TReader& Reader, int32_t Number) {
  return std::make_unique<TFakeReaderThread>(Reader, Number, *server_);
}

std::unique_ptr<TWriterThread> TTestDrive::NewWriterThread(TWriter& Writer) {
  return std::make_unique<TFakeWriterThread>(Writer, *server_);
}

bool TTestDrive::HandleWriteError(TWriterRequest& Request) {
  WriteErrors++;
  if (RetriesLeft.load() <= 0) return false;
  RetriesLeft--;
  return true;
}

TFolder* TTestDrive::AddFolder(TFolder* Parent, const std::string& Name) {
  TLockGuard guard(*this);
  TDateTime now = CurrentTime();
  TFolder* folder = TFolder::Create(this, Parent, Parent, Name, Name, now, now, now, 0);
  folder->SetListed(true);
  return folder;
}

TFile* TTestDrive::AddFile(TFolder* Parent, const std::string& Name, const std::string& Content) {
  TLockGuard guard(*this);
  TDateTime now = CurrentTime();
  TFile* file = TFile::CreateFromServer(this, int64_t(Content.size()), now, now, now, Name, Parent);
  if (!Content.empty()) {
    std::string scrambled = Content;
    ScrambleBlock(scrambled.data(), scrambled.size(), 0);
    WriteFileBytes(file->CachePath(), scrambled);
    file->SetCachedSize(int64_t(Content.size()));
  }
  return file;
}

std::string TTestDrive::QueueText() {
  TLockGuard guard(*this);
  static const char* const kinds[] = {"", "write", "create", "delete", "move"};
  std::string out;
  for (TWriterRequest* r : WriterRunner->Queue) {
    if (!out.empty()) out += ' ';
    out += std::string(kinds[r->Kind()]) + ":" + r->Node->LocalName + (r->Cancelled ? "(cancelled)" : "");
  }
  return out;
}

size_t TTestDrive::QueueSize() {
  TLockGuard guard(*this);
  return WriterRunner->Queue.size();
}

}  // namespace DriveTest
