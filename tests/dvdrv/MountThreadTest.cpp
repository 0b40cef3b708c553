// The mount thread against a scripted file-system host: attempts and their
// error codes and log lines, the sleeps between attempts, the mount state,
// unmounting.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "FakeDrive.h"
#include "dvdrv/Mount.h"

namespace DriveTest {
namespace {

// Each Main takes the next scripted result; 0 means: mounted until Unmount.
class TScriptedDokan : public TDokan {
 public:
  // Consumed from the front, one per Main call. Once it is empty, every further Main acts as if 0
  // were scripted and blocks until Unmount or Stop.
  std::deque<int32_t> Results;
  bool CallFirst = false;  // a mounted session calls one callback
  // Clock tick at the entry of each Main, in call order. Its size is the attempt count that Calls
  // reports.
  std::vector<int64_t> MainTicks;
  // The drive's MountState as seen from inside each Main. It is read through the options' global
  // context before any result is returned.
  std::vector<int32_t> StateAtMain;
  TClock* Clock = nullptr;

  // Records the tick and state, then returns a nonzero scripted result at once. A zero result may
  // make one GetDiskFreeSpace callback, then waits on the condition variable until Unmount sets
  // the flag or Stop turns true.
  int32_t Main(const TDokanOptions& Options, const std::string&, const TDokanOperations& Operations,
               const std::atomic<bool>& Stop) override {
    std::unique_lock<std::mutex> lock(mutex_);
    MainTicks.push_back(Clock->TickCount());
    StateAtMain.push_back(Options.GlobalContext->MountState());
    int32_t result = Results.empty() ? 0 : Results.front();
    if (!Results.empty()) Results.pop_front();
    if (result != 0) return result;
    if (CallFirst) {
      // The mutex is released around the callback so an Unmount arriving meanwhile is not blocked.
      // The options copy gives the file info a pointer that lives through the call.
      lock.unlock();
      TDokanOptions options = Options;
      TDokanFileInfo info;
      info.DokanOptions = &options;
      uint64_t a, b, c;
      Operations.GetDiskFreeSpace(&a, &b, &c, &info);
      lock.lock();
    }
    // The predicate covers spurious wakeups and also an Unmount that came before the wait began,
    // since the flag stays set until read.
    signal_.wait(lock, [&] { return unmounted_ || Stop; });
    // Reset so the next mounted session waits for its own Unmount and does not return on this
    // one's.
    unmounted_ = false;
    return 0;
  }
  // Wakes a Main that waits in a mounted session; the drive letter argument is not used.
  void Unmount(char16_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    unmounted_ = true;
    signal_.notify_all();
  }
  // Read under the mutex because Main appends from the mount thread while the test polls from its
  // own thread.
  size_t Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return MainTicks.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  bool unmounted_ = false;
};

class MountThreadTest : public DriveFixture {
 protected:
  TScriptedDokan dokan;
  std::string logPath = scratch.path() + "/drive.log";
  // Wires the scripted host and the fixture's clock into the drive before any test mounts. It also
  // opens the log whose lines the tests count.
  void SetUp() override {
    DriveFixture::SetUp();
    dokan.Clock = &clock;
    drive->TestDokan = &dokan;
    int32_t code = 0;
    std::string text;
    ASSERT_TRUE(drive->OpenLog(logPath, code, text)) << text;
  }
  // Counts occurrences that may overlap, by restarting the search one character after each hit.
  int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(MountThreadTest, ThreeMountFailuresEndWithTheirCodeAndLogLines) {
  dokan.Results = {kDokanMountError, kDokanMountError, kDokanMountError};
  drive->Mount();
  // Time moves on by itself for the sleeps between attempts.
  while (drive->MountState() != 0) {
    // Advancing 100 ticks per real millisecond lets the retry sleeps pass quickly. The small step
    // bounds how late an attempt can start, which the gap checks below depend on.
    clock.Advance(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Joins the mount thread and clears the error, which is why the failures are checked in the log
  // and not on the drive.
  drive->SetMounted(false, true);
  ASSERT_EQ(dokan.Calls(), 3u);
  // Attempts are at least 5000 ticks apart. The 6000 bound on the second gap shows the next
  // attempt starts soon after its sleep is due, given 100-tick steps.
  EXPECT_GE(dokan.MainTicks[1] - dokan.MainTicks[0], 5000);
  EXPECT_GE(dokan.MainTicks[2] - dokan.MainTicks[1], 5000);
  EXPECT_LT(dokan.MainTicks[2] - dokan.MainTicks[1], 6000);
  // SetMounted clears the error; read it from the log of the attempts.
  std::string log = ReadFileBytes(logPath);
  EXPECT_EQ(Count(log, "Drive mount failed. Error Code: 00010005. Error details: \"Cannot mount the drive on the "
                       "specified drive letter\""),
            3)
      << log;
  // One start line for three attempts: retries log no fresh start, while each failure logs its own
  // line.
  EXPECT_EQ(Count(log, "Mounting drive on S:\\ ..."), 1);
  EXPECT_EQ(Count(log, "Drive stopped"), 1);
}

// Covers each host failure result plus an unknown negative value, which maps to the same code and
// text as the generic failure.
TEST_F(MountThreadTest, EachHostResultHasItsCode) {
  struct {
    int32_t Result;
    int32_t Code;
    const char* Text;
  } cases[] = {
      {kDokanError, 0x10001, "Virtual drive failure"},
      {kDokanDriveLetterError, 0x10002, "Bad drive letter"},
      {kDokanDriverInstallError, 0x10003, "Cannot install driver"},
      {kDokanStartError, 0x10004, "Cannot start driver"},
      {-9, 0x10001, "Virtual drive failure"},
  };
  for (const auto& c : cases) {
    // Three failures per case, so the thread gives up and MountState returns to 0. The error is
    // read before any SetMounted clears it.
    dokan.Results = {c.Result, c.Result, c.Result};
    drive->Mount();
    while (drive->MountState() != 0) {
      // Steps larger than in the test above shorten the run, since only the final error matters
      // here.
      clock.Advance(500);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // ErrorCode and ErrorText are read under the drive lock, as the mount thread writes them.
    TLockGuard guard(*drive);
    EXPECT_EQ(drive->ErrorCode, c.Code) << c.Result;
    EXPECT_EQ(drive->ErrorText, c.Text) << c.Result;
  }
}

TEST_F(MountThreadTest, UnmountingDuringTheRetrySleepsEndsWithinASecond) {
  dokan.Results = {kDokanMountError, kDokanMountError, kDokanMountError};
  drive->Mount();
  ASSERT_TRUE(WaitUntil([&] { return dokan.Calls() == 1; }));
  // The clock is not advanced, so the thread stays in its first retry sleep. SetMounted must
  // interrupt that sleep and not wait it out.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the sleeps; the clock stands still
  auto start = std::chrono::steady_clock::now();
  drive->SetMounted(false, true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(drive->MountState(), 0);
  // No second attempt is made once the unmount has been asked for.
  EXPECT_EQ(dokan.Calls(), 1u);
}

TEST_F(MountThreadTest, TheStateIsMountedOnlyOnceTheHostCallsIn) {
  dokan.Results = {0};
  drive->Mount();
  ASSERT_TRUE(WaitUntil([&] { return dokan.Calls() == 1; }));
  // Inside Main the state is already 1. With no callback it stays 1, so state 2 is reached only
  // after the host calls in.
  EXPECT_EQ(dokan.StateAtMain[0], 1);
  EXPECT_EQ(drive->MountState(), 1);
  drive->SetMounted(false, true);
  EXPECT_EQ(drive->MountState(), 0);

  dokan.Results = {0};
  // This session makes one GetDiskFreeSpace call, which moves the state to 2.
  dokan.CallFirst = true;
  drive->Mount();
  ASSERT_TRUE(WaitUntil([&] { return drive->MountState() == 2; }));
  // Mounting again while mounted does nothing.
  drive->Mount();
  // Still two calls: the Mount made while in state 2 started no attempt.
  EXPECT_EQ(dokan.Calls(), 2u);
  drive->SetMounted(false, true);
  EXPECT_EQ(drive->MountState(), 0);
  // Unmounting a drive that is not mounted only clears the error.
  drive->SetMounted(false, true);
  std::string log = ReadFileBytes(logPath);
  EXPECT_EQ(Count(log, "Drive successfully mounted"), 1);
  // Two unmount lines for two mounted sessions, so the extra SetMounted on an unmounted drive
  // logged none. Only the session with a callback logged success.
  EXPECT_EQ(Count(log, "Drive unmounted"), 2);
}

TEST_F(MountThreadTest, AnUnmountThatDoesNotWaitIsJoinedByTheDestruction) {
  dokan.Results = {0};
  drive->Mount();
  ASSERT_TRUE(WaitUntil([&] { return dokan.Calls() == 1; }));
  // Asks for the unmount without waiting for the mount thread, so the host's Main may still be
  // returning when the drive is destroyed.
  drive->SetMounted(false, false);
  drive.reset();  // waits for the mount thread's wind-down
}

}  // namespace
}  // namespace DriveTest
