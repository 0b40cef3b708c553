/*
 * Builds the test drive on TDrive: the constructor ends the cache folder with a slash, fills the
 * key table and only then calls Construct(). Reader and writer threads all work on the one
 * local-folder server, cleaner and updater threads exist only with Maintenance, and each write
 * error draws on RetriesLeft. The tree helpers create nodes and cache files under the drive lock,
 * and QueueText and QueueSize read the writer queue under it. Free functions read and write raw
 * files and poll a condition.
 */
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

// Binary mode keeps bytes unchanged; a missing file leaves nothing to copy, so the result is
// empty.
std::string ReadFileBytes(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFileBytes(const std::string& Path, const std::string& Bytes) {
  // The parent folder must already exist, since nothing here creates it; an existing file is
  // truncated first.
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out << Bytes;
}

bool WaitUntil(const std::function<bool()>& Done) {
  // 2000 tries 5 ms apart, then one last check, so a condition that turns true during the final
  // pause still counts.
  for (int i = 0; i < 2000; ++i) {
    if (Done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Done();
}

// ---- drive ----

TTestDrive::TTestDrive(const std::string& CacheDirectory, TClock& Clock, TFakeServer* Server, int32_t Readers,
                       int64_t SeedA, int64_t SeedB, bool Maintenance)
    : TDrive(Clock), cacheDirectory_(CacheDirectory), server_(Server), readers_(Readers), seedA_(SeedA),
      seedB_(SeedB), maintenance_(Maintenance) {
  // A trailing slash lets names be appended directly: "cache" becomes "cache/", and an empty
  // string becomes "/".
  if (cacheDirectory_.empty() || cacheDirectory_.back() != '/') cacheDirectory_ += '/';
  Keys.Fill(SeedA, SeedB);
  Construct();
}

void TTestDrive::SaveState(IRecord& Writer) {
  TDrive::SaveState(Writer);
  // Written after the base state, and read back in the same order by LoadState.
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

std::unique_ptr<TRunnerThread> TTestDrive::NewCleanerThread(TSingleRunner& Runner) {
  // Without Maintenance no cleaner or updater thread is made; DriveFixture never asks for one.
  return maintenance_ ? std::make_unique<TCleanerThread>(Runner) : nullptr;
}

std::unique_ptr<TRunnerThread> TTestDrive::NewUpdaterThread(TSingleRunner& Runner) {
  return maintenance_ ? std::make_unique<TUpdaterThread>(Runner) : nullptr;
}

bool TTestDrive::HandleWriteError(TWriterRequest& Request) {
  WriteErrors++;
  // Every error is counted, refused ones too; with a budget of 2 the first two errors return true
  // and the third returns false.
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
  // Content is stored scrambled from offset 0 and marked cached; empty content writes no cache
  // file, so a size raised later reads as not cached.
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
  // Indexed by Kind(); entries are joined by single spaces, and a cancelled one gets
  // "(cancelled)".
  static const char* const kinds[] = {"", "write", "create", "delete", "move"};
  std::string out;
  for (auto& r : WriterRunner->Queue) {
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
