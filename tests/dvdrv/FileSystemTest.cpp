// The callback table called directly, for the results the kernel never lets
// through (dispositions, share conflicts, 145, 183, the "Recycled" folder)
// and for the rules a real mount cannot isolate (short reads, read-only
// shares, names, free space, cache-file I/O racing changes).
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "FakeDrive.h"

namespace DriveTest {
namespace {

// Calls the callback table directly: each file info carries options whose GlobalContext is the
// drive, which is how a callback finds its drive, and every traced line is collected.
class FileSystemTest : public DriveFixture {
 protected:
  TDokanOptions options;
  const TDokanOperations& ops = DriveOperations();
  std::vector<std::string> traces;
  std::mutex traceMutex;

  void SetUp() override {
    DriveFixture::SetUp();
    options.GlobalContext = drive.get();
    // Callbacks may trace from other threads, as in the racing tests, so lines are appended under
    // traceMutex.
    SetTraceHook([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(traceMutex);
      traces.push_back(line);
    });
  }
  void TearDown() override {
    // The hook goes first; then each info's context is closed, so the reference-count check in
    // DriveFixture's TearDown finds no node still held.
    SetTraceHook(nullptr);
    for (auto& info : infos) ops.CloseFile("", info.get());
    infos.clear();
    DriveFixture::TearDown();
  }
  // Owns each info made for a test, so every pointer handed out stays valid until TearDown closes
  // them all.
  std::vector<std::unique_ptr<TDokanFileInfo>> infos;
  TDokanFileInfo* Info() {
    infos.push_back(std::make_unique<TDokanFileInfo>());
    infos.back()->DokanOptions = &options;
    return infos.back().get();
  }
  int32_t Create(const char* path, uint32_t access, uint32_t disposition, uint32_t share = 7,
                 TDokanFileInfo* info = nullptr) {
    // Without an info argument a fresh one is used, which TearDown still closes if the open kept a
    // context.
    return ops.CreateFile(path, access, share, disposition, 0, info ? info : Info());
  }
  void Close(TDokanFileInfo* info) {
    // Cleanup first, then CloseFile; DeleteOnClose and the upload of a handle's writes take effect
    // in this pair.
    ops.Cleanup("", info);
    ops.CloseFile("", info);
  }
  std::string Read(const char* path, int64_t offset, uint32_t length, int32_t& result) {
    // Reads through a fresh info, with no open before it; the buffer is trimmed to the bytes done,
    // so a failing read that copied nothing returns "".
    std::string out(length, '\0');
    uint32_t done = 0;
    result = ops.ReadFile(path, out.data(), length, &done, offset, Info());
    out.resize(done);
    return out;
  }
  TFolder* Folder(TFolder* parent, const std::string& name, bool readOnly = false) {
    // ReadOnly is set after AddFolder has released the drive lock, before any callback can see the
    // folder.
    TFolder* f = drive->AddFolder(parent, name);
    f->ReadOnly = readOnly;
    return f;
  }
};

TEST_F(FileSystemTest, CreateFileAnswersEachDispositionAsDesigned) {
  drive->AddFile(drive->Root, "file", "content");
  Folder(drive->Root, "folder");
  struct {
    const char* Path;
    uint32_t Access;
    uint32_t Disposition;
    int32_t Result;
  } cases[] = {
      {"\\file", kFileReadData, kCreateNew, -kErrorFileExists},
      {"\\file", kFileReadData, kCreateAlways, -kErrorInvalidAccess},
      {"\\file", kFileReadData, kTruncateExisting, -kErrorInvalidAccess},
      {"\\file", kFileReadData, kOpenExisting, 0},
      {"\\file", kFileReadData, kOpenAlways, kErrorAlreadyExists},
      {"\\file", kFileReadData, 6, -kErrorInvalidParameter},
      {"/folder", kFileReadData, kOpenExisting, kErrorAlreadyExists},
      {"folder//", kFileReadData, kOpenAlways, kErrorAlreadyExists},
      {"\\folder", kFileReadData, kCreateNew, -kErrorInvalidParameter},
      {"\\folder", kFileWriteData, kCreateAlways, -kErrorInvalidParameter},
      {"\\missing", kFileReadData, kOpenExisting, -kErrorFileNotFound},
      {"\\missing", kFileWriteData, kTruncateExisting, -kErrorFileNotFound},
      {"\\missing", kFileReadData, 7, -kErrorInvalidParameter},
      {"\\nowhere\\new", kFileWriteData, kCreateNew, -kErrorPathNotFound},
      {"\\file\\new", kFileWriteData, kCreateNew, -kErrorPathNotFound},
      {"\\", kFileReadData, kOpenExisting, kErrorAlreadyExists},
  };
  // A negative result is a refusal, 0 a new or plain open, and the positive kErrorAlreadyExists an
  // existing folder or an open-always of an existing file; dispositions 6 and 7 lie outside the
  // named ones and give invalid parameter.
  for (const auto& c : cases) {
    // "/folder" and "folder//" reach the same folder as \folder, since paths fold separators.
    TDokanFileInfo* info = Info();
    EXPECT_EQ(Create(c.Path, c.Access, c.Disposition, 7, info), c.Result) << c.Path << " " << c.Disposition;
    // The context is kept exactly when the open succeeded.
    EXPECT_EQ(info->ContextHandle != nullptr, c.Result >= 0) << c.Path << " " << c.Disposition;
    Close(info);
  }
  // Truncating dispositions empty the file; the one that opens an existing
  // file gives +183.
  EXPECT_EQ(Create("\\file", kFileWriteData, kCreateAlways), kErrorAlreadyExists);
  // The lock is held to the end of the test body, so it is released before TearDown closes the
  // infos.
  TLockGuard guard(*drive);
  TFile* file = static_cast<TFile*>(drive->Root->FindLocalChild("file"));
  EXPECT_EQ(file->Size, 0);
  EXPECT_TRUE(file->Modified);
}

TEST_F(FileSystemTest, NewFilesAreCreatedWithDispositionsOneTwoAndFour) {
  // Each disposition that may create gives 0 for a missing name, and the queue holds each file's
  // create and write in the order of the opens.
  for (auto [name, disposition] : {std::pair{"a", kCreateNew}, {"b", kCreateAlways}, {"c", kOpenAlways}}) {
    TDokanFileInfo* info = Info();
    EXPECT_EQ(ops.CreateFile(name, kFileWriteData, 7, disposition, 0, info), 0) << name;
    Close(info);
  }
  // A new file is modified (empty): its upload follows its creation.
  EXPECT_EQ(drive->QueueText(), "create:a write:a create:b write:b create:c write:c");
}

TEST_F(FileSystemTest, ShareModesOfOpenHandlesDecideConflicts) {
  drive->AddFile(drive->Root, "f", "x");
  struct {
    uint32_t FirstAccess, FirstShare, SecondAccess, SecondShare;
    int32_t Second;
  } cases[] = {
      // A first handle that shares only reading refuses a writer.
      {kFileReadData, kFileShareRead, kFileWriteData, 7, -kErrorSharingViolation},
      // A writer refuses a second opener that does not share writing.
      {kFileWriteData, 7, kFileReadData, kFileShareRead, -kErrorSharingViolation},
      // Delete access while the first handle allows deletion.
      {kFileReadData, kFileShareRead | kFileShareDelete, kDeleteAccess, 7, 0},
      {kFileReadData, kFileShareRead, kDeleteAccess, 7, -kErrorSharingViolation},
      {kFileReadData, 7, kFileReadData | kFileWriteData, 7, 0},
  };
  // Each case opens a fresh first handle and closes both before the next, so no handle of one case
  // meets the next.
  for (const auto& c : cases) {
    TDokanFileInfo* first = Info();
    ASSERT_EQ(Create("f", c.FirstAccess, kOpenExisting, c.FirstShare, first), 0);
    TDokanFileInfo* second = Info();
    EXPECT_EQ(Create("f", c.SecondAccess, kOpenExisting, c.SecondShare, second), c.Second);
    Close(second);
    Close(first);
  }
  // Truncation checks conflicts too.
  TDokanFileInfo* reader = Info();
  ASSERT_EQ(Create("f", kFileReadData, kOpenExisting, kFileShareRead, reader), 0);
  // A truncating open is refused against a reader that shares only reading, just as a plain writer
  // is.
  EXPECT_EQ(Create("f", kFileWriteData, kTruncateExisting), -kErrorSharingViolation);
  Close(reader);
}

TEST_F(FileSystemTest, FoldersAnswer183AndDirectoryNotEmpty) {
  TFolder* folder = Folder(drive->Root, "d");
  drive->AddFile(folder, "inside", "x");
  Folder(drive->Root, "empty");
  // CreateDirectory gives a negative kErrorAlreadyExists for an existing folder or file, unlike
  // CreateFile's positive one; a missing parent gives path not found.
  EXPECT_EQ(ops.CreateDirectory("d", Info()), -kErrorAlreadyExists);
  EXPECT_EQ(ops.CreateDirectory("d\\inside", Info()), -kErrorAlreadyExists);
  EXPECT_EQ(ops.CreateDirectory("nowhere\\x", Info()), -kErrorPathNotFound);
  TDokanFileInfo* info = Info();
  ASSERT_EQ(ops.OpenDirectory("d", info), 0);
  EXPECT_TRUE(info->IsDirectory);
  // A non-empty folder cannot be deleted, even through a handle opened on it.
  EXPECT_EQ(ops.DeleteDirectory("d", info), -kErrorDirNotEmpty);
  Close(info);
  EXPECT_EQ(ops.DeleteDirectory("empty", Info()), 0);
  // Calls aimed at the wrong kind of node fail: folder deletion on a file and file deletion on a
  // folder are invalid access, and OpenDirectory on a file is path not found.
  EXPECT_EQ(ops.DeleteDirectory("d\\inside", Info()), -kErrorInvalidAccess);
  EXPECT_EQ(ops.DeleteFile("d", Info()), -kErrorInvalidAccess);
  EXPECT_EQ(ops.OpenDirectory("d\\inside", Info()), -kErrorPathNotFound);
  // Delete on close through the handle removes the folder and what it holds.
  TDokanFileInfo* doomed = Info();
  ASSERT_EQ(ops.OpenDirectory("d", doomed), 0);
  doomed->DeleteOnClose = true;
  // Closing with DeleteOnClose queues the child's deletion before its folder's.
  Close(doomed);
  EXPECT_EQ(drive->QueueText(), "delete:inside delete:d");
  TLockGuard guard(*drive);
  EXPECT_EQ(drive->Root->FindLocalChild("d"), nullptr);
}

TEST_F(FileSystemTest, MovesFollowTheReplaceAndRecycledRules) {
  drive->AddFile(drive->Root, "a", "1");
  drive->AddFile(drive->Root, "b", "2");
  Folder(drive->Root, "d");
  Folder(drive->Root, kRecycledName);
  struct {
    const char* From;
    const char* To;
    bool Replace;
    int32_t Result;
  } cases[] = {
      {"missing", "x", false, -kErrorPathNotFound},
      {"a", "b", false, -kErrorAlreadyExists},
      {"a", "d", true, -kErrorFileExists},
      {"d", "a", true, -kErrorFileExists},
      {"a", "nowhere\\a", false, -kErrorPathNotFound},
      {"a", "..", false, -kErrorInvalidName},
      {"a", "a", true, 0},
  };
  // A missing source or target folder is path not found; without replace an existing target is
  // kErrorAlreadyExists; with replace, a file onto a folder or a folder onto a file is
  // kErrorFileExists; ".." is an invalid name; a file moved onto its own name with replace answers
  // 0.
  for (const auto& c : cases)
    EXPECT_EQ(ops.MoveFile(c.From, c.To, c.Replace, Info()), c.Result) << c.From << " -> " << c.To;
  // Replacing b with a leaves one file named b, which then moves into d under the new name c.
  EXPECT_EQ(ops.MoveFile("a", "b", true, Info()), 0);
  EXPECT_EQ(ops.MoveFile("b", "d\\c", false, Info()), 0);
  {
    TLockGuard guard(*drive);
    ASSERT_NE(drive->Root->FindLocalChild("d"), nullptr);
    EXPECT_NE(static_cast<TFolder*>(drive->Root->FindLocalChild("d"))->FindLocalChild("c"), nullptr);
    EXPECT_EQ(drive->Root->FindLocalChild("a"), nullptr);
    EXPECT_EQ(drive->Root->FindLocalChild("b"), nullptr);
  }
  // Moving into the root's "Recycled" deletes.
  EXPECT_EQ(ops.MoveFile("d", "Recycled\\d", false, Info()), 0);
  // The queue is read outside the lock, since QueueText takes the lock itself.
  const std::string queue = drive->QueueText();
  EXPECT_NE(queue.find("delete:d"), std::string::npos) << queue;
  TLockGuard guard(*drive);
  EXPECT_EQ(drive->Root->FindLocalChild("d"), nullptr);
}

TEST_F(FileSystemTest, ListingsHideRecycledAndOfflineHidesPartlyCachedFiles) {
  drive->AddFile(drive->Root, "full", "abc");
  TFile* partial = drive->AddFile(drive->Root, "partial", "");
  {
    TLockGuard guard(*drive);
    // The size is raised while nothing is cached, so the file is partly cached: 0 of 100 bytes.
    partial->Size = 100;
  }
  Folder(drive->Root, kRecycledName);
  TFolder* sub = Folder(drive->Root, "sub");
  Folder(sub, kRecycledName);
  auto list = [&](const char* path) {
    std::string names;
    TFillFindData fill = [&](const TFindData& d, TDokanFileInfo*) {
      names += std::string(d.FileName) + ((d.FileAttributes & kAttributeDirectory) ? "/ " : " ");
      return 0;
    };
    EXPECT_EQ(ops.FindFiles(path, fill, Info()), 0);
    return names;
  };
  // Folders end with "/ " and files with " "; the root's Recycled folder is hidden, a sub-folder's
  // is listed.
  EXPECT_EQ(list(""), "full partial sub/ ");
  EXPECT_EQ(list("sub"), "Recycled/ ");
  drive->Offline = true;
  // Offline, the partly cached file drops out of the listing; the fully cached file and the
  // folders stay.
  EXPECT_EQ(list(""), "full sub/ ");
  // Listing a file's path is refused.
  EXPECT_EQ(ops.FindFiles("full", [](const TFindData&, TDokanFileInfo*) { return 0; }, Info()),
            -kErrorInvalidAccess);
}

TEST_F(FileSystemTest, AReadThatCannotGetItsBytesFailsInsteadOfComingBackShort) {
  TFile* file = drive->AddFile(drive->Root, "f", std::string(100, 'x'));
  {
    TLockGuard guard(*drive);
    file->Size = 1000;  // 900 bytes are still on the server; the reader is not running
  }
  int32_t result = 0;
  // 50 bytes lie inside the 100 cached ones, so this read succeeds.
  Read("f", 0, 50, result);
  EXPECT_EQ(result, 0);
  // 500 bytes reach past the cache: the read fails with nothing copied instead of returning the
  // 100 it has.
  std::string got = Read("f", 0, 500, result);
  EXPECT_EQ(result, -kErrorReadFault);
  EXPECT_TRUE(got.empty());
  // Writing and truncating need the whole content too.
  TDokanFileInfo* info = Info();
  ASSERT_EQ(Create("f", kFileWriteData, kOpenExisting, 7, info), 0);
  uint32_t written = 0;
  EXPECT_EQ(ops.WriteFile("f", "y", 1, &written, 0, info), -kErrorReadFault);
  EXPECT_EQ(ops.SetEndOfFile("f", 10, info), -kErrorReadFault);
  EXPECT_EQ(ops.SetAllocationSize("f", 500, info), -kErrorReadFault);
  Close(info);
  // Reading at and beyond the end is not an error.
  drive->AddFile(drive->Root, "g", "abc");
  // Offset 1 of "abc" with room for 10 gives the two bytes left; offset 3 is the end and gives
  // none, both with result 0.
  EXPECT_EQ(Read("g", 1, 10, result), "bc");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Read("g", 3, 10, result), "");
  EXPECT_EQ(result, 0);
}

TEST_F(FileSystemTest, ReadOnlySharesRefuseWriteAndDeleteAccessUpFront) {
  // Both folders are marked read-only on their own, so the cases show refusal at each level, not
  // inheritance.
  TFolder* shares = Folder(drive->Root, "Partages", true);
  TFolder* inner = Folder(shares, "inner", true);
  drive->AddFile(shares, "doc", "shared");
  drive->AddFile(inner, "deep", "x");
  struct {
    const char* Path;
    uint32_t Access;
    uint32_t Disposition;
    int32_t Result;
  } cases[] = {
      {"Partages\\doc", kFileReadData, kOpenExisting, 0},
      {"Partages\\doc", kFileWriteData, kOpenExisting, -kErrorAccessDenied},
      {"Partages\\doc", kDeleteAccess, kOpenExisting, -kErrorAccessDenied},
      {"Partages\\doc", kFileWriteData, kTruncateExisting, -kErrorAccessDenied},
      {"Partages\\doc", kFileWriteData, kOpenAlways, -kErrorAccessDenied},
      {"Partages\\new", kFileWriteData, kCreateNew, -kErrorAccessDenied},
      {"Partages\\inner\\deep", kFileWriteData, kOpenExisting, -kErrorAccessDenied},
      {"Partages\\inner", kDeleteAccess, kOpenExisting, -kErrorAccessDenied},
      {"Partages", kDeleteAccess, kOpenExisting, -kErrorAccessDenied},
      {"Partages\\inner", kFileReadData, kOpenExisting, kErrorAlreadyExists},
  };
  // Write, delete, truncating and creating access are refused at the open; read access is granted,
  // and a read-only folder opened for reading answers the usual positive kErrorAlreadyExists.
  for (const auto& c : cases) {
    TDokanFileInfo* info = Info();
    EXPECT_EQ(Create(c.Path, c.Access, c.Disposition, 7, info), c.Result) << c.Path;
    Close(info);
  }
  uint32_t written = 0;
  // Path-based calls that change content or names are refused as well.
  EXPECT_EQ(ops.WriteFile("Partages\\doc", "x", 1, &written, 0, Info()), -kErrorAccessDenied);
  EXPECT_EQ(ops.SetEndOfFile("Partages\\doc", 0, Info()), -kErrorAccessDenied);
  EXPECT_EQ(ops.DeleteFile("Partages\\doc", Info()), -kErrorAccessDenied);
  EXPECT_EQ(ops.DeleteDirectory("Partages\\inner", Info()), -kErrorAccessDenied);
  EXPECT_EQ(ops.DeleteDirectory("Partages", Info()), -kErrorAccessDenied);
  EXPECT_EQ(ops.CreateDirectory("Partages\\new", Info()), -kErrorAccessDenied);
  EXPECT_EQ(ops.MoveFile("Partages\\doc", "moved", false, Info()), -kErrorAccessDenied);
  EXPECT_EQ(ops.MoveFile("Partages\\inner", "moved", false, Info()), -kErrorAccessDenied);
  TByHandleFileInformation information;
  ASSERT_EQ(ops.GetFileInformation("Partages\\doc", &information, Info()), 0);
  // A read-only node reports the read-only attribute and nothing else.
  EXPECT_EQ(information.FileAttributes, kAttributeReadOnly);
  // No refused call left anything in the write queue.
  EXPECT_EQ(drive->QueueSize(), 0u);
}

TEST_F(FileSystemTest, NamesTheServerCannotHoldAreRefused) {
  // A name of exactly kMaxNameBytes bytes passes; one byte more gives kErrorFilenameExcedRange, as
  // "." and ".." give kErrorInvalidName, for files and folders alike.
  const std::string tooLong(kMaxNameBytes + 1, 'n');
  const std::string longest(kMaxNameBytes, 'n');
  const std::pair<std::string, int32_t> refused[] = {
      {".", kErrorInvalidName}, {"..", kErrorInvalidName}, {tooLong, kErrorFilenameExcedRange}};
  for (const auto& [name, result] : refused) {
    EXPECT_EQ(Create(name.c_str(), kFileWriteData, kCreateNew), -result) << name.size();
    EXPECT_EQ(ops.CreateDirectory(name.c_str(), Info()), -result) << name.size();
  }
  TDokanFileInfo* info = Info();
  EXPECT_EQ(Create(longest.c_str(), kFileWriteData, kCreateNew, 7, info), 0);
  Close(info);
}

TEST_F(FileSystemTest, FreeSpaceNeverGoesNegative) {
  struct {
    int64_t Total, Used;
    uint64_t Free;
  } cases[] = {{1000, 400, 600}, {1000, 1000, 0}, {1000, 5000, 0}};
  for (const auto& c : cases) {
    {
      TLockGuard guard(*drive);
      drive->QuotaTotal = c.Total;
      drive->QuotaUsed = c.Used;
    }
    // The starting values differ from the expected ones, so the call must write each output.
    uint64_t available = 1, total = 0, free = 1;
    ASSERT_EQ(ops.GetDiskFreeSpace(&available, &total, &free, Info()), 0);
    EXPECT_EQ(available, c.Free);
    EXPECT_EQ(free, c.Free);
    EXPECT_EQ(total, uint64_t(c.Total));
  }
  char volume[8], system[32];
  uint32_t serial = 0, maxName = 0, flags = 0;
  ASSERT_EQ(ops.GetVolumeInformation(volume, sizeof volume, &serial, &maxName, &flags, system, sizeof system, Info()),
            0);
  // The volume buffer holds 8 bytes; only its first six characters are compared.
  EXPECT_EQ(std::string(volume, 6), "@Selvo");
  EXPECT_EQ(std::string(system), kFileSystemName);
  EXPECT_EQ(serial, kVolumeSerial);
  EXPECT_EQ(maxName, 256u);
}

TEST_F(FileSystemTest, WritesThroughAHandleQueueOneUploadWhenTheLastWriterCloses) {
  TDokanFileInfo* first = Info();
  ASSERT_EQ(Create("doc", kFileWriteData | kFileReadData, kCreateNew, 7, first), 0);
  TDokanFileInfo* second = Info();
  ASSERT_EQ(Create("doc", kFileWriteData, kOpenExisting, 7, second), 0);
  uint32_t written = 0;
  ASSERT_EQ(ops.WriteFile("doc", "hello", 5, &written, 0, first), 0);
  // WriteToEndOfFile makes the second write land after "hello" despite its offset 0.
  second->WriteToEndOfFile = true;
  ASSERT_EQ(ops.WriteFile("doc", " world", 6, &written, 0, second), 0);
  // While another writer is still open, closing the first queues no upload; the single write entry
  // comes with the last writer's close.
  Close(first);
  EXPECT_EQ(drive->QueueText(), "create:doc");
  Close(second);
  EXPECT_EQ(drive->QueueText(), "create:doc write:doc");
  int32_t result = 0;
  // Both writes end up in one content, read back through a fresh info.
  EXPECT_EQ(Read("doc", 0, 100, result), "hello world");
}

TEST_F(FileSystemTest, TheFirstCallbackMarksTheDriveMountedAndFailuresAreTraced) {
  // Mount state is 0 until the first callback; that callback, even a failing one, sets state 2 and
  // notifies once, and later callbacks notify no more.
  EXPECT_EQ(drive->MountState(), 0);
  EXPECT_EQ(Create("missing", kFileReadData, kOpenExisting), -kErrorFileNotFound);
  EXPECT_EQ(drive->MountState(), 2);
  EXPECT_EQ(drive->MountStateNotices.load(), 1);
  Create("missing", kFileReadData, kOpenExisting);
  EXPECT_EQ(drive->MountStateNotices.load(), 1);
  std::lock_guard<std::mutex> lock(traceMutex);
  // Both failing opens are traced, one line each, naming the call, its arguments and the error
  // number.
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0], "CreateFile(missing,1,7,3,0) FAILED (Error 2)");
}

TEST_F(FileSystemTest, HandlesOfADiscardedNodeFailWithAReadFault) {
  TFile* file = drive->AddFile(drive->Root, "f", "content");
  TDokanFileInfo* info = Info();
  ASSERT_EQ(Create("f", kFileReadData | kFileWriteData, kOpenExisting, 7, info), 0);
  {
    TLockGuard guard(*drive);
    file->Discard();  // the last reference but the context's goes: the node is freed
  }
  char buffer[8];
  uint32_t done = 0;
  // Repeated, to show the failure stays the same on a second call once the node is gone.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ops.ReadFile("f", buffer, sizeof buffer, &done, 0, info), -kErrorReadFault);
    EXPECT_EQ(ops.WriteFile("f", "x", 1, &done, 0, info), -kErrorReadFault);
    EXPECT_EQ(ops.SetEndOfFile("f", 0, info), -kErrorReadFault);
    TByHandleFileInformation information;
    EXPECT_EQ(ops.GetFileInformation("f", &information, info), -kErrorPathNotFound);
  }
  // Cleanup reports an invalid handle, while CloseFile still answers 0 and releases the context.
  EXPECT_EQ(ops.Cleanup("f", info), -kErrorInvalidHandle);
  EXPECT_EQ(ops.CloseFile("f", info), 0);
}

// Content reads and changes run without the drive lock, each on a pin of the
// file: a read waits for a change in progress and a change for the reads, so
// a read racing truncations and rewrites sees one whole state, never a mix
// of old bytes and new ones or zeros.
TEST_F(FileSystemTest, ReadsRacingTruncationsAndRewritesSeeOneWholeState) {
  // The reader asks for 64 KiB at offset 64 KiB, bytes 65536 to 131071, which lie inside the
  // 131072 zero-filled bytes of the half size, so every non-empty state covers the chunk whole.
  constexpr uint32_t kSize = 256 * 1024, kChunk = 64 * 1024;
  drive->AddFile(drive->Root, "f", std::string(kSize, 'A'));
  TDokanFileInfo* writer = Info();
  ASSERT_EQ(Create("f", kFileReadData | kFileWriteData, kOpenExisting, 7, writer), 0);
  TDokanFileInfo* reader = Info();
  ASSERT_EQ(Create("f", kFileReadData, kOpenExisting, 7, reader), 0);
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    const std::string a(kSize, 'A'), b(kSize, 'B');
    uint32_t done = 0;
    // 150 rounds of truncate to 0, extend with zeros to half, and rewrite whole; round 0 writes B,
    // round 1 A, and so on alternately.
    for (int i = 0; i < 150; ++i) {
      EXPECT_EQ(ops.SetEndOfFile("f", 0, writer), 0);
      EXPECT_EQ(ops.SetEndOfFile("f", kSize / 2, writer), 0);  // zeros
      EXPECT_EQ(ops.WriteFile("f", (i % 2 ? a : b).data(), kSize, &done, 0, writer), 0);
    }
    stop = true;
  });
  int reads = 0, mixed = 0;
  std::string buffer(kChunk, '?');
  while (!stop) {
    uint32_t done = 0;
    ASSERT_EQ(ops.ReadFile("f", buffer.data(), kChunk, &done, kChunk, reader), 0);
    ++reads;
    if (done == 0) continue;  // the file was empty
    // Zeros (half the size: the chunk lies inside), all A or all B.
    const char first = buffer[0];
    // A read counts as mixed when it is short, starts with a byte none of the three states holds,
    // or has any byte different from its first.
    if (done != kChunk || (first != 0 && first != 'A' && first != 'B') ||
        buffer.find_first_not_of(first, 0) < done)
      ++mixed;
  }
  changer.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
}

// The bytes go to or come from the cache file with the drive lock left: other
// callbacks answer meanwhile. A file discarded while its bytes move fails the
// call (a read fault for reads, a write fault for writes), never a success
// with bytes of a file that is gone.
TEST_F(FileSystemTest, ContentIOLeavesTheLockAndFailsWhenTheFileIsDiscardedMeanwhile) {
  // Runs once reading and once writing, each round with its own file, handle and hook.
  for (const bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "write" : "read");
    TFile* file = drive->AddFile(drive->Root, "f", "content");
    drive->AddFile(drive->Root, "other", "x");
    TDokanFileInfo* info = Info();
    ASSERT_EQ(Create("f", kFileReadData | kFileWriteData, kOpenExisting, 7, info), 0);
    std::promise<void> inside, resume;
    std::shared_future<void> resumed = resume.get_future().share();
    std::atomic<bool> armed{true};
    // Only the first (un)scrambling blocks: it clears armed, reports that the call is inside, then
    // waits for resume.
    drive->DuringScramble = [&] {
      if (!armed.exchange(false)) return;
      inside.set_value();
      resumed.wait();
    };
    std::promise<int32_t> result;
    std::thread call([&] {
      char buffer[16];
      uint32_t done = 0;
      result.set_value(writing ? ops.WriteFile("f", "new", 3, &done, 0, info)
                               : ops.ReadFile("f", buffer, sizeof buffer, &done, 0, info));
    });
    // Waits until the call is blocked inside its content I/O, with a limit so that a call which
    // never scrambles fails the test instead of hanging.
    ASSERT_EQ(inside.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The lock is free: another file answers, and the file can be discarded.
    TByHandleFileInformation information;
    // Answering for another file while the call is blocked shows that the call has left the drive
    // lock.
    EXPECT_EQ(ops.GetFileInformation("other", &information, Info()), 0);
    {
      TLockGuard guard(*drive);
      file->Discard();
    }
    resume.set_value();
    call.join();
    drive->DuringScramble = nullptr;
    // The call finds its file discarded and fails instead of reporting the bytes it moved.
    EXPECT_EQ(result.get_future().get(), writing ? -kErrorWriteFault : -kErrorReadFault);
    // Contexts are released and the leftover file discarded, so the next round adds "f" and
    // "other" to an empty root.
    for (auto& i : infos) ops.CloseFile("", i.get());
    infos.clear();
    TLockGuard guard(*drive);
    if (TNode* other = drive->Root->FindLocalChild("other")) other->Discard();
  }
}

// FlushFileBuffers answers "invalid access" for a handle without write access
// (the host turns that into success for fsync); a handle that wrote has its
// file recorded as modified in the session.
TEST_F(FileSystemTest, FlushFileBuffersNeedsWriteAccess) {
  drive->AddFile(drive->Root, "f", "content");
  struct {
    uint32_t Access;
    int32_t Result;
  } cases[] = {
      {kFileReadData, -kErrorInvalidAccess},
      {kFileWriteData, 0},
      {kFileReadData | kFileWriteData, 0},
  };
  // Each case opens its own handle, so the flush result depends only on that handle's access.
  for (const auto& c : cases) {
    TDokanFileInfo* info = Info();
    ASSERT_EQ(Create("f", c.Access, kOpenExisting, 7, info), 0);
    EXPECT_EQ(ops.FlushFileBuffers("f", info), c.Result) << c.Access;
  }
}

TEST_F(FileSystemTest, DrivePathsFoldSeparators) {
  // Both separators are folded: runs collapse to one backslash, leading and trailing ones are
  // dropped, and the root or an empty path gives "".
  EXPECT_EQ(DrivePath("\\"), "");
  EXPECT_EQ(DrivePath("/a//b/"), "a\\b");
  EXPECT_EQ(DrivePath("\\\\a\\/b"), "a\\b");
  EXPECT_EQ(DrivePath(""), "");
}

}  // namespace
}  // namespace DriveTest
