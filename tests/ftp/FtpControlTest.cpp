// What other threads do to a running FTP operation: Disconnect, the abort
// check, AsyncAbort, throttles changed mid-transfer, and the rates. Bounds are
// generous; the measured figures are printed for the record.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/ftp/FtpTestSupport.h"

using namespace FtpTest;
using Platform::TFtpConnection;
using Clock = std::chrono::steady_clock;

namespace {

// The emulator is shared by the suite, so the 24 MiB file is written once; each test gets a fresh
// scratch_ directory, and SetUp resets the emulator.
class FtpControl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator_ = new TestSupport::TServiceEmulator();
    // At the 1 MB/s limit used below, these 25,165,824 bytes take about 25 s, so a download is
    // still running when stopped after 400 ms.
    WriteFile(emulator_->HomeOf("alice") + "/big.bin", RandomBytes(24 * 1024 * 1024, 9));
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  void SetUp() override { emulator_->Reset(); }
  static TestSupport::TServiceEmulator* emulator_;
  TScratchDir scratch_;
};
TestSupport::TServiceEmulator* FtpControl::emulator_ = nullptr;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs `operation` on a thread, waits until it is under way, calls `stop` on
// this thread and answers how long the operation took to return after that.
double StopLatencyMs(std::function<bool()> operation, std::function<void()> stop, bool& result) {
  // done is atomic because this thread reads it while the worker writes it; returned is read only
  // after join, which makes the worker's write visible.
  std::atomic<bool> done{false};
  Clock::time_point returned;
  std::thread worker([&] {
    result = operation();
    returned = Clock::now();
    done = true;
  });
  // The 400 ms head start makes sure stop hits a running operation. The EXPECT flags the case
  // where the operation had already returned, because the latency would then mean nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(done.load()) << "the operation should still be running";
  auto stopAt = Clock::now();
  stop();
  worker.join();
  // The span runs from just before stop is called until the operation returned, so it includes the
  // time stop itself takes.
  return Ms(returned - stopAt);
}

TEST_F(FtpControl, DisconnectFromAnotherThreadStopsEveryKindOfWait) {
  const auto upload = RandomBytes(8 * 1024 * 1024, 10);
  // The handler only reads one line and sends nothing, so a client connecting here waits for a
  // greeting that never comes.
  TLoopbackServer silent([](int fd) {
    std::string line;
    ReadLine(fd, line);
  });
  struct Case {
    const char* Name;
    bool Tls;
    std::function<bool(TFtpConnection&)> Operation;
  } cases[] = {
      {"download", false, [&](TFtpConnection& c) { return c.GetFile("/big.bin", scratch_ / "big.bin"); }},
      {"download over TLS", true, [&](TFtpConnection& c) { return c.GetFile("/big.bin", scratch_ / "big.bin"); }},
      {"upload", false, [&](TFtpConnection& c) { return c.PutBytes("/up.bin", upload); }},
      {"upload over TLS", true, [&](TFtpConnection& c) { return c.PutBytes("/up.bin", upload); }},
      {"waiting for a greeting", false, [&](TFtpConnection& c) {
         // The connection has already logged into the emulator; this case then reconnects to the
         // silent server, where Disconnect has to end the wait for a greeting.
         c.Port = silent.Port();
         c.ConnectTimeout = 30;
         return c.Connect();
       }},
  };
  // At 1 MB/s the 8 MiB upload (8,388,608 bytes) lasts about 8 s, long past the 400 ms head start.
  emulator_->SetFaults(R"({"data_rate_limit": 1000000})");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    auto c = NewConnection(*emulator_, k.Tls);
    ASSERT_TRUE(c->Connect());
    bool result = true;
    double ms = StopLatencyMs([&] { return k.Operation(*c); }, [&] { c->Disconnect(); }, result);
    std::printf("  %-24s stopped %.1f ms after Disconnect\n", k.Name, ms);
    EXPECT_FALSE(result);
    EXPECT_LT(ms, 500.0);
    EXPECT_FALSE(c->IsConnected());
  }
  EXPECT_EQ(NewConnection(*emulator_)->Connect(), true) << "the server is unharmed";
}

TEST_F(FtpControl, AbortCheckAndAsyncAbortStopTransfers) {
  emulator_->SetFaults(R"({"data_rate_limit": 1000000})");
  std::atomic<bool> cancelled{false};
  auto c = NewConnection(*emulator_);
  // This callback lets a cross-thread flag make the transfer stop, and the test expects a stop
  // within 500 ms of setting the flag.
  c->OnAbortCheck = [&](bool& abort) { abort = cancelled.load(); };
  ASSERT_TRUE(c->Connect());
  bool result = true;
  double ms = StopLatencyMs([&] { return c->GetFile("/big.bin", scratch_ / "big.bin"); },
                            [&] { cancelled = true; }, result);
  std::printf("  abort check: stopped %.1f ms after the flag was set\n", ms);
  EXPECT_FALSE(result);
  EXPECT_LT(ms, 500.0);

  cancelled = false;
  // The stop through the abort check left the connection needing a new Connect before the
  // asynchronous download.
  ASSERT_TRUE(c->Connect());
  // The log is cleared so that a "--> USER" found later can only come from a new login after the
  // asynchronous abort.
  c->ClearSessionLog();
  ASSERT_TRUE(c->AsyncGetFileStart("/big.bin", scratch_ / "async.bin"));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(c->AsyncFinished());
  auto at = Clock::now();
  c->AsyncAbort();
  while (!c->AsyncFinished() && Clock::now() - at < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("  async abort: finished %.1f ms after AsyncAbort\n", Ms(Clock::now() - at));
  EXPECT_TRUE(c->AsyncFinished());
  EXPECT_FALSE(c->AsyncSuccess());
  EXPECT_LT(Ms(Clock::now() - at), 500.0);
  // Received bytes above zero show the download was under way when it was aborted.
  EXPECT_GT(c->AsyncBytesReceived(), 0);
  // The stopped download kept the login: the next transfer runs on it.
  emulator_->SetFaults(R"({"data_rate_limit": null})");
  EXPECT_TRUE(c->IsConnected()) << c->SessionLog();
  EXPECT_TRUE(c->GetFile("/big.bin", scratch_ / "after.bin")) << c->SessionLog();
  EXPECT_EQ(c->SessionLog().find("--> USER"), std::string::npos) << "no new login: " << c->SessionLog();
}

// Bytes per second of a counter over `seconds`.
double Measure(const std::function<int64_t()>& counter, double seconds) {
  auto t0 = Clock::now();
  int64_t b0 = counter();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return double(counter() - b0) / std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST_F(FtpControl, ThrottlesChangedMidTransferShowInTheMeasuredRate) {
  const auto upload = RandomBytes(24 * 1024 * 1024, 11);
  WriteFile(scratch_ / "up.bin", upload);
  for (bool up : {false, true}) {
    SCOPED_TRACE(up ? "upload" : "download");
    auto c = NewConnection(*emulator_);
    ASSERT_TRUE(c->Connect());
    // This is a reference to the connection's field, so the later assignments change the limit of
    // the running transfer.
    auto& throttle = up ? c->BandwidthThrottleUp : c->BandwidthThrottleDown;
    std::function<int64_t()> bytes = [&] { return up ? c->AsyncBytesSent() : c->AsyncBytesReceived(); };
    std::function<int64_t()> rate = [&] { return up ? c->UploadRate() : c->DownloadRate(); };
    throttle = 1000000;
    ASSERT_TRUE(up ? c->AsyncPutFileStart(scratch_ / "up.bin", "/up.bin")
                   : c->AsyncGetFileStart("/big.bin", scratch_ / "big.bin"));
    // Each measurement waits 500 ms after a limit is set, which keeps the start and the switch out
    // of the window. About 2 MB at 1 MB/s plus 8 MB at 4 MB/s stay well within the 24 MiB.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double slow = Measure(bytes, 1.5);
    int64_t meterSlow = rate();
    throttle = 4000000;  // from this thread, while the transfer runs
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double fast = Measure(bytes, 1.5);
    int64_t meterFast = rate();
    throttle = 0;
    c->AsyncAbort();
    // This waits for the abort to finish, at most 250 × 20 ms = 5 s.
    for (int i = 0; i < 250 && !c->AsyncFinished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("  %s: 1 MB/s limit -> %.2f MB/s (meter %.2f); 4 MB/s limit -> %.2f MB/s (meter %.2f)\n",
                up ? "upload" : "download", slow / 1e6, meterSlow / 1e6, fast / 1e6, meterFast / 1e6);
    // The measured rates must fall within 0.5–1.5 MB/s for the 1 MB/s limit and 2.5–5.5 MB/s for
    // the 4 MB/s limit; the rate meter is checked against the same ranges, except that the fast
    // meter has no upper bound.
    EXPECT_GT(slow, 0.5e6);
    EXPECT_LT(slow, 1.5e6);
    EXPECT_GT(fast, 2.5e6);
    EXPECT_LT(fast, 5.5e6);
    EXPECT_GT(meterSlow, 0.5e6);
    EXPECT_LT(meterSlow, 1.5e6);
    EXPECT_GT(meterFast, 2.5e6);
    EXPECT_TRUE(c->AsyncFinished());
    // Once the transfer has finished, the meter must read 0.
    EXPECT_EQ(rate(), 0) << "no transfer, no rate";
  }
}

}  // namespace
