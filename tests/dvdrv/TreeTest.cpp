// The tree and its cache: reference counts, handles, discards, cache numbers,
// cache files and their scrambling, the start-up check of the cache folder.
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <set>
#include <utility>
#include <unistd.h>

#include "FakeDrive.h"

namespace DriveTest {
namespace {

using TreeTest = DriveFixture;

// Each case first takes some cache numbers with server files, then creates a local file. The
// expected number is the lowest positive integer not in the used set: {1, 2, 4} leaves 3, {2, 3}
// leaves 1, and {1..9} gives 10, one past the highest.
TEST_F(TreeTest, NewFileTakesTheSmallestFreeCacheNumber) {
  struct Case {
    std::vector<int32_t> used;
    int32_t expected;
  };
  for (const Case& c : std::vector<Case>{{{1, 2, 4}, 3},
                                                 {{1, 2, 3}, 4},
                                                 {{}, 1},
                                                 {{2, 3}, 1},
                                                 {{1, 2, 3, 4, 5, 7, 8, 9}, 6},
                                                 {{1, 3, 4, 5, 6, 7, 8, 9, 10}, 2},
                                                 {{1, 2, 3, 4, 5, 6, 7, 8, 10}, 9},
                                                 {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 10}}) {
    // A fresh drive for each case keeps the numbers taken in one case out of the next.
    drive = MakeDrive();
    TLockGuard guard(*drive);
    TDateTime now = drive->CurrentTime();
    // The last argument is the cache number n, so before the local file asks for one, the drive's
    // taken numbers are exactly c.used.
    for (int32_t n : c.used)
      TFile::Create(drive.get(), drive->Root, drive->Root, "f" + std::to_string(n), "f" + std::to_string(n), now,
                    now, now, 0, n);
    TFile* fresh = TFile::CreateLocal(drive.get(), now, "new", drive->Root);
    EXPECT_EQ(fresh->CacheNumber, c.expected);
    // The last check of this test shows the name is eight uppercase hex digits: 0x2A becomes
    // "0000002A".
    EXPECT_EQ(fresh->CacheName, CacheFileName(c.expected));
  }
  EXPECT_EQ(CacheFileName(0x2A), "0000002A");
}

TEST_F(TreeTest, ClaimingATakenCacheNumberIsAnInternalError) {
  TLockGuard guard(*drive);
  TDateTime now = drive->CurrentTime();
  TFile::Create(drive.get(), drive->Root, drive->Root, "a", "a", now, now, now, 0, 7);
  // A cache number of -1 leaves b with number 0, that is, none assigned yet.
  TFile* b = TFile::Create(drive.get(), drive->Root, drive->Root, "b", "b", now, now, now, 0, -1);
  EXPECT_EQ(b->CacheNumber, 0);
  // Number 7 already belongs to "a", so claiming it throws instead of letting two files share one
  // cache file.
  EXPECT_THROW(drive->AssignCacheNumber(b, 7), EInternalError);
  // Passing 0 lets the drive choose. Only 7 is taken, so the smallest free number is 1.
  drive->AssignCacheNumber(b, 0);
  EXPECT_EQ(b->CacheNumber, 1);
}

TEST_F(TreeTest, AFreshCacheNumberDeletesALeftoverCacheFile) {
  // A stale file already sits under the first name a new file will get.
  WriteFileBytes(Cache("00000001"), "stale");
  TFile* file = drive->AddFile(drive->Root, "a");
  EXPECT_EQ(file->CacheName, "00000001");
  // The new file takes number 1 and the leftover file is removed, so its old bytes are never read
  // as the new file's content.
  EXPECT_FALSE(Exists(Cache("00000001")));
}

TEST_F(TreeTest, ACacheDirectoryIsMadeWithItsMissingParentsPrivate) {
  // Several components below the scratch folder do not exist, so PrepareCacheDirectory must create
  // the parents as well.
  const std::string path = scratch.path() + "/home/.cache/dravel/S";
  int32_t code = 0;
  std::string text;
  ASSERT_TRUE(PrepareCacheDirectory(path, code, text)) << text;
  EXPECT_EQ(Mode(path), 0700);
  // An intermediate parent gets mode 0700 too, not only the final folder.
  EXPECT_EQ(Mode(scratch.path() + "/home/.cache"), 0700);
  EXPECT_TRUE(PrepareCacheDirectory(path, code, text)) << "an existing one is taken as it is";
  // A file in the way is an error with its text.
  WriteFileBytes(scratch.path() + "/file", "x");
  // A regular file stands where a folder is needed, so "/file/S" cannot be created. The failure
  // comes back through code and text.
  EXPECT_FALSE(PrepareCacheDirectory(scratch.path() + "/file/S", code, text));
  EXPECT_EQ(code, 0x201);
  EXPECT_NE(text.find("Failed to create cache directory"), std::string::npos) << text;
}

TEST(KeyTableTest, KeyFollowsTheGeneratorAndRepeatsEvery256Bytes) {
  TKeyTable keys;
  const int64_t a = 0x1111222233334444LL, b = 0x0F0F0F0F0F0F0F0FLL;
  keys.Fill(a, b);
  // The generator starts from the XOR of the two seeds. Each key byte is the low byte of the
  // 64-bit state before the state is stepped by a multiply-add.
  uint64_t state = uint64_t(a ^ b);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(keys[i], uint8_t(state)) << i;
    state = state * 6364136223846793005ULL + 1;
  }
  // The key is the generator's low byte, whose period is 256: the 65,536-byte
  // table is one 256-byte key written 256 times, for any seeds.
  for (const auto& [seedA, seedB] : {std::pair{a, b}, std::pair{int64_t(0), int64_t(0)},
                                     std::pair{int64_t(-1), int64_t(0x123456789ABCDEFLL)}}) {
    TKeyTable table;
    table.Fill(seedA, seedB);
    // repeatsNot stays kKeyTableSize until the first index whose byte differs from its match in
    // the first 256 bytes, and the loop stops there.
    size_t repeatsNot = kKeyTableSize;
    for (size_t i = 256; i < kKeyTableSize && repeatsNot == kKeyTableSize; ++i)
      if (table[i] != table[i % 256]) repeatsNot = i;
    EXPECT_EQ(repeatsNot, kKeyTableSize) << "seeds " << seedA << ", " << seedB;
    // No shorter period: the 256 bytes are every byte value once.
    std::set<uint8_t> values;
    // If the set of the first 256 bytes has size 256, each byte value occurs exactly once.
    for (size_t i = 0; i < 256; ++i) values.insert(table[i]);
    EXPECT_EQ(values.size(), 256u) << "seeds " << seedA << ", " << seedB;
  }
  // Byte i of the data takes Key[i mod 65536]; with the key's period, the wrap
  // at the table's end falls on the same bytes. Blocks scramble independently.
  std::string whole(65537 + 100, '\0');
  keys.Apply(whole.data(), whole.size(), 0);
  // Index 65536 wraps to key index 0, and index 256 equals index 0 through the 256-byte period.
  EXPECT_EQ(uint8_t(whole[65536]), keys[0]);
  EXPECT_EQ(uint8_t(whole[256]), keys[0]);
  EXPECT_EQ(uint8_t(whole[0]), keys[0]);
  std::string pieces(whole.size(), '\0');
  // Two calls, the second starting at offset 65530, must give the same bytes as one call from 0.
  keys.Apply(pieces.data(), 65530, 0);
  keys.Apply(pieces.data() + 65530, pieces.size() - 65530, 65530);
  EXPECT_EQ(pieces, whole);
  // A second Apply restores the zeros, because XOR with the same key undoes itself.
  keys.Apply(whole.data(), whole.size(), 0);
  EXPECT_EQ(whole, std::string(whole.size(), '\0'));
  // Any start and length, across the table's end: byte i takes
  // Key[(offset + i) mod 65536], whatever steps the code takes.
  for (int64_t offset : {int64_t(1), int64_t(7), int64_t(65521), int64_t(65536) * 3 + 5}) {
    for (size_t length : {size_t(1), size_t(15), size_t(16), size_t(17), size_t(33), size_t(70001)}) {
      std::string bytes(length, '\x5A');
      keys.Apply(bytes.data(), length, offset);
      size_t wrong = length;
      for (size_t i = 0; i < length && wrong == length; ++i)
        if (uint8_t(bytes[i]) != uint8_t(0x5A ^ keys[size_t((uint64_t(offset) + i) % 65536)])) wrong = i;
      EXPECT_EQ(wrong, length) << "offset " << offset << ", length " << length;
    }
  }
}

TEST_F(TreeTest, CacheCheckDeletesUnusedFilesAndDropsMismatchedOnes) {
  const std::string logName = scratch.path() + "/drive.log";
  int32_t code = 0;
  std::string text;
  // The check writes its findings to the log, so a log is opened first and read back after
  // CloseLog.
  ASSERT_TRUE(drive->OpenLog(logName, code, text));
  TFile* good = drive->AddFile(drive->Root, "good", "twelve bytes");
  TFile* bad = drive->AddFile(drive->Root, "bad", "twelve bytes");
  const std::string badCache = Cache(bad->CacheName);
  // The node records twelve bytes but this file holds ten, and the size mismatch marks the cache
  // file as damaged.
  WriteFileBytes(badCache, "ten bytes!");
  // "0000000A" is a cache-style name that no node uses. The other names are the drive's own files
  // or are not hex, so the check must leave them alone.
  for (const char* name : {"0000000A", "Session", "InPacket1", "OutPacket", "notahex!"}) WriteFileBytes(Cache(name), "x");

  {
    TLockGuard guard(*drive);
    drive->CheckCacheDirectory();
  }
  drive->CloseLog();

  EXPECT_FALSE(Exists(Cache("0000000A")));
  for (const char* name : {"Session", "InPacket1", "OutPacket", "notahex!"}) EXPECT_TRUE(Exists(Cache(name))) << name;
  // The node with the wrong-sized cache file is removed from the tree, and the node whose size
  // matches stays.
  EXPECT_EQ(drive->Root->FindLocalChild("bad"), nullptr);
  EXPECT_EQ(drive->Root->FindLocalChild("good"), good);
  EXPECT_FALSE(Exists(badCache)) << "the cache file goes with its node";
  std::string log = ReadFileBytes(logName);
  // Log lines end in CR LF.
  EXPECT_NE(log.find("Unused cache file deleted: \"0000000A\"\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Cache change --- File lost: \"bad\" (12 Bytes, modified on "), std::string::npos) << log;
  EXPECT_NE(log.find("The file cached data is corrupted (10 Bytes instead of 12)\r\n"), std::string::npos) << log;
}

TEST_F(TreeTest, DeleteOnCloseSpreadsToEveryHandleOfTheNode) {
  TFile* file = drive->AddFile(drive->Root, "a");
  TLockGuard guard(*drive);
  // first shares read and delete. second, opened with delete-on-close set, must set the flag on
  // first as well.
  TNodeHandle* first = file->OpenHandle(kAccessRead, kShareRead | kShareDelete, false);
  TNodeHandle* second = file->OpenHandle(kAccessDelete, kShareAll, true);
  EXPECT_TRUE(first->DeleteOnClose);
  TNodeHandle* third = file->OpenHandle(kAccessWrite, kShareRead | kShareWrite, false);
  EXPECT_TRUE(third->DeleteOnClose) << "a new handle inherits it from the last one";
  // AccessUnion ORs the access of every open handle, and ShareIntersection ANDs their share modes:
  // (read|delete) & all & (read|write) leaves read.
  EXPECT_EQ(file->AccessUnion, kAccessRead | kAccessWrite | kAccessDelete);
  EXPECT_EQ(file->ShareIntersection, kShareRead);
  EXPECT_EQ(file->OpenCount.load(), 3);
  second->Release();
  // Releasing second removes its delete access from the union. The intersection of the two handles
  // left is still kShareRead.
  EXPECT_EQ(file->AccessUnion, kAccessRead | kAccessWrite);
  EXPECT_EQ(file->ShareIntersection, kShareRead);
  first->Release();
  third->Release();
  EXPECT_EQ(file->AccessUnion, 0);
  // With no handle open, the union is 0 and the intersection goes back to kShareAll, the neutral
  // value for AND.
  EXPECT_EQ(file->ShareIntersection, kShareAll);
  EXPECT_EQ(file->RefCount(), 2) << "held by its two parents only";
}

TEST_F(TreeTest, DiscardInvalidatesEveryOpenHandle) {
  TFolder* folder = drive->AddFolder(drive->Root, "docs");
  TFile* file = drive->AddFile(folder, "a", "abc");
  const std::string cachePath = file->CachePath();
  // Two file-system contexts, each holding the node and its handle.
  TNodeHandle* handles[2];
  {
    TLockGuard guard(*drive);
    // Each context takes a node reference with AddRef as well as opening its own handle.
    for (auto& h : handles) {
      file->AddRef();
      h = file->OpenHandle(kAccessRead, kShareAll, false);
    }
  }
  std::vector<std::string> notices;
  // The hook records each shell notice, prefixing removals with "removed ", and checks that the
  // drive lock is not held while it runs.
  drive->SetShellNotifyHook([&](TShellChange change, const std::string& path) {
    EXPECT_FALSE(drive->HeldByCurrentThread());
    notices.push_back((change == TShellChange::scRemoveItem ? "removed " : "") + path);
  });
  {
    TLockGuard guard(*drive);
    // Discarding the folder also discards its file. The notices wait and are delivered only after
    // the guard is left.
    folder->Discard();
    EXPECT_TRUE(notices.empty()) << "never delivered inside the drive lock";
  }
  // Each folder that changed, and each name that left it.
  EXPECT_EQ(notices,
            (std::vector<std::string>{"\\", "removed \\docs", "\\docs\\", "removed \\docs\\a"}));
  for (TNodeHandle* h : handles) {
    EXPECT_TRUE(h->Invalid);
    h->Release();  // the contexts close; the node is not released again
  }
  // The discard also deletes the file's cache file.
  EXPECT_FALSE(Exists(cachePath));
  EXPECT_EQ(drive->CountNodes(), 1);
  EXPECT_EQ(drive->Root->LocalChildCount(), 0);
  // The discard clears the root's Listed flag.
  EXPECT_FALSE(drive->Root->Listed);
}

TEST_F(TreeTest, NamesAreExactAndCaseSensitive) {
  TFile* lower = drive->AddFile(drive->Root, "a");
  TFile* upper = drive->AddFile(drive->Root, "A");
  EXPECT_EQ(drive->Root->FindLocalChild("a"), lower);
  EXPECT_EQ(drive->Root->FindLocalChild("A"), upper);
  // A trailing space counts, because lookup compares names exactly.
  EXPECT_EQ(drive->Root->FindLocalChild("a "), nullptr);
  // Files added by AddFile also appear under their server names.
  EXPECT_TRUE(drive->Root->HasServerChild("A"));
  EXPECT_FALSE(drive->Root->HasServerChild("b"));
  // A second "a" in the same folder throws.
  EXPECT_THROW(drive->AddFile(drive->Root, "a"), EInternalError);
}

TEST_F(TreeTest, BytesAddedByExtendingAFileAreZeros) {
  TFile* file = drive->AddFile(drive->Root, "a", "hello");
  TLockGuard guard(*drive);
  int error = 0;
  // Growing the file from 5 to 10 bytes adds five zeros. The write at offset 20 leaves ten more,
  // so the size becomes 22 with 15 zeros in the middle.
  ASSERT_TRUE(file->SetContentSize(10, error)) << error;
  const std::string written = "xy";
  ASSERT_TRUE(file->WriteContent(written.data(), written.size(), 20, false, error)) << error;
  const std::string expected = std::string("hello") + std::string(15, '\0') + "xy";
  EXPECT_EQ(file->Size, 22);
  EXPECT_EQ(file->CachedSize, 22);
  EXPECT_TRUE(file->Modified);

  std::string read(30, '?');
  size_t done = 0;
  ASSERT_TRUE(file->ReadContent(read.data(), read.size(), 0, done, error));
  EXPECT_EQ(read.substr(0, done), expected);
  // Stored scrambled like every other byte, and uploaded as zeros.
  std::string raw = ReadFileBytes(file->CachePath());
  // Byte 7 lies in the zero gap, so its stored value is 0 XOR key byte 7, which is key byte 7.
  EXPECT_EQ(uint8_t(raw[7]), drive->Keys[7]);
  int32_t code = 0;
  std::string text;
  // CopyOutPlain writes the unscrambled bytes to a separate file with mode 0600.
  ASSERT_TRUE(drive->CopyOutPlain(file, scratch.path() + "/plain", code, text)) << text;
  EXPECT_EQ(ReadFileBytes(scratch.path() + "/plain"), expected);
  EXPECT_EQ(Mode(scratch.path() + "/plain"), 0600);

  ASSERT_TRUE(file->WriteContent("!", 1, 0, true, error));
  ASSERT_TRUE(file->SetContentSize(3, error));
  ASSERT_TRUE(file->ReadContent(read.data(), read.size(), 0, done, error));
  EXPECT_EQ(read.substr(0, done), "hel");
  // Cache use follows the file down to its truncated size of 3 bytes.
  EXPECT_EQ(drive->CacheUsed(), 3);
}

TEST_F(TreeTest, ScrambleTailAndCopyOutPlainRoundTripAcrossBlocks) {
  std::string content(200000, '\0');
  // The pattern has no short period, so a block placed at the wrong offset would show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + i / 300);
  TFile* file = drive->AddFile(drive->Root, "big", content.substr(0, 70000));
  // Size is set to the full 200000 bytes while only 70000 are cached, as if a download were still
  // running.
  file->Size = int64_t(content.size());
  // A download appends plain bytes after the cached part.
  {
    std::string raw = ReadFileBytes(file->CachePath());
    // The remaining bytes are appended unscrambled, the way a download writes them.
    WriteFileBytes(file->CachePath(), raw + content.substr(70000));
  }
  TLockGuard guard(*drive);
  // ScrambleTail scrambles the plain bytes past CachedSize in place and advances CachedSize, and
  // cache use, to the file's size.
  ASSERT_TRUE(drive->ScrambleTail(file));
  EXPECT_EQ(file->CachedSize, int64_t(content.size()));
  EXPECT_EQ(drive->CacheUsed(), int64_t(content.size()));
  std::string scrambled = content;
  // The expected file is the whole content scrambled from offset 0, so each tail byte takes its
  // key position from its offset in the file.
  drive->Keys.Apply(scrambled.data(), scrambled.size(), 0);
  EXPECT_EQ(ReadFileBytes(file->CachePath()), scrambled);
  int32_t code = 0;
  std::string text;
  ASSERT_TRUE(drive->CopyOutPlain(file, scratch.path() + "/plain", code, text));
  EXPECT_EQ(ReadFileBytes(scratch.path() + "/plain"), content);

  // A cache file that cannot be read: 517 with the system's message.
  ::unlink(file->CachePath().c_str());
  EXPECT_FALSE(drive->CopyOutPlain(file, scratch.path() + "/plain", code, text));
  EXPECT_EQ(code, 517);
  EXPECT_EQ(text, "Failed to copy cached data (No such file or directory)");
}

// A dropped cache file's name goes at once; the blocks of a large one are
// freed by a close once the drive lock is left, not under it.
TEST_F(TreeTest, ADroppedLargeCacheFileIsFreedOnceTheLockIsLeft) {
  // The file holds 2 << 20 bytes, that is 2 MiB.
  TFile* large = drive->AddFile(drive->Root, "large", std::string(2 << 20, 'x'));
  TFile* small = drive->AddFile(drive->Root, "small", "x");
  // Open descriptors are counted by listing /proc/self/fd.
  auto descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  const auto before = descriptors();
  {
    TLockGuard guard(*drive);
    large->DropCacheIfIdle();
    small->DropCacheIfIdle();
    EXPECT_FALSE(Exists(large->CachePath()));
    EXPECT_FALSE(Exists(small->CachePath()));
    EXPECT_EQ(large->CachedSize, 0);
    EXPECT_EQ(descriptors(), before + 1);  // the large one's, until the lock is left
  }
  // Leaving the guard closes the descriptor that was held back.
  EXPECT_EQ(descriptors(), before);
  TLockGuard guard(*drive);
  // Neither dropped file counts toward cache use any more.
  EXPECT_EQ(drive->CacheUsed(), 0);
}

TEST_F(TreeTest, CacheFolderAndFilesArePrivate) {
  EXPECT_EQ(Mode(cacheDir), 0700);
  TFile* file;
  {
    TLockGuard guard(*drive);
    file = TFile::CreateLocal(drive.get(), drive->CurrentTime(), "new", drive->Root);
    // Closing the cache descriptor leaves the file marked Modified.
    file->CloseCache();
  }
  EXPECT_EQ(Mode(file->CachePath()), 0600);
  EXPECT_TRUE(file->Modified);
  ASSERT_TRUE(drive->SaveSession());
  EXPECT_EQ(Mode(Cache("Session")), 0600);
  int32_t code = 0;
  std::string text;
  // InitializeRunners creates InPacket1, InPacket2 and OutPacket, each private. FinalizeRunners
  // removes them again.
  ASSERT_TRUE(drive->InitializeRunners(code, text)) << text;
  EXPECT_EQ(Mode(Cache("InPacket1")), 0600);
  EXPECT_EQ(Mode(Cache("InPacket2")), 0600);
  EXPECT_EQ(Mode(Cache("OutPacket")), 0600);
  drive->FinalizeRunners();
  EXPECT_FALSE(Exists(Cache("InPacket1")));
  EXPECT_FALSE(Exists(Cache("OutPacket")));
}

TEST_F(TreeTest, DropCacheKeepsModifiedAndOpenFiles) {
  TFile* idle = drive->AddFile(drive->Root, "idle", "aaaa");
  TFile* open = drive->AddFile(drive->Root, "open", "bbbb");
  TFile* modified = drive->AddFile(drive->Root, "modified", "cccc");
  // The file is marked modified directly, so dropping its cache would lose content.
  modified->Modified = true;
  TNodeHandle* h;
  {
    TLockGuard guard(*drive);
    h = open->OpenHandle(kAccessRead, kShareAll, false);
  }
  // ClearCache is called with no guard held. It drops only the idle file's cache.
  drive->ClearCache();
  TLockGuard guard(*drive);
  EXPECT_EQ(idle->CachedSize, 0);
  EXPECT_FALSE(Exists(idle->CachePath()));
  EXPECT_EQ(idle->CacheNumber, 1) << "the number stays";
  EXPECT_EQ(open->CachedSize, 4);
  EXPECT_EQ(modified->CachedSize, 4);
  // Only the open and modified files keep their bytes, 4 + 4.
  EXPECT_EQ(drive->CacheUsed(), 8);
  h->Release();
}

}  // namespace
}  // namespace DriveTest
