// Reading index files: the replay rules and what a damaged file does.
#include <gtest/gtest.h>

#include "RepositoryFixture.h"
#include "dvbkp/Index.h"

using namespace dvbkp;
using namespace dvbkp::test;

namespace {

// Builds a texts-add chunk whose payload is a 32-bit count taken from the list size, followed by
// one text record per pair in list order, so the count always matches the records that follow.
std::string NameChunk(std::initializer_list<std::pair<int32_t, std::u16string>> names) {
  std::string payload = U32(uint32_t(names.size()));
  for (auto& [id, text] : names) payload += TextRec(id, text);
  return Chunk(ckTextsAdd, payload);
}

// Every add chunk in these tests starts its payload with a record count; this helper fixes that
// count at one for a single record.
std::string One(uint8_t type, const std::string& record) { return Chunk(type, U32(1) + record); }

// One snapshot with root C:\Data (folder 0), a file a.txt (file 0) in hive 0.
std::string SmallIndex() {
  // The order matters. Names come first so that records can refer to text IDs 0 and 1. The hive
  // comes before the file that points at hive 0. The backup add comes before the folder and the
  // file, because folder chunks without a snapshot mark the index corrupted (see
  // FolderAndUpdateChunksNeedASnapshot).
  return NameChunk({{0, u"C:\\Data"}, {1, u"a.txt"}}) + One(ckHivesAdd, HiveRec(0, stComplete, 5)) +
         Chunk(ckBackupAdd, BackupRec(stComplete, 40000.5)) + One(ckFoldersAdd, FolderRec(0, stComplete, 0, -1)) +
         One(ckFilesAdd, FileRec(0, stComplete, 1, 0, 0, 5, 39000.25, 0x12345678));
}

// The root folder's full path comes from text 0 and the file's name from text 1. The file is
// linked to the very hive object with ID 0, and the summary log lists one of each kind.
TEST(ReplayTest, SmallIndexBuildsTheModel) {
  TRepository r;
  TLogLines log;
  ReplayMainIndex(r, SmallIndex(), log);
  ASSERT_EQ(r.Backups.size(), 1u);
  TBackup* b = r.Backups[0].get();
  ASSERT_EQ(b->Roots.Count(), 1u);
  TFolder* root = b->Roots.At(0);
  EXPECT_EQ(root->FullPath(), u"C:\\Data");
  ASSERT_EQ(root->Files.Count(), 1u);
  TFile* file = root->Files.At(0);
  EXPECT_EQ(file->NameText(), u"a.txt");
  EXPECT_EQ(file->Hive, r.Hives.Find(0));
  EXPECT_EQ(file->Size, 5);
  EXPECT_EQ(file->Crc, 0x12345678u);
  EXPECT_FALSE(r.Corrupted());
  // Each summary line is checked on its own so that a failure names the line that is missing.
  for (const char* line : {"Main index successfully parsed. Content:", "  1 files", "  1 folders", "  1 hives",
                           "  1 backups", "  1 root folders in last backup"})
    EXPECT_TRUE(log.Has(line)) << line;
}

// Each case appends damage after a complete SmallIndex. An expected text count of 2 means replay
// kept SmallIndex's two names and stopped at the damage; 3 means the names chunk after it was read
// too. IndexSize must equal the full byte count even when the file is damaged.
TEST(ReplayTest, DamagedFilesKeepWhatCameBefore) {
  std::string good = SmallIndex();
  std::string next = NameChunk({{2, u"b.txt"}});
  // Fields: the expected corrupted flag (also the expected log line), and the number of texts
  // expected once replay ends.
  struct Case {
    const char* name;
    std::string bytes;
    bool corrupted;
    size_t names;
  } cases[] = {
      {"empty", "", false, 0},
      {"whole", good + next, false, 3},
      {"last chunk cut", good + next.substr(0, next.size() - 3), true, 2},
      {"four bytes left", good + "\x01\x02\x03\x04", true, 2},
      {"length 3", good + std::string("\x03\x00\x00\x00\x12", 5) + next, true, 2},
      {"length past the end", good + std::string("\xff\x00\x00\x00\x12", 5), true, 2},
      {"count past its chunk", good + Chunk(ckTextsAdd, U32(2) + TextRec(2, u"b")), true, 2},
      {"name past its chunk", good + Chunk(ckTextsAdd, U32(1) + U32(2) + U32(1000) + "ab"), true, 2},
      {"huge count", good + Chunk(ckFilesAdd, U32(0xFFFFFFFF)), true, 2},
      {"unknown chunk type skipped", good + Chunk(0x77, "whatever") + next, false, 3},
  };
  // In the "length 3" case the declared length is smaller than the five header bytes (length, then
  // type at byte 4) that CompactTest's own parser skips. In "huge count" an empty files chunk
  // claims 0xFFFFFFFF records. In "unknown chunk type skipped" type 0x77 is stepped over by its
  // length, and the names after it are still read.
  for (const Case& c : cases) {
    TRepository r;
    TLogLines log;
    ReplayMainIndex(r, c.bytes, log);
    EXPECT_EQ(r.Corrupted(), c.corrupted) << c.name;
    EXPECT_EQ(log.Has("Main index corrupted, marked for rewriting"), c.corrupted) << c.name;
    EXPECT_EQ(r.Texts.Count(), c.names) << c.name;
    EXPECT_EQ(r.IndexSize, int64_t(c.bytes.size())) << c.name;
  }
}

// A folder add or a backup update with no snapshot yet defined marks the index corrupted and
// leaves no folder behind. The bad chunk sits between two names chunks, so it is neither first nor
// last.
TEST(ReplayTest, FolderAndUpdateChunksNeedASnapshot) {
  std::string names = NameChunk({{0, u"C:\\Data"}});
  for (const std::string& chunk :
       {One(ckFoldersAdd, FolderRec(0, 0, 0, -1)), Chunk(ckBackupUpdate, BackupRec(1, 2.0))}) {
    TRepository r;
    TLogLines log;
    ReplayMainIndex(r, names + chunk + names, log);
    EXPECT_TRUE(r.Corrupted());
    EXPECT_EQ(r.Folders.Count(), 0u);
  }
}

// A names chunk that reuses ID 0 gives that ID to the new string. The old text moves to the first
// free ID, 1, so folder 0, read earlier, keeps "old" and folder 1, read later, gets "new".
TEST(ReplayTest, ReusedNameIdRenamesOnlyLaterRecords) {
  std::string bytes = NameChunk({{0, u"old"}}) + Chunk(ckBackupAdd, BackupRec(0, 1)) +
                      One(ckFoldersAdd, FolderRec(0, 0, 0, -1)) + NameChunk({{0, u"new"}}) +
                      One(ckFoldersAdd, FolderRec(1, 0, 0, -1));
  TRepository r;
  TLogLines log;
  ReplayMainIndex(r, bytes, log);
  EXPECT_EQ(r.Folders.Find(0)->NameText(), u"old");
  EXPECT_EQ(r.Folders.Find(1)->NameText(), u"new");
  EXPECT_EQ(r.Texts.Find(0)->Text, u"new");
  EXPECT_EQ(r.Texts.Find(1)->Text, u"old");  // moved to the first free ID
}

// Adding a string that already exists, under another ID (5), repoints the folder that used the
// older text. The string lookup then returns the text with ID 5.
TEST(ReplayTest, SameStringTwiceRepointsToTheNewerName) {
  std::string bytes = NameChunk({{0, u"dup"}}) + Chunk(ckBackupAdd, BackupRec(0, 1)) +
                      One(ckFoldersAdd, FolderRec(0, 0, 0, -1)) + NameChunk({{5, u"dup"}});
  TRepository r;
  TLogLines log;
  ReplayMainIndex(r, bytes, log);
  EXPECT_EQ(r.Folders.Find(0)->Name, r.Texts.Find(5));
  EXPECT_EQ(r.FindText(u"dup"), r.Texts.Find(5));
}

// base defines texts 0 and 1, hive 0, one snapshot and root folder 0. The first two blocks show
// that a file naming hive 9, or a folder naming text 9, is fatal and throws EIndexError.
TEST(ReplayTest, UndefinedReferences) {
  std::string base = NameChunk({{0, u"C:\\Data"}, {1, u"a"}}) + One(ckHivesAdd, HiveRec(0, 1, 0)) +
                     Chunk(ckBackupAdd, BackupRec(0, 1)) + One(ckFoldersAdd, FolderRec(0, 0, 0, -1));
  {
    TRepository r;
    TLogLines log;
    // The fifth FileRec argument is the hive; 9 is undefined.
    EXPECT_THROW(ReplayMainIndex(r, base + One(ckFilesAdd, FileRec(0, 0, 1, 0, 9)), log), EIndexError);
  }
  {
    TRepository r;
    TLogLines log;
    // The third FolderRec argument is the name; 9 is undefined.
    EXPECT_THROW(ReplayMainIndex(r, base + One(ckFoldersAdd, FolderRec(1, 0, 9, 0)), log), EIndexError);
  }
  {
    // Undefined folder: the file stays out of any folder. Undefined name: an
    // "UNKNOWN" name, still out of the folder. Undefined parent: "???\" path.
    TRepository r;
    TLogLines log;
    ReplayMainIndex(r,
                    base + One(ckFilesAdd, FileRec(0, 0, 1, 42, 0)) + One(ckFilesAdd, FileRec(1, 0, 77, 0, 0)) +
                        One(ckFoldersAdd, FolderRec(1, 0, 1, 42)),
                    log);
    EXPECT_EQ(r.Files.Find(0)->Parent, nullptr);
    EXPECT_EQ(r.Files.Find(1)->NameText().substr(0, 7), u"UNKNOWN");
    // The placeholder name is 15 characters long, 7 of them the UNKNOWN prefix.
    EXPECT_EQ(r.Files.Find(1)->NameText().size(), 15u);
    EXPECT_EQ(r.Folders.Find(0)->Files.Count(), 0u);
    EXPECT_EQ(r.Folders.Find(1)->FullPath(), std::u16string(u"???") + u"/a");
  }
}

// Deletions of file 9 and hive 9, which do not exist, are skipped without marking corruption. The
// first backup delete removes the only snapshot. The second finds none, logs that it was skipped,
// and replay goes on.
TEST(ReplayTest, DeletionsOfNothingAreSkipped) {
  std::string bytes = SmallIndex() + Chunk(ckFileDelete, U32(9)) + Chunk(ckHiveDelete, U32(9)) +
                      Chunk(ckBackupDelete, "") + Chunk(ckBackupDelete, "") + NameChunk({{7, u"after"}});
  TRepository r;
  TLogLines log;
  ReplayMainIndex(r, bytes, log);
  EXPECT_FALSE(r.Corrupted());
  EXPECT_TRUE(r.Backups.empty());
  EXPECT_NE(r.Texts.Find(7), nullptr);  // the chunks after them were read
  EXPECT_EQ(r.Files.Count(), 1u);       // files leave only through their own deletion
  EXPECT_TRUE(log.Has("Backup deletion found with no backup left, skipped"));
}

// The delete chunk carries no ID. Here it removes snapshot 1, which is why folder 0, held only by
// that snapshot, disappears, while file 0 stays under folder 1 with a single owner.
TEST(ReplayTest, SnapshotDeletionCollectsWhatOnlyItHeld) {
  // Snapshot 1: root 0 with file 0. Snapshot 2: root 1 (same path) with file 0 again.
  std::string bytes = SmallIndex() + Chunk(ckBackupAdd, BackupRec(1, 40001)) +
                      One(ckFoldersAdd, FolderRec(1, 1, 0, -1)) + One(ckFilesAdd, FileRec(0, 1, 1, 1, 0, 5)) +
                      Chunk(ckBackupDelete, "");
  TRepository r;
  TLogLines log;
  ReplayMainIndex(r, bytes, log);
  ASSERT_EQ(r.Backups.size(), 1u);
  EXPECT_EQ(r.Folders.Find(0), nullptr);
  ASSERT_NE(r.Folders.Find(1), nullptr);
  EXPECT_EQ(r.Files.Find(0)->Parent, r.Folders.Find(1));
  EXPECT_EQ(r.Files.Find(0)->Owners.size(), 1u);
}

// The hive index is replayed against a model already built from the main index. Pieces 0 and 1
// have sizes 3 and 2, so hive 0's size is 5. The first links chunk gives file 0 pieces 0 and 1.
// The second links file 1, but file 1 lives in hive 1, so it is ignored. The log still counts all
// three links. The update sets piece 1's state to 5.
TEST(ReplayTest, HiveIndex) {
  TRepository r;
  TLogLines log;
  ReplayMainIndex(r, SmallIndex() + One(ckHivesAdd, HiveRec(1, 1, 0)) +
                         One(ckFilesAdd, FileRec(1, stComplete, 1, 0, 1, 5)),
                  log);
  THive* hive = r.Hives.Find(0);
  TFile* file = r.Files.Find(0);
  std::string bytes = Chunk(ckPiecesAdd, U32(2) + PieceRec(0, 1, 3, 0xAA) + PieceRec(1, 1, 2, 0xBB)) +
                      Chunk(ckLinksAdd, U32(0) + U32(2) + U32(0) + U32(1)) +
                      Chunk(ckLinksAdd, U32(1) + U32(1) + U32(0)) +  // file 1 lives in hive 1: ignored
                      Chunk(ckPieceUpdate, PieceRec(1, 5, 2, 0xBB));
  ReplayHiveIndex(r, hive, bytes, log);
  ASSERT_EQ(file->Pieces.size(), 2u);
  EXPECT_EQ(file->Pieces[1]->State, 5);
  EXPECT_TRUE(r.Files.Find(1)->Pieces.empty());
  EXPECT_EQ(hive->Size, 5);
  EXPECT_TRUE(file->State & stComplete);
  EXPECT_TRUE(log.Has("  2 pieces"));
  EXPECT_TRUE(log.Has("  3 data links"));

  // A link to a missing piece leaves the file incomplete; a deleted piece leaves
  // the lists of the files that held it; a cut chunk marks the hive.
  ReplayHiveIndex(r, hive,
                  bytes + Chunk(ckLinksAdd, U32(0) + U32(1) + U32(9)) + Chunk(ckPieceDelete, U32(0)) + "\x09\x00",
                  log);
  // The second replay runs over the same repository and hive. The link to piece 9 clears the
  // file's complete bit, deleting piece 0 leaves only piece 1 (size 2), and the two trailing bytes
  // are a cut chunk.
  EXPECT_FALSE(file->State & stComplete);
  ASSERT_EQ(file->Pieces.size(), 1u);
  EXPECT_EQ(file->Pieces[0]->ID, 1);
  EXPECT_TRUE(hive->Flags & rfCorrupted);
  EXPECT_EQ(hive->Size, 2);
}

// A hive size of 0x100000005 must survive the read and the write.
TEST(ReplayTest, HiveSizeKeepsAllSixtyFourBits) {
  TRepository r;
  TLogLines log;
  ReplayMainIndex(r, One(ckHivesAdd, HiveRec(0, 1, 0x100000005ULL)), log);
  EXPECT_EQ(r.Hives.Find(0)->Size, 0x100000005LL);
  // Hex prints three characters per byte, so substr(30) skips the first 10 bytes. What is left is
  // the 64-bit size, little-endian: 5 in the low word and 1 in the high word.
  EXPECT_EQ(Hex(HiveChunk(ckHiveUpdate, *r.Hives.Find(0), 1)).substr(30), "05 00 00 00 01 00 00 00");
}

// Removing hive 1 out of 0..2 frees that ID, so the next hive takes 1 and the one after it takes
// 3. ObjectName writes an ID as eight uppercase hex digits: 26 becomes 0000001A.
TEST(IdTest, FirstFreeIdsAndNames) {
  TRepository r;
  for (int i = 0; i < 3; ++i) r.NewHive();
  r.RemoveHive(r.Hives.Find(1));
  THive* h = r.NewHive();
  EXPECT_EQ(h->ID, 1);
  EXPECT_EQ(ObjectName(h->ID), "00000001");
  EXPECT_EQ(ObjectName(26), "0000001A");
  EXPECT_EQ(r.NewHive()->ID, 3);
  TIdList<TNodeText> texts;
  for (int id : {-5, 0, 1, 3}) {
    auto t = std::make_unique<TNodeText>();
    t->ID = id;
    texts.Add(std::move(t));
  }
  EXPECT_EQ(texts.FirstFreeId(), 2);  // negative IDs from a damaged file do not count
}

// The expected chunk list shows each snapshot's records grouped after it. Snapshot 2 writes only
// root 0 again. Snapshot 3 writes its new root 2 and rewrites the shared folder 1 under parent 2.
// File 0 appears only once, in snapshot 1.
TEST(CompactTest, ThreeSnapshotSharingLayout) {
  // Snapshot 1: root R (folder 0) with sub S (folder 1) holding f. Snapshot 2
  // shares R as it is. Snapshot 3: R changed (folder 2) with the same S and a new g.
  std::string bytes =
      NameChunk({{0, u"C:\\R"}, {1, u"S"}, {2, u"f"}, {3, u"g"}}) + One(ckHivesAdd, HiveRec(0, 1, 0)) +
      One(ckHivesAdd, HiveRec(1, 1, 0)) + Chunk(ckBackupAdd, BackupRec(1, 1)) +
      One(ckFoldersAdd, FolderRec(0, 1, 0, -1)) + One(ckFoldersAdd, FolderRec(1, 1, 1, 0)) +
      One(ckFilesAdd, FileRec(0, 1, 2, 1, 0, 10)) + Chunk(ckBackupAdd, BackupRec(1, 2)) +
      One(ckFoldersAdd, FolderRec(0, 1, 0, -1)) + Chunk(ckBackupAdd, BackupRec(1, 3)) +
      One(ckFoldersAdd, FolderRec(2, 1, 0, -1)) + One(ckFoldersAdd, FolderRec(1, 1, 1, 2)) +
      One(ckFilesAdd, FileRec(1, 1, 3, 2, 1, 20));
  TRepository r;
  TLogLines log;
  ReplayMainIndex(r, bytes, log);
  std::string compact = BuildCompactMainIndex(r);
  std::string before = DumpRepository(r);

  // Chunk by chunk: type and the records' IDs.
  std::vector<std::string> seen;
  for (size_t pos = 0; pos < compact.size();) {
    // Chunk header: the length, which counts the header itself, is in the leading bytes, and the
    // type is at byte 4. The records start at byte 5, so the payload is len - 5 bytes.
    uint32_t len = uint8_t(compact[pos]) | uint8_t(compact[pos + 1]) << 8;
    uint8_t type = uint8_t(compact[pos + 4]);
    std::string item = std::to_string(type);
    // Only folder and file chunks list their record IDs. Every other chunk shows up as its bare
    // type number.
    if (type == ckFoldersAdd || type == ckFilesAdd) {
      TChunkReader in(std::string_view(compact).substr(pos + 5, len - 5));
      for (uint32_t n = in.U32(); n > 0; --n) {
        if (type == ckFoldersAdd) {
          TFolderRecord f = in.Folder();
          item += " " + std::to_string(f.ID) + "<" + std::to_string(f.ParentID);
        } else {
          TFileRecord f = in.File();
          item += " " + std::to_string(f.ID) + "@" + std::to_string(f.FolderID);
        }
      }
    }
    seen.push_back(item);
    pos += len;
  }
  std::vector<std::string> expected = {"18", "19",         "17", "23 0<-1 1<0", "22 0@1", "17",
                                       "23 0<-1", "17", "23 2<-1 1<2", "22 1@2"};
  EXPECT_EQ(seen, expected);

  TRepository again;
  ReplayMainIndex(again, compact, log);
  // Replaying the compact index must rebuild a repository that dumps exactly as the original did.
  EXPECT_EQ(DumpRepository(again), before);
}

}  // namespace

namespace {

// Folder 0 is added again with folder 1 as its parent, which makes a two-folder cycle. Folder 2
// hangs under 2 itself. The test passes as long as replay, collection and the compact rebuild all
// return.
TEST(ReplayTest, FoldersFormingACycleEndTheWalks) {
  // A damaged index makes a folder the parent of its own parent.
  std::string bytes = NameChunk({{0, u"C:\\Data"}, {1, u"sub"}}) + Chunk(ckBackupAdd, BackupRec(0, 1)) +
                      One(ckFoldersAdd, FolderRec(0, 0, 0, -1)) + One(ckFoldersAdd, FolderRec(1, 0, 1, 0)) +
                      One(ckFoldersAdd, FolderRec(0, 0, 0, 1)) + One(ckFoldersAdd, FolderRec(2, 0, 1, 2));
  TRepository r;
  TLogLines log;
  ReplayMainIndex(r, bytes, log);
  EXPECT_EQ(r.Folders.Count(), 3u);
  r.CollectUnreferenced();
  TRepository again;
  ReplayMainIndex(again, BuildCompactMainIndex(r), log);
}

}  // namespace
