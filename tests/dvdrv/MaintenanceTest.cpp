// The cleaner's three cache strategies and the updater's choices, one step at
// a time on a manual clock (the threads themselves stay asleep).
#include "FakeDrive.h"
#include "dvdrv/Maintenance.h"

namespace DriveTest {
namespace {

class MaintenanceTest : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    drive = std::make_unique<TTestDrive>(cacheDir, clock, &server, 4, 0x0123456789ABCDEFLL, 0x0FEDCBA987654321LL,
                                         true);
  }
  void TearDown() override {
    DropQueued();
    if (drive) drive->ReaderRunner->Active = false;
    DriveFixture::TearDown();
  }
  TRunnerThread& Cleaner() { return *drive->CleanerRunner->Thread(); }
  TRunnerThread& Updater() { return *drive->UpdaterRunner->Thread(); }
  void Step(TRunnerThread& t) {
    t.ThreadActive = true;
    t.Step();
    t.ThreadActive = false;
  }
  std::string Cached() {
    TLockGuard guard(*drive);
    std::string out;
    for (int32_t i = 0; i < drive->NodeCount(); ++i) {
      TNode* n = drive->NodeAt(i);
      if (!n->IsFolder() && static_cast<TFile*>(n)->CachedSize > 0) out += n->LocalName;
    }
    return out;
  }
  // The reader takes requests but its threads stay asleep: what the updater
  // asks for stays in the queue to be looked at.
  void ReaderTakesRequests() { drive->ReaderRunner->Active = true; }
  std::string DropQueued() {
    if (!drive) return "";
    TLockGuard guard(*drive);
    std::string out;
    while (!drive->ReaderRunner->Queue.empty()) {
      TReaderRequest* r = drive->ReaderRunner->Queue.front();
      out += r->Node->LocalName + " ";
      r->Cancelled = true;
      r->DoneEvent->Event.Set();
      drive->ReaderRunner->Unqueue(r);
      r->Release();
    }
    return out;
  }
};

TEST_F(MaintenanceTest, TheCleanerDropsTheNewestIdleFileUntilTheCacheFits) {
  drive->AddFile(drive->Root, "a", std::string(10, 'a'));
  TFile* b = drive->AddFile(drive->Root, "b", std::string(10, 'b'));
  drive->AddFile(drive->Root, "c", std::string(10, 'c'));
  TFile* d = drive->AddFile(drive->Root, "d", std::string(10, 'd'));
  TNodeHandle* open = nullptr;
  {
    TLockGuard guard(*drive);
    open = b->OpenHandle(kAccessRead, kShareAll, false);
    d->Modified = true;
  }
  // Smart cache: a limit of 25 bytes with 40 cached.
  {
    TLockGuard guard(*drive);
    drive->CacheLimit = 25;
  }
  Step(Cleaner());
  EXPECT_EQ(Cached(), "abd");  // d is modified: c goes first
  Step(Cleaner());
  EXPECT_EQ(Cached(), "bd");
  Step(Cleaner());
  EXPECT_EQ(Cached(), "bd");  // b is open, d modified: nothing else can go
  // Minimal cache: every idle file goes, one per step.
  {
    TLockGuard guard(*drive);
    open->Release();
    drive->CacheLimit = 0;
  }
  Step(Cleaner());
  EXPECT_EQ(Cached(), "d");
  Step(Cleaner());
  EXPECT_EQ(Cached(), "d");
  // Total cache: the cleaner never drops.
  drive->AddFile(drive->Root, "e", "eeee");
  drive->FullCache = true;
  Step(Cleaner());
  EXPECT_EQ(Cached(), "de");
}

TEST_F(MaintenanceTest, TheUpdaterPrefetchesOpenFilesThenPopularThenSmall) {
  drive->FullCache = true;
  ReaderTakesRequests();
  struct {
    const char* Name;
    int64_t Size;
    int32_t Opens;
    bool Open;
  } files[] = {{"big", 5000, 0, false},  {"small", 100, 0, false}, {"popular", 9000, 5, false},
               {"open", 8000, 0, true}, {"mid", 300, 0, false}, {"done", 10, 0, false}};
  std::vector<TNodeHandle*> handles;
  for (const auto& f : files) {
    TFile* file = drive->AddFile(drive->Root, f.Name);
    TLockGuard guard(*drive);
    file->Size = f.Size;
    file->OpenCount = f.Opens;
    if (f.Open) handles.push_back(file->OpenHandle(kAccessRead, kShareAll, false));
    if (std::string(f.Name) == "done") {
      file->Size = 0;  // nothing missing
    }
  }
  std::string order;
  for (int i = 0; i < 6; ++i) {
    Step(Updater());
    std::string asked = DropQueued();
    order += asked;
    // Pretend the download completed.
    TLockGuard guard(*drive);
    for (int32_t n = 0; n < drive->NodeCount(); ++n) {
      TNode* node = drive->NodeAt(n);
      if (!node->IsFolder() && asked.find(node->LocalName + " ") == 0) node->Size = 0;
    }
  }
  EXPECT_EQ(order, "open popular small mid big ");
  TLockGuard guard(*drive);
  for (TNodeHandle* h : handles) h->Release();
}

TEST_F(MaintenanceTest, TheUpdaterListsOpenFoldersAfterAMinuteAndOthersAfterFive) {
  ReaderTakesRequests();
  TFolder* open = drive->AddFolder(drive->Root, "open");
  drive->AddFolder(drive->Root, "idle");
  TNodeHandle* handle;
  {
    TLockGuard guard(*drive);
    handle = open->OpenHandle(kAccessRead, kShareAll, false);
  }
  clock.Advance(59000);
  Step(Updater());
  EXPECT_EQ(DropQueued(), "");
  clock.Advance(2000);
  Step(Updater());
  EXPECT_EQ(DropQueued(), "open ");
  clock.Advance(240000);  // 301 s since the first listing
  {
    TLockGuard guard(*drive);
    open->SetListed(true);  // the open folder was just listed again
  }
  Step(Updater());
  EXPECT_EQ(DropQueued(), "idle ");
  TLockGuard guard(*drive);
  handle->Release();
}

}  // namespace
}  // namespace DriveTest
