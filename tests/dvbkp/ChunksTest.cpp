// The byte layout of every record and chunk type, pinned byte for byte.
#include <gtest/gtest.h>

#include "RepositoryFixture.h"
#include "dvbkp/CRC.h"
#include "dvbkp/Chunks.h"

using namespace dvbkp;
using dvbkp::test::Hex;

namespace {

// A small repository whose objects feed every golden case below. The raw pointers refer to objects
// handed to r's collections as unique_ptr, so they stay valid for as long as the model lives.
struct TModel {
  TRepository r;
  TNodeText* name;
  THive* hive;
  TPiece* piece;
  TFolder* folder;
  TFile* file;
  TBackup backup;

  TModel() {
    name = r.AddText(2, u"Ab\u00e9");
    hive = r.Hives.Add(std::make_unique<THive>());
    hive->ID = 0x1A;
    hive->State = stComplete;
    // Written as eight little-endian bytes: 89 67 45 23 01 00 00 00.
    hive->Size = 0x123456789LL;  // over 4 GiB
    // The piece size 1048576 is 0x100000, which shows up as 00 00 10 00, and the CRC appears as be
    // ba fe ca.
    piece = r.NewPiece(hive, 1048576, 0xCAFEBABE);
    piece->State = stComplete;
    auto f = std::make_unique<TFolder>();
    f->ID = 7;
    f->Name = name;
    f->Attributes = 0x10;
    folder = r.Folders.Add(std::move(f));
    auto fl = std::make_unique<TFile>();
    fl->ID = 3;
    fl->Name = name;
    fl->Parent = folder;
    fl->Size = 5;
    // 1.5 as an IEEE double is 0x3FF8000000000000, which is why the file chunks end their date
    // field with f8 3f.
    fl->Date = 1.5;
    fl->Crc = 0x01020304;
    fl->Attributes = 0x20;
    file = r.Files.Add(std::move(fl));
    r.SetFileHive(file, hive);
    backup.Date = 40178.5;
  }
};

}  // namespace

// Each chunk starts with its own total length as a little-endian u32, so "snapshot delete" is 05
// 00 00 00 plus the kind byte 31. Adds use kinds 0x11 to 0x17, updates 0x2x and deletes 0x3x.
// Where a state is passed, it follows as one byte. The folder has no Parent set, and its chunk
// carries ff ff ff ff in that place.
TEST(ChunksTest, GoldenBytes) {
  TModel m;
  struct Case {
    const char* name;
    std::string bytes;
    const char* hex;
  } cases[] = {
      {"snapshot add", BackupChunk(ckBackupAdd, m.backup, stComplete),
       "0e 00 00 00 11 01 00 00 00 00 50 9e e3 40"},
      {"snapshot update", BackupChunk(ckBackupUpdate, m.backup, 0), "0e 00 00 00 21 00 00 00 00 00 50 9e e3 40"},
      {"names add", TextChunk(*m.name), "17 00 00 00 12 01 00 00 00 02 00 00 00 03 00 00 00 41 00 62 00 e9 00"},
      {"hives add", HiveChunk(ckHivesAdd, *m.hive, stComplete),
       "16 00 00 00 13 01 00 00 00 1a 00 00 00 01 89 67 45 23 01 00 00 00"},
      {"hive update", HiveChunk(ckHiveUpdate, *m.hive, stDirty),
       "12 00 00 00 23 1a 00 00 00 02 89 67 45 23 01 00 00 00"},
      {"pieces add", PieceChunk(ckPiecesAdd, *m.piece, 0),
       "16 00 00 00 14 01 00 00 00 00 00 00 00 00 00 00 10 00 be ba fe ca"},
      {"piece update", PieceChunk(ckPieceUpdate, *m.piece, stComplete),
       "12 00 00 00 24 00 00 00 00 01 00 00 10 00 be ba fe ca"},
      {"links add", LinksChunk(*m.file, {m.piece, m.piece}),
       "15 00 00 00 15 03 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00"},
      {"files add", FileChunk(ckFilesAdd, *m.file, stComplete),
       "32 00 00 00 16 01 00 00 00 03 00 00 00 01 02 00 00 00 07 00 00 00 1a 00 00 00 05 00 00 00 00 00 00 00 "
       "00 00 00 00 00 00 f8 3f 04 03 02 01 20 00 00 00"},
      {"file update", FileChunk(ckFileUpdate, *m.file, 0),
       "2e 00 00 00 26 03 00 00 00 00 02 00 00 00 07 00 00 00 1a 00 00 00 05 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 f8 3f 04 03 02 01 20 00 00 00"},
      {"folders add", FolderChunk(*m.folder, stComplete),
       "1a 00 00 00 17 01 00 00 00 07 00 00 00 01 02 00 00 00 ff ff ff ff 10 00 00 00"},
      {"snapshot delete", BackupDeleteChunk(), "05 00 00 00 31"},
      {"hive delete", DeleteChunk(ckHiveDelete, 0x1A), "09 00 00 00 33 1a 00 00 00"},
      {"piece delete", DeleteChunk(ckPieceDelete, 1), "09 00 00 00 34 01 00 00 00"},
      {"file delete", DeleteChunk(ckFileDelete, 3), "09 00 00 00 36 03 00 00 00"},
  };
  // Streaming the case name makes a failing comparison say which chunk differs.
  for (const Case& c : cases) EXPECT_EQ(Hex(c.bytes), c.hex) << c.name;
}

// Each read is checked against the bytes left in the chunk. A record count times its size, or a
// text length, that exceeds them throws EChunkTruncated.
TEST(ChunksTest, ReaderRefusesToReadPastItsChunk) {
  std::string payload = dvbkp::test::U32(1000) + "xx";  // a count no chunk this size can hold
  TChunkReader counted(payload);
  EXPECT_THROW(counted.Count(kFileRecordSize), EChunkTruncated);
  std::string text = dvbkp::test::U32(1) + dvbkp::test::U32(0x7FFFFFFF) + "ab";  // a name longer than the chunk
  TChunkReader named(text);
  EXPECT_THROW(named.Text(), EChunkTruncated);
  TChunkReader empty("");
  EXPECT_THROW(empty.U8(), EChunkTruncated);
}

// The third argument resumes from an earlier result. Hashing "1234" and then "56789" must give the
// same value as one call over all nine bytes.
TEST(CrcTest, KnownValues) {
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32("", 0), 0u);
  uint32_t running = Crc32("1234", 4);
  EXPECT_EQ(Crc32("56789", 5, running), 0xCBF43926u);
}
