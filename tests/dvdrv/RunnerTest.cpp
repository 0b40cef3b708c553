// The runners against the fake server: started, fed, idle, stopped and
// restarted; failures and retries; writes that arrive during an upload.
#include <future>
#include <thread>

#include "FakeDrive.h"

namespace DriveTest {
namespace {

class RunnerTest : public DriveFixture {
 protected:
  // InitializeRunners runs without the drive lock and StartRunners under it; the helpers below
  // rely on this order.
  void Start() {
    int32_t code = 0;
    std::string text;
    ASSERT_TRUE(drive->InitializeRunners(code, text)) << text;
    TLockGuard guard(*drive);
    drive->StartRunners();
  }
  // StopRunners is asked under the lock, but the wait for idle runs after the lock is released.
  void Stop() {
    {
      TLockGuard guard(*drive);
      drive->StopRunners();
    }
    drive->WaitRunnersIdle();
  }
  // A test that resets the drive itself leaves it null, and then only the fixture's teardown runs.
  void TearDown() override {
    if (drive) {
      Stop();
      drive->FinalizeRunners();
    }
    DriveFixture::TearDown();
  }
  // False when no request is made, as with stopped runners, or when the waited request fails.
  bool List(TFolder* folder) {
    TReaderListRequest* request;
    {
      TLockGuard guard(*drive);
      request = drive->ReaderRunner->RequestListing(folder);
    }
    return request && WaitRequest(request);
  }
  bool Read(TFile* file, int64_t target) {
    TReaderReadRequest* request;
    {
      TLockGuard guard(*drive);
      request = drive->ReaderRunner->RequestRead(file, target);
    }
    // No request means either nothing is missing or the reader refused; the cached size tells
    // which.
    return request ? WaitRequest(request) : file->CachedSize >= target;
  }
  // The creation is queued before there is any content. The write is queued after the content is
  // in, each step under the lock.
  TFile* NewLocalFile(const std::string& name, const std::string& content) {
    TFile* file;
    {
      TLockGuard guard(*drive);
      file = TFile::CreateLocal(drive.get(), drive->CurrentTime(), name, drive->Root);
      drive->WriterRunner->EnqueueCreate(file);
    }
    int error = 0;
    TLockGuard guard(*drive);
    EXPECT_TRUE(file->WriteContent(content.data(), content.size(), 0, false, error));
    drive->WriterRunner->EnqueueWrite(file);
    return file;
  }
  bool Drained() {
    return WaitUntil([&] { return drive->QueueSize() == 0; });
  }
  std::string Content(TFile* file) {
    // The buffer is sized by the file's Size, and the result is trimmed to the bytes actually
    // read.
    std::string out(size_t(file->Size), '\0');
    size_t done = 0;
    int error = 0;
    TLockGuard guard(*drive);
    file->ReadContent(out.data(), out.size(), 0, done, error);
    return out.substr(0, done);
  }
};

TEST_F(RunnerTest, RunnersServeTheServerAndStopAndRestart) {
  std::string data(3000, '\0');
  // Byte values cycle through 0 to 250, so any misplaced chunk shows up as a mismatch.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i % 251);
  server.Write("/srv/data.bin", data);
  server.Write("/top.txt", "top");
  Start();

  ASSERT_TRUE(List(drive->Root));
  auto* srv = dynamic_cast<TFolder*>(drive->Root->FindLocalChild("srv"));
  ASSERT_NE(srv, nullptr);
  ASSERT_NE(drive->Root->FindLocalChild("top.txt"), nullptr);
  ASSERT_TRUE(List(srv));
  auto* file = dynamic_cast<TFile*>(srv->FindLocalChild("data.bin"));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->CachedSize, 0);
  // Asking for 100 bytes caches all 3000, as the check after it shows.
  ASSERT_TRUE(Read(file, 100));
  EXPECT_EQ(file->CachedSize, 3000);
  EXPECT_EQ(Content(file), data);

  TFile* up = NewLocalFile("up.txt", "payload");
  ASSERT_TRUE(Drained());
  EXPECT_EQ(server.Read("/up.txt"), "payload");
  // After the drain the upload has cleared the modified flag and set the server parent.
  EXPECT_FALSE(up->Modified);
  EXPECT_EQ(up->ServerParent, drive->Root);

  Stop();
  std::vector<TRunnerThread*> threads;
  drive->ReaderRunner->GetThreads(threads);
  drive->WriterRunner->GetThreads(threads);
  ASSERT_EQ(threads.size(), 3u);
  for (TRunnerThread* t : threads) EXPECT_TRUE(t->IdleEvent.IsSet());
  {
    TLockGuard guard(*drive);
    // The file is detached and reattached under its new name before the move is queued.
    up->SetLocalParent(nullptr);
    up->LocalName = "moved.txt";
    up->SetLocalParent(drive->Root);
    drive->WriterRunner->EnqueueMove(up);
  }
  EXPECT_EQ(drive->QueueText(), "move:moved.txt") << "stopped runners leave the queue alone";
  EXPECT_EQ(List(drive->Root), false) << "no listing while stopped";

  {
    TLockGuard guard(*drive);
    // Restarting the runners picks up the waiting move.
    drive->StartRunners();
  }
  ASSERT_TRUE(Drained());
  EXPECT_EQ(server.Read("/moved.txt"), "payload");
  EXPECT_EQ(up->ServerName, "moved.txt");
}

TEST_F(RunnerTest, WritesDuringAnUploadAreUploadedToo) {
  std::atomic<int> uploads{0};
  // Only on the first upload, a write changes f while the upload runs; this must cause a second
  // upload with the new bytes.
  server.DuringUpload = [&] {
    if (uploads++ == 0) {
      TLockGuard guard(*drive);
      int error = 0;
      auto* f = static_cast<TFile*>(drive->Root->FindLocalChild("f"));
      // Six bytes written at offset 0 overwrite the whole six-byte content.
      EXPECT_TRUE(f->WriteContent("second", 6, 0, false, error));
    }
  };
  Start();
  TFile* file = NewLocalFile("f", "first!");
  ASSERT_TRUE(Drained());
  EXPECT_EQ(uploads.load(), 2);
  EXPECT_EQ(server.Read("/f"), "second");
  EXPECT_FALSE(file->Modified);
}

// The copy of a file for its upload runs without the drive lock: callbacks and
// writes to the same file go on meanwhile. A file that changed during the copy
// is not sent from it: it stays modified and is sent again, so the server
// never gets a mix and the file is never marked sent with old bytes.
TEST_F(RunnerTest, AnUploadCopiesWithoutTheLockAndResendsAFileChangedDuringTheCopy) {
  // The 300000-byte content makes the copy long. The new text is shorter, so the writer truncates
  // first.
  const std::string before(300000, 'o'), after = "changed while the copy ran";
  std::atomic<int> uploads{0};
  server.DuringUpload = [&] { ++uploads; };
  std::promise<void> copying, resume;
  std::shared_future<void> resumed = resume.get_future().share();
  std::atomic<bool> armed{true};
  // Fires once: the first copy signals copying and then blocks until resume, holding the copy
  // mid-way while the writer thread runs.
  drive->DuringCopyOut = [&](TFile*, int64_t) {
    if (!armed.exchange(false)) return;
    copying.set_value();
    resumed.wait();
  };
  Start();
  TFile* file = NewLocalFile("f", before);
  ASSERT_EQ(copying.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::atomic<bool> changed{false};
  std::thread writer([&] {
    int error = 0;
    TLockGuard guard(*drive);
    EXPECT_TRUE(file->SetContentSize(0, error));
    EXPECT_TRUE(file->WriteContent(after.data(), after.size(), 0, false, error));
    changed = true;
  });
  // Had the copy held the lock, the writer could not finish before resume; changed turning true
  // shows it did.
  EXPECT_TRUE(WaitUntil([&] { return changed.load(); })) << "a write waited for the copy";
  resume.set_value();
  writer.join();
  ASSERT_TRUE(Drained());
  // One upload in all, so the stale copy never reached the server, and the server ends up with the
  // new text.
  EXPECT_EQ(uploads.load(), 1) << "the copy taken before the change went out";
  EXPECT_EQ(server.Read("/f"), after);
  EXPECT_FALSE(file->Modified);
}

TEST_F(RunnerTest, FailedRequestsAreRetriedOrGivenUp) {
  struct Case {
    const char* name;
    int failures;
    int retries;
    bool kept;
  };
  // Each case makes the server fail one write of f. With a retry left the write is redone; with
  // none the file is given up and removed locally.
  for (const Case& c : {Case{"retried", 1, 1, true}, Case{"given up", 1, 0, false}}) {
    // Clears the server copy left by the previous case.
    std::filesystem::remove(server.Root + "/f");
    drive = MakeDrive();
    // Set before Start, so no request runs with the default count.
    drive->RetriesLeft = c.retries;
    Start();
    TFile* file = drive->AddFile(drive->Root, "f", "content");
    file->Modified = true;  // no thread looks at it before it is queued
    server.FailNext("/f", c.failures);
    {
      TLockGuard guard(*drive);
      drive->WriterRunner->EnqueueWrite(file);
    }
    ASSERT_TRUE(Drained()) << c.name;
    // One write error is counted in both cases: the retry does not undo the count.
    EXPECT_EQ(drive->WriteErrors.load(), 1) << c.name;
    EXPECT_EQ(drive->Root->FindLocalChild("f") != nullptr, c.kept) << c.name;
    EXPECT_EQ(server.Read("/f"), c.kept ? "content" : "") << c.name;
    Stop();
    drive->FinalizeRunners();
    drive.reset();
  }
}

TEST_F(RunnerTest, AFailedDownloadRemovesTheFile) {
  server.Write("/a.bin", "0123456789");
  Start();
  ASSERT_TRUE(List(drive->Root));
  auto* file = dynamic_cast<TFile*>(drive->Root->FindLocalChild("a.bin"));
  ASSERT_NE(file, nullptr);
  // Holds the file so it can be inspected after the failed read discards it and removes it from
  // the tree.
  TRef<TFile> hold(file);
  server.FailNext("/a.bin", 1);
  EXPECT_FALSE(Read(file, 5));
  EXPECT_TRUE(file->Discarded);
  EXPECT_EQ(drive->Root->FindLocalChild("a.bin"), nullptr);
  EXPECT_FALSE(drive->Root->Listed) << "to be listed again";
}

TEST_F(RunnerTest, GoingOfflineWakesAListingWaiter) {
  // 50 ms of server latency keeps the listing in flight while the test goes offline.
  server.LatencyMs = 50;
  Start();
  TReaderListRequest* request;
  {
    TLockGuard guard(*drive);
    request = drive->ReaderRunner->RequestListing(drive->Root);
  }
  ASSERT_NE(request, nullptr);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = WaitRequest(request) ? 1 : 0; });
  {
    TLockGuard guard(*drive);
    // Going offline and deactivating the reader under the lock must make the waiter's WaitRequest
    // return false.
    drive->SetOffline(true);
    drive->ReaderRunner->SetActive(false);
  }
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}

TEST_F(RunnerTest, ALongWriteSessionEndsWithQueueDrained) {
  // Each upload moves the clock on 6000 ticks, making the write session long; QueueDrained must
  // still end at 1.
  server.DuringUpload = [&] { clock.Advance(6000); };
  Start();
  NewLocalFile("f", "x");
  ASSERT_TRUE(Drained());
  EXPECT_TRUE(WaitUntil([&] { return drive->QueueDrained.load() == 1; }));
}

// A worker whose first step meets a broken invariant.
class TBrokenStepThread : public TRunnerThread {
 public:
  using TRunnerThread::TRunnerThread;
  std::atomic<int> Steps{0};
  void Step() override {
    // InternalError on the first step only; later steps return normally.
    if (Steps++ == 0) InternalError("write queue and tree disagree");
  }
};

TEST_F(RunnerTest, AThreadLoopLogsABrokenInvariantAndGoesOn) {
  const std::string log = scratch.path() + "/drive.log";
  int32_t code = 0;
  std::string text;
  ASSERT_TRUE(drive->OpenLog(log, code, text)) << text;
  // The message is checked both on stderr and in the log file.
  testing::internal::CaptureStderr();
  {
    TSingleRunner runner(*drive);
    auto owned = std::make_unique<TBrokenStepThread>(runner);
    TBrokenStepThread* thread = owned.get();
    runner.SetThread(std::move(owned));
    {
      TLockGuard guard(*drive);
      runner.SetActive(true);
    }
    runner.Wake();
    ASSERT_TRUE(WaitUntil([&] { return thread->Steps.load() >= 1; }));
    // The loop survives the exception and takes the next step.
    ASSERT_TRUE(WaitUntil([&] {
      runner.Wake();
      return thread->Steps.load() >= 2;
    }));
    // Lets the runner go idle before it leaves scope and is destroyed.
    runner.WaitIdle();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  drive->CloseLog();
  const std::string line = "Exception in TBrokenStepThread: Internal error: write queue and tree disagree";
  EXPECT_NE(ReadFileBytes(log).find(line), std::string::npos) << ReadFileBytes(log);
  EXPECT_NE(err.find(line), std::string::npos) << err;
}

}  // namespace
}  // namespace DriveTest
