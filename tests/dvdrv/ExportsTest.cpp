// The drive library as the tray program sees it: loaded by name, every FS_
// export resolved one by one, a drive mounted on the service emulation,
// watched through the getters and the messages, and unmounted; the write-error
// question answered through the exports.
#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Messages.h"
#include "ServiceEmulator.h"
#include "TestBuffers.h"
#include "dvdrv/dvdrv.h"
#include "TestWait.h"

namespace {

// Each export's name appears here once; FIELD and RESOLVE expand the list into a typed field and a
// lookup, so a name added here gets both, and the count the first test expects must grow with it.
#define DVDRV_EXPORTS(X)                                                                                          \
  X(FS_Mount) X(FS_Unmount) X(FS_UnmountAll) X(FS_Lock) X(FS_Unlock) X(FS_GetMountState) X(FS_GetMountErrorCode)  \
  X(FS_GetMountErrorText) X(FS_GetOffline) X(FS_GetUsername) X(FS_GetPassword) X(FS_GetDriveLetter)               \
  X(FS_GetUsedCacheSpace) X(FS_ClearCache) X(FS_GetWriteQueueCount) X(FS_GetWriteQueueVolume)                     \
  X(FS_GetWriteQueueCurrentPath) X(FS_GetWriteQueueCurrentProgress) X(FS_GetWriteQueueSpeed) X(FS_GetNodeStatus)  \
  X(FS_GetNodeWriteQueueCount) X(FS_GetNodeWriteQueueVolume) X(FS_GetWriteRequestType)                            \
  X(FS_GetWriteRequestDriveIndex) X(FS_GetWriteRequestErrorCode) X(FS_GetWriteRequestErrorText)                   \
  X(FS_GetWriteRequestPath) X(FS_GetWriteRequestFileName) X(FS_SetWriteRequestStatus) X(FS_GetSyncWriteFileName)  \
  X(FS_GetSyncWriteDate1) X(FS_GetSyncWriteDate2) X(FS_SetSyncWriteStatus) X(FS_AssignBandwidthLimits)

// The library, its functions resolved by name.
struct TDriveLibrary {
  void* Handle = nullptr;
  int Resolved = 0;
// Each field has the pointer type of the header's declaration, so a call with wrong arguments
// fails to compile; the library's symbol is only cast to that type, never checked against it.
#define FIELD(name) decltype(&::name) name = nullptr;
  DVDRV_EXPORTS(FIELD)
#undef FIELD

  TDriveLibrary() {
    // RTLD_NOW binds the library's undefined symbols while loading, so a missing dependency makes
    // dlopen fail here rather than at a later call; RTLD_LOCAL keeps its symbols from resolving
    // libraries loaded afterwards.
    Handle = ::dlopen(DVDRV_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    // On failure Handle and every pointer stay null, so callers check Handle before calling
    // anything; dlerror() then holds the reason.
    if (!Handle) return;
#define RESOLVE(name)                                                  \
  name = reinterpret_cast<decltype(&::name)>(::dlsym(Handle, #name)); \
  Resolved += name != nullptr;
    DVDRV_EXPORTS(RESOLVE)
#undef RESOLVE
  }
  ~TDriveLibrary() {
    // Every resolved pointer dangles after dlclose; the fixture's TearDown unmounts before its
    // members, this one included, are destroyed.
    if (Handle) ::dlclose(Handle);
  }
};

using TestSupport::Until;

TEST(DriveExports, EveryExportResolvesAndEmptySlotsAnswerNothing) {
  TDriveLibrary lib;
  ASSERT_NE(lib.Handle, nullptr) << ::dlerror();
  EXPECT_EQ(lib.Resolved, 34);
  // With nothing mounted, each slot behaves as empty; EXPECT_STREQ also fails on a null pointer,
  // so empty text getters must return "" rather than null.
  for (int32_t slot : {0, 7, 31}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(lib.FS_GetMountState(slot), 0);
    EXPECT_EQ(lib.FS_GetMountErrorCode(slot), 0);
    EXPECT_STREQ(lib.FS_GetMountErrorText(slot), "");
    EXPECT_EQ(lib.FS_GetOffline(slot), 0);
    EXPECT_STREQ(lib.FS_GetUsername(slot), "");
    EXPECT_STREQ(lib.FS_GetPassword(slot), "");
    EXPECT_EQ(lib.FS_GetDriveLetter(slot), 0);
    EXPECT_EQ(lib.FS_GetUsedCacheSpace(slot), 0);
    EXPECT_EQ(lib.FS_GetWriteQueueCount(slot), 0);
    EXPECT_EQ(lib.FS_GetWriteQueueVolume(slot), 0);
    EXPECT_STREQ(lib.FS_GetWriteQueueCurrentPath(slot), "");
    EXPECT_EQ(lib.FS_GetWriteQueueCurrentProgress(slot), 0);
    EXPECT_EQ(lib.FS_GetWriteQueueSpeed(slot), 0);
    EXPECT_EQ(lib.FS_GetNodeStatus(slot, "a\\b"), 0);
    EXPECT_EQ(lib.FS_GetNodeWriteQueueCount(slot, "a"), 0);
    EXPECT_EQ(lib.FS_GetNodeWriteQueueVolume(slot, "a"), 0);
    lib.FS_ClearCache(slot);
    lib.FS_Lock(slot);
    lib.FS_Unlock(slot);
  }
  // -1 names no slot; this call and the two after it, with no drive mounted, only have to return.
  lib.FS_Unmount(-1);
  lib.FS_UnmountAll();
  lib.FS_AssignBandwidthLimits(1000, 2000);
}

// A real mount against the service emulation: the library's notifications arrive on window's
// queue, and seen keeps every message pumped so far.
class DriveExportsMounted : public ::testing::Test {
 protected:
  TestSupport::TScratchFolder scratch;
  std::unique_ptr<TestSupport::TServiceEmulator> emulator;
  TDriveLibrary lib;
  Platform::TMessageQueue window;
  std::vector<Platform::TMessage> seen;
  // config keeps c_str() pointers into these strings, so they must outlive it and stay unchanged
  // after SetUp fills it.
  std::string cache, logs, user = "alice", password = "secret";
  Common::TMountConfiguration config{};

  void SetUp() override {
    // gtest still runs TearDown after a skip, and TearDown then only unmounts through the already
    // loaded library.
    if (!TestSupport::HaveFuse())
      GTEST_SKIP() << "no real mount";
    ASSERT_NE(lib.Handle, nullptr);
    emulator = std::make_unique<TestSupport::TServiceEmulator>();
    emulator->SetEnvironment();
    ::setenv("DRAVEL_MOUNT_ROOT", (scratch.path() + "/mnt").c_str(), 1);
    cache = scratch.path() + "/cache/";
    logs = scratch.path() + "/log/";
    config.NotifyWindow = window.Handle();
    config.DriveLetter = 0;  // the first free letter
    config.CacheStrategy = 1;
    config.CacheFolder = cache.c_str();
    config.CacheSizeDiskPercentage = 10;
    config.SaveConnectionLogs = 1;
    config.LogFolder = logs.c_str();
    config.Client.ClientKind = 1;
    config.Client.Username = user.c_str();
    config.Client.Password = password.c_str();
    config.Client.Passive = 1;
    config.Client.Encryption = 1;  // as the tray program sets it by default
    config.Client.Compression = 1;
  }
  void TearDown() override {
    if (lib.Handle) lib.FS_UnmountAll();
  }
  void Pump() {
    // Each queued message goes to the handler, which appends it to seen and answers 0; nothing is
    // dropped, so later lookups still find earlier messages.
    window.Pump([&](const Platform::TMessage& m) -> intptr_t {
      seen.push_back(m);
      return 0;
    });
  }
  // LParam -1 matches any value, so a negative LParam cannot be searched for; the pointer returned
  // points into seen and holds only until the next Pump, whose push_back may move the elements.
  const Platform::TMessage* Find(uint32_t Msg, intptr_t LParam = -1) {
    Pump();
    for (auto& m : seen)
      if (m.Msg == Msg && (LParam < 0 || m.LParam == LParam)) return &m;
    return nullptr;
  }
  std::string MountPoint(int32_t Slot) {
    // Drive letter 'C' gives <scratch>/mnt/C.
    return scratch.path() + "/mnt/" + std::string(1, char(lib.FS_GetDriveLetter(Slot)));
  }
};

TEST_F(DriveExportsMounted, MountWatchAndUnmountAsTheTrayDoes) {
  // With no drive mounted the mount takes slot 0; the remount at the end of the test also gets 0.
  const int32_t slot = lib.FS_Mount(config);
  ASSERT_EQ(slot, 0);
  // Find pumps before it searches, so each poll of Until picks up newly posted messages.
  ASSERT_TRUE(Until([&] { return Find(0x701, 1) != nullptr; }));
  ASSERT_TRUE(Until([&] { return lib.FS_GetDriveLetter(slot) != 0; }));
  // DriveLetter 0 in the config asks for the first free letter, which here is 'C'.
  EXPECT_EQ(lib.FS_GetDriveLetter(slot), 'C');
  // The tray looks at the drive, which makes the first callback.
  ASSERT_TRUE(Until([&] {
    std::ifstream probe(MountPoint(slot) + "/.");
    return lib.FS_GetMountState(slot) == 2;
  })) << lib.FS_GetMountErrorText(slot);
  // The change to state 2 is posted too, as a 0x701 message with LParam 2.
  EXPECT_NE(Find(0x701, 2), nullptr);
  EXPECT_EQ(lib.FS_GetOffline(slot), 0);
  EXPECT_STREQ(lib.FS_GetUsername(slot), "alice");
  EXPECT_STREQ(lib.FS_GetPassword(slot), "secret");

  { std::ofstream(MountPoint(slot) + "/hello.txt") << "hello"; }
  // Waits until the user's home folder in the emulator holds the content and the write queue is
  // empty, so the checks below see a finished upload.
  ASSERT_TRUE(Until([&] {
    std::string s;
    std::ifstream in(emulator->HomeOf(user) + "/hello.txt");
    std::getline(in, s);
    return s == "hello" && lib.FS_GetWriteQueueCount(slot) == 0;
  }));
  // Node paths match case-sensitively and without a leading backslash: 1 only for "hello.txt", 0
  // for the other two spellings.
  EXPECT_EQ(lib.FS_GetNodeStatus(slot, "hello.txt"), 1);
  EXPECT_EQ(lib.FS_GetNodeStatus(slot, "HELLO.TXT"), 0);
  EXPECT_EQ(lib.FS_GetNodeStatus(slot, "\\hello.txt"), 0);
  // The current path still holds the last request's path, in slash form, after the queue has
  // drained.
  EXPECT_STREQ(lib.FS_GetWriteQueueCurrentPath(slot), "/hello.txt");
  EXPECT_NE(Find(0x704), nullptr);
  EXPECT_GT(lib.FS_GetUsedCacheSpace(slot), 0);

  // FS_Unmount returns once the slot is cleared: the getters read 0 right after it, and a 0x701
  // message with LParam 0 has been posted.
  lib.FS_Unmount(slot);
  EXPECT_EQ(lib.FS_GetMountState(slot), 0);
  EXPECT_EQ(lib.FS_GetDriveLetter(slot), 0);  // the slot is empty
  EXPECT_NE(Find(0x701, 0), nullptr);
  // The slot is free again.
  EXPECT_EQ(lib.FS_Mount(config), 0);
}

TEST_F(DriveExportsMounted, UnmountIsRefusedWhileAQuestionIsOpen) {
  const int32_t slot = lib.FS_Mount(config);
  ASSERT_TRUE(Until([&] {
    std::ifstream probe(MountPoint(slot) + "/.");
    return lib.FS_GetMountState(slot) == 2;
  })) << lib.FS_GetMountErrorText(slot);
  // From now on the emulator answers MKD with a 550 reply, so creating the folder on the server
  // fails.
  emulator->SetFaults(R"({"error_reply": {"command": "MKD", "reply": "550 Refused"}})");
  // mkdir succeeds on the mount; the failure comes later, from the queued request, and reaches the
  // window as a 0x703 message.
  ASSERT_EQ(::mkdir((MountPoint(slot) + "/refused").c_str(), 0755), 0);
  ASSERT_TRUE(Until([&] { return Find(0x703) != nullptr; }, 20000));
  // The message's LParam is the request's handle, which each FS_GetWriteRequest* call and
  // FS_SetWriteRequestStatus take.
  void* question = reinterpret_cast<void*>(Find(0x703)->LParam);
  EXPECT_EQ(lib.FS_GetWriteRequestType(question), 2);
  EXPECT_EQ(lib.FS_GetWriteRequestDriveIndex(question), slot);
  EXPECT_EQ(lib.FS_GetWriteRequestErrorCode(question), 0x20701);
  EXPECT_STREQ(lib.FS_GetWriteRequestPath(question), "/refused");
  EXPECT_NE(std::string(lib.FS_GetWriteRequestErrorText(question)).find("Failed to create remote dir"),
            std::string::npos);
  EXPECT_NE(std::string(lib.FS_GetWriteRequestFileName(question)).find("OutPacket"), std::string::npos);
  // Refused: the drive stays, and answers its getters meanwhile.
  const auto start = std::chrono::steady_clock::now();
  // The refused unmount must return within two seconds rather than wait for the answer.
  lib.FS_Unmount(slot);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(lib.FS_GetMountState(slot), 2);
  // The failed folder creation is the one request still queued.
  EXPECT_EQ(lib.FS_GetWriteQueueCount(slot), 1);
  // Given up: the folder leaves the drive, and the unmount goes through.
  lib.FS_SetWriteRequestStatus(question, 1);
  ASSERT_TRUE(Until([&] { return lib.FS_GetWriteQueueCount(slot) == 0; }));
  // The kernel forgets the name once the drive's notice reaches it (from a
  // thread of its own, just after).
  EXPECT_TRUE(Until([&] { return ::access((MountPoint(slot) + "/refused").c_str(), F_OK) != 0; }));
  // With no question open, this unmount goes through and the slot reads state 0.
  lib.FS_Unmount(slot);
  EXPECT_EQ(lib.FS_GetMountState(slot), 0);
}

}  // namespace
