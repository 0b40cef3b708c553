// Transfers of the FTP engine against the service emulation: byte-exact files
// and buffers (plain and TLS, passive and active), appends, empty files,
// MODE Z, XCRC, resume both ways and the asynchronous transfers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/ftp/FtpTestSupport.h"
#include "tests/ftp/PipelineScenario.h"
#include "tests/support/EmulatorSuite.h"

using namespace FtpTest;
using Platform::TFtpConnection;

#include <functional>

namespace {

// Each test gets the suite's emulator and a fresh scratch folder; Home maps a remote name in
// alice's home to its file on this machine, so tests compare server-side bytes directly instead of
// downloading them back.
class FtpTransfer : public TestSupport::TEmulatorSuite {
 protected:
  std::string Home(const std::string& name) const { return emulator_->HomeOf("alice") + "/" + name; }
  TScratchDir scratch_;
};

struct TRoute {
  bool Tls;
  bool Passive;
  // Names each route in the trace, e.g. {true, false} gives "TLS/active".
  std::string Name() const { return std::string(Tls ? "TLS" : "plain") + (Passive ? "/passive" : "/active"); }
};
// All four combinations of TLS and data-connection direction, walked by the route tests.
const TRoute kRoutes[] = {{false, true}, {false, false}, {true, true}, {true, false}};

TEST_F(FtpTransfer, SizeIsAskedOnlyWhenTheSessionDoesNotKnowIt) {
  auto c = NewConnection(*emulator_, true, true);
  ASSERT_TRUE(c->Connect()) << c->SessionLog();
  // Counts the quoted SIZE command in the emulator's log, that is, SIZE commands that actually
  // reached the server.
  auto sizesOnTheWire = [&] {
    const std::string log = emulator_->FtpLog();
    size_t n = 0;
    for (size_t at = log.find("\"SIZE /k.bin\""); at != std::string::npos; at = log.find("\"SIZE /k.bin\"", at + 1))
      ++n;
    return n;
  };
  struct TStep {
    const char* What;
    std::function<void()> Do;
    int64_t Size;      // what GetSize then says
    size_t NewSizes;   // SIZE commands the server received for the step and the GetSize
  };
  // Each step gives the size GetSize must return and how many SIZE commands may reach the server
  // for the step plus that GetSize: a full upload needs none, asking again none, a change on the
  // server followed by another command one, an append one, and a download one, its own SIZE then
  // reused by GetSize.
  const TStep steps[] = {
      {"after an upload in full", [&] { ASSERT_TRUE(c->PutBytes("/k.bin", RandomBytes(1000, 1))); }, 1000, 0},
      {"asked again at once", [] {}, 1000, 0},
      {"changed by someone else, another command between",
       [&] {
         // The file is rewritten behind the session's back, so only a fresh SIZE can report 2000.
         WriteFile(Home("k.bin"), RandomBytes(2000, 2));
         ASSERT_TRUE(c->ChangeRemoteDir("/"));
       },
       2000, 1},
      {"after an append", [&] { ASSERT_TRUE(c->AppendBytes("/k.bin", RandomBytes(10, 3))); }, 2010, 1},
      {"a download right after: its own SIZE is known",
       [&] {
         std::vector<uint8_t> back;
         ASSERT_TRUE(c->GetBytes("/k.bin", back));
         EXPECT_EQ(back.size(), 2010u);
       },
       2010, 1},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    // Counted before Do so the difference covers the step and its GetSize only, e.g. 3 before and
    // 4 after gives 1.
    const size_t before = sizesOnTheWire();
    step.Do();
    EXPECT_EQ(c->GetSize("/k.bin"), step.Size) << c->SessionLog();
    EXPECT_EQ(sizesOnTheWire() - before, step.NewSizes) << emulator_->FtpLog();
  }
}

TEST_F(FtpTransfer, FilesAndBuffersAreByteExactOnEveryRoute) {
  // An odd size crosses chunk boundaries; XCRC is on so both ends agree.
  const auto file = RandomBytes(3 * 1024 * 1024 + 17, 1);
  const auto buffer = RandomBytes(70001, 2);
  for (const TRoute& r : kRoutes) {
    SCOPED_TRACE(r.Name());
    auto c = NewConnection(*emulator_, r.Tls, r.Passive);
    // AutoXcrc is on for Connect and toggled per transfer below, so the upload without the check
    // and the one with it are both compared with the same bytes.
    c->AutoXcrc = true;
    ASSERT_TRUE(c->Connect()) << c->SessionLog();
    WriteFile(scratch_ / "up.bin", file);
    // Without the check, plain uploads of files take the zero-copy path.
    c->AutoXcrc = false;
    ASSERT_TRUE(c->PutFile(scratch_ / "up.bin", "/file.bin")) << c->SessionLog();
    EXPECT_EQ(ReadFile(Home("file.bin")), file);
    c->AutoXcrc = true;
    ASSERT_TRUE(c->PutFile(scratch_ / "up.bin", "/file.bin")) << c->SessionLog();
    EXPECT_EQ(ReadFile(Home("file.bin")), file);
    ASSERT_TRUE(c->GetFile("/file.bin", scratch_ / "down.bin")) << c->SessionLog();
    EXPECT_EQ(ReadFile(scratch_ / "down.bin"), file);

    ASSERT_TRUE(c->PutBytes("/buffer.bin", buffer));
    std::vector<uint8_t> back;
    ASSERT_TRUE(c->GetBytes("/buffer.bin", back));
    EXPECT_EQ(back, buffer);

    // Appends add to what is there, from a file and from a buffer.
    ASSERT_TRUE(c->AppendBytes("/buffer.bin", buffer));
    WriteFile(scratch_ / "tail.bin", {1, 2, 3});
    ASSERT_TRUE(c->AppendFile(scratch_ / "tail.bin", "/buffer.bin"));
    // The buffer twice plus three bytes: 70001 + 70001 + 3 = 140005 bytes.
    auto expected = buffer;
    expected.insert(expected.end(), buffer.begin(), buffer.end());
    expected.insert(expected.end(), {1, 2, 3});
    EXPECT_EQ(ReadFile(Home("buffer.bin")), expected);

    // The drive creates files from an empty text; empty downloads work too.
    ASSERT_TRUE(c->CreateFileFromText("/empty.txt", ""));
    EXPECT_EQ(c->GetSize("/empty.txt"), 0);
    ASSERT_TRUE(c->GetBytes("/empty.txt", back));
    EXPECT_TRUE(back.empty());
  }
}

TEST_F(FtpTransfer, TlsDataConnectionsResumeTheControlSession) {
  auto c = NewConnection(*emulator_, true);
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(c->PutBytes("/resumed.bin", {1, 2, 3}));
  std::vector<uint8_t> back;
  ASSERT_TRUE(c->GetBytes("/resumed.bin", back));
  // Resumption of the TLS session is visible only in the session log, so the test searches it for
  // that line.
  EXPECT_NE(c->SessionLog().find("TLS session resumed on the data connection"), std::string::npos)
      << c->SessionLog();
}

TEST_F(FtpTransfer, ServersWithoutEpsvOrEprtGetPasvAndPort) {
  // The emulator answers 502 to both extended commands, so passive mode must fall back to PASV and
  // active mode to PORT; the log checks show both were sent, PORT with the loopback address.
  emulator_->SetFaults(R"({"error_reply": [{"command": "EPSV", "reply": "502 Not here."},
                                           {"command": "EPRT", "reply": "502 Not here."}]})");
  const auto data = RandomBytes(200000, 13);
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    auto c = NewConnection(*emulator_, false, passive);
    ASSERT_TRUE(c->Connect());
    ASSERT_TRUE(c->PutBytes("/fallback.bin", data)) << c->SessionLog();
    std::vector<uint8_t> back;
    ASSERT_TRUE(c->GetBytes("/fallback.bin", back)) << c->SessionLog();
    EXPECT_EQ(back, data);
  }
  std::string log = emulator_->FtpLog();
  EXPECT_NE(log.find("\"PASV\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"PORT 127,0,0,1,"), std::string::npos) << log;
}

TEST_F(FtpTransfer, MissingFilesFailAndTheSessionGoesOn) {
  auto c = NewConnection(*emulator_);
  ASSERT_TRUE(c->Connect());
  std::vector<uint8_t> data;
  EXPECT_FALSE(c->GetBytes("/no such file", data));
  WriteFile(scratch_ / "x", {4, 5, 6});
  // A failed download must leave the local target untouched, still holding its three bytes.
  EXPECT_FALSE(c->GetFile("/no such file", scratch_ / "x"));
  EXPECT_EQ(ReadFile(scratch_ / "x"), std::vector<uint8_t>({4, 5, 6})) << "left alone";
  EXPECT_FALSE(c->PutFile(scratch_ / "no local file", "/x"));
  // None of the failures above may close the control connection; the later upload proves it is
  // still usable.
  EXPECT_TRUE(c->IsConnected());
  EXPECT_TRUE(c->PutBytes("/after.bin", {7}));
}

TEST_F(FtpTransfer, PipelinedQueriesAndPassiveRepliesSentAhead) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto c = NewConnection(*emulator_, tls, true);
    ASSERT_TRUE(c->Connect()) << c->SessionLog();
    const std::string folder = tls ? "/pipe-tls" : "/pipe";
    ASSERT_TRUE(c->CreateRemoteDir(folder)) << c->SessionLog();
    RunPipelineScenario(*c, folder, folder + "/missing");
  }
}

TEST_F(FtpTransfer, ModeZIsByteExactWithFewerBytesOnTheWire) {
  const auto text = TextBytes(4 * 1024 * 1024);
  const auto noise = RandomBytes(1024 * 1024 + 5, 3);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto c = NewConnection(*emulator_, tls);
    c->AutoXcrc = true;
    ASSERT_TRUE(c->Connect());
    ASSERT_TRUE(c->SetModeZ()) << c->SessionLog();
    ASSERT_TRUE(c->PutBytes("/text.txt", text)) << c->SessionLog();
    // Under a tenth of 4 MiB, i.e. fewer than 419430 bytes, may cross the data connection, which
    // only compression of the repeating text allows.
    EXPECT_LT(c->LastTransferWireBytes(), int64_t(text.size() / 10));
    EXPECT_EQ(ReadFile(Home("text.txt")), text);
    std::vector<uint8_t> back;
    ASSERT_TRUE(c->GetBytes("/text.txt", back)) << c->SessionLog();
    EXPECT_LT(c->LastTransferWireBytes(), int64_t(text.size() / 10));
    EXPECT_EQ(back, text);
    // Incompressible data survives the stream as well.
    ASSERT_TRUE(c->PutBytes("/noise.bin", noise));
    ASSERT_TRUE(c->GetFile("/noise.bin", scratch_ / "noise.bin"));
    EXPECT_EQ(ReadFile(scratch_ / "noise.bin"), noise);
    // Listings come through the compressed stream too.
    EXPECT_GE(c->GetDirCount(), 2);
  }
}

TEST_F(FtpTransfer, XcrcMismatchFailsTheTransfer) {
  const auto data = RandomBytes(100000, 4);
  auto c = NewConnection(*emulator_);
  ASSERT_TRUE(c->Connect());
  // From here every XCRC reply carries a digest that cannot match; the first upload shows that
  // with AutoXcrc off no XCRC is sent, so the bad reply is never seen.
  emulator_->SetFaults(R"({"error_reply": {"command": "XCRC", "reply": "250 DEADBEEF"}})");
  c->AutoXcrc = false;
  EXPECT_TRUE(c->PutBytes("/crc.bin", data)) << "without AutoXcrc the reply is not asked for";
  c->AutoXcrc = true;
  EXPECT_FALSE(c->PutBytes("/crc.bin", data));
  std::vector<uint8_t> back;
  // Downloads are checked the same way and fail on the mismatch.
  EXPECT_FALSE(c->GetBytes("/crc.bin", back));
  EXPECT_NE(c->SessionLog().find("CRC mismatch"), std::string::npos);
  // Reset clears the fault, so the emulator's real digest matches the earlier upload and the
  // download succeeds.
  emulator_->Reset();
  EXPECT_TRUE(c->GetBytes("/crc.bin", back)) << c->SessionLog();
  EXPECT_EQ(back, data);
}

TEST_F(FtpTransfer, XcrcRepliesThatCompareNothing) {
  // The digest is on the last line of a multi-line reply; a server that
  // cannot name the path (ProFTPD: 501, or 550 for a path with blanks) skips
  // the check of that file; a 550 for a plain path is a failure.
  struct {
    // Each case holds the path, the injected XCRC reply and whether PutBytes must succeed; %s
    // becomes the correct digest, and \\r\\n stays a JSON escape that decodes to CR LF, making a
    // multi-line reply.
    const char* path;
    const char* reply;
    bool ok;
  } cases[] = {
      {"/crc.bin", "250-Computing CRC-32 digest\\r\\n250-still working\\r\\n250 %s", true},
      {"/crc.bin", "250-Computing CRC-32 digest\\r\\n250 DEADBEEF", false},
      {"/a b.bin", "501 Invalid number of parameters", true},
      {"/crc.bin", "501 Invalid number of parameters", true},
      {"/a b.bin", "550 a: No such file or directory", true},
      {"/crc.bin", "550 crc.bin: No such file or directory", false},
  };
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08X", 0x470B99F4u);  // CRC-32 of 01 02 03 04 05
  auto c = NewConnection(*emulator_);
  c->AutoXcrc = true;
  for (const auto& k : cases) {
    char reply[128];
    // Replies without %s pass through unchanged; the extra argument is ignored.
    std::snprintf(reply, sizeof reply, k.reply, crc);
    SCOPED_TRACE(std::string(k.path) + " " + reply);
    // Each case starts with the faults cleared and reconnects only if an earlier case left the
    // session closed.
    emulator_->Reset();
    if (!c->IsConnected()) {
      ASSERT_TRUE(c->Connect());
    }
    emulator_->SetFaults(std::string(R"({"error_reply": {"command": "XCRC", "reply": ")") + reply + "\"}}");
    EXPECT_EQ(c->PutBytes(k.path, data), k.ok) << c->SessionLog();
  }
}

TEST_F(FtpTransfer, InterruptedTransfersResumeInBothDirections) {
  const auto data = RandomBytes(2 * 1024 * 1024 + 3, 5);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto c = NewConnection(*emulator_, tls);
    c->AutoXcrc = true;  // the check covers the whole file, the resumed part included
    ASSERT_TRUE(c->Connect());
    WriteFile(scratch_ / "up.bin", data);

    // Upload cut after 600 kB; the next one continues the remote file. The
    // cut one runs without the check, which makes plain uploads zero-copy.
    emulator_->SetFaults(R"({"drop_data_after_bytes": 600000})");
    c->AutoXcrc = false;
    // The cut upload must fail and leave a remote file strictly between empty and full size, or
    // the resume below would prove nothing.
    EXPECT_FALSE(c->PutFile(scratch_ / "up.bin", "/resume.bin"));
    c->AutoXcrc = true;
    auto partial = ReadFile(Home("resume.bin"));
    ASSERT_GT(partial.size(), 0u);
    ASSERT_LT(partial.size(), data.size());
    emulator_->Reset();
    if (!c->IsConnected()) {
      ASSERT_TRUE(c->Connect());
    }
    // RestartNext makes this upload continue the remote file, so the log must show APPE; the flag
    // must be cleared after the one transfer.
    c->RestartNext = true;
    ASSERT_TRUE(c->PutFile(scratch_ / "up.bin", "/resume.bin")) << c->SessionLog();
    EXPECT_FALSE(c->RestartNext) << "applies to one transfer only";
    EXPECT_EQ(ReadFile(Home("resume.bin")), data);
    EXPECT_NE(emulator_->FtpLog().find("APPE /resume.bin"), std::string::npos);

    // Download cut after 700 kB; the next one asks REST for what is there.
    emulator_->SetFaults(R"({"drop_data_after_bytes": 700000})");
    EXPECT_FALSE(c->GetFile("/resume.bin", scratch_ / "down.bin"));
    size_t have = ReadFile(scratch_ / "down.bin").size();
    ASSERT_GT(have, 0u);
    ASSERT_LT(have, data.size());
    emulator_->Reset();
    if (!c->IsConnected()) {
      ASSERT_TRUE(c->Connect());
    }
    c->RestartNext = true;
    ASSERT_TRUE(c->GetFile("/resume.bin", scratch_ / "down.bin")) << c->SessionLog();
    EXPECT_EQ(ReadFile(scratch_ / "down.bin"), data);
    // have is the local size kept after the cut; if 700000 bytes were kept, the log must contain
    // "REST 700000", so the download resumed at exactly that offset.
    EXPECT_NE(emulator_->FtpLog().find("REST " + std::to_string(have)), std::string::npos);
  }
}

// Polls a flag for at most `seconds`.
template <class F>
bool WaitUntil(F done, double seconds = 30) {
  // Checks done every 20 ms and gives up with false once the deadline has passed.
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(FtpTransfer, AsynchronousTransfersReportFlagsCountsAndTheirOwnLog) {
  const auto data = RandomBytes(3 * 1024 * 1024, 6);
  WriteFile(scratch_ / "async.bin", data);
  auto c = NewConnection(*emulator_);
  c->AutoXcrc = true;
  ASSERT_TRUE(c->Connect());
  // Slow enough that the transfer is still running when we look.
  emulator_->SetFaults(R"({"data_rate_limit": 2000000})");
  ASSERT_TRUE(c->AsyncPutFileStart(scratch_ / "async.bin", "/async.bin"));
  // While the upload runs the connection refuses other work: GetSize returns -1 and Connect fails
  // with reason 300.
  EXPECT_FALSE(c->AsyncFinished());
  EXPECT_EQ(c->GetSize("/async.bin"), -1) << "one operation at a time";
  EXPECT_FALSE(c->Connect());
  EXPECT_EQ(c->ConnectFailReason(), 300);
  ASSERT_TRUE(WaitUntil([&] { return c->AsyncFinished(); }));
  EXPECT_TRUE(c->AsyncSuccess()) << c->AsyncLog();
  EXPECT_EQ(c->AsyncBytesSent(), int64_t(data.size()));
  // The byte count is also given as decimal text, e.g. "3145728" for 3 MiB.
  EXPECT_EQ(c->AsyncBytesSentText(), std::to_string(data.size()));
  EXPECT_NE(c->AsyncLog().find("STOR /async.bin"), std::string::npos);
  // The async log holds only this transfer's commands, so the SIZE sent above must not appear.
  EXPECT_EQ(c->AsyncLog().find("SIZE"), std::string::npos) << "its own log, not the whole conversation";
  EXPECT_EQ(ReadFile(Home("async.bin")), data);

  ASSERT_TRUE(c->AsyncGetFileStart("/async.bin", scratch_ / "back.bin"));
  ASSERT_TRUE(WaitUntil([&] { return c->AsyncFinished(); }));
  EXPECT_TRUE(c->AsyncSuccess()) << c->AsyncLog();
  EXPECT_EQ(c->AsyncBytesReceived(), int64_t(data.size()));
  EXPECT_EQ(ReadFile(scratch_ / "back.bin"), data);
  // After the async download ends, ordinary commands work again.
  EXPECT_EQ(c->GetSize("/async.bin"), int64_t(data.size())) << "the connection is free again";

  // A failing asynchronous transfer reports it in its flags and log.
  ASSERT_TRUE(c->AsyncGetFileStart("/missing.bin", scratch_ / "missing.bin"));
  ASSERT_TRUE(WaitUntil([&] { return c->AsyncFinished(); }));
  EXPECT_FALSE(c->AsyncSuccess());
  // The server's 550 for the missing file must show up in the async log.
  EXPECT_NE(c->AsyncLog().find("550"), std::string::npos);
}

TEST_F(FtpTransfer, ProgressEventsCountUpToHundred) {
  // Larger than what the kernel buffers on loopback, so sending takes a while.
  const auto data = RandomBytes(16 * 1024 * 1024, 7);
  auto c = NewConnection(*emulator_);
  // HeartbeatMs is set to 20 and the data rate is limited so each direction reports several values
  // while it runs.
  c->HeartbeatMs = 20;
  std::vector<int> up, down;
  c->OnUploadProgress = [&](int p) { up.push_back(p); };
  c->OnDownloadProgress = [&](int p) { down.push_back(p); };
  ASSERT_TRUE(c->Connect());
  emulator_->SetFaults(R"({"data_rate_limit": 32000000})");
  ASSERT_TRUE(c->PutBytes("/progress.bin", data));
  std::vector<uint8_t> back;
  ASSERT_TRUE(c->GetBytes("/progress.bin", back));
  // Each direction needs at least three values, never falling, starting below 100 and ending at
  // 100.
  for (auto* v : {&up, &down}) {
    ASSERT_GE(v->size(), 3u);
    EXPECT_TRUE(std::is_sorted(v->begin(), v->end()));
    EXPECT_EQ(v->back(), 100);
    EXPECT_LT(v->front(), 100);
  }
}

}  // namespace
