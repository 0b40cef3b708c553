// The old layout's snapshot descriptions ("Session" files) and names.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dvbkp/Session.h"

using namespace dvbkp;

namespace {

// Writes descriptions the way the old program did.
class TSessionBytes {
 public:
  // Appends the value as four bytes, lowest first, so 0x0000ABCD becomes CD AB 00 00.
  TSessionBytes& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_ += char(v >> (8 * i));
    return *this;
  }
  // Writes the low half and then the high half, which makes the whole 64-bit value little-endian.
  // The unsigned casts keep the two's-complement bits of negative sizes such as -1.
  TSessionBytes& I64(int64_t v) {
    U32(uint32_t(uint64_t(v)));
    return U32(uint32_t(uint64_t(v) >> 32));
  }
  // Copies the double's raw bits unchanged, so the malformed cases can write NaN and infinity
  // exactly as they are.
  TSessionBytes& Date(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return I64(int64_t(bits));
  }
  // A 4-byte length followed by the raw bytes, with no terminator. Embedded NULs are written
  // because size() counts them.
  TSessionBytes& Str(const std::string& s) {
    U32(uint32_t(s.size()));
    bytes_ += s;
    return *this;
  }
  // One file record: the name, then 8-byte size, 8-byte date and two 32-bit fields. Even with an
  // empty name it takes 4+8+8+4+4 = 28 bytes.
  TSessionBytes& File(const std::string& name, int64_t size, double date, uint32_t a, uint32_t b) {
    return Str(name).I64(size).Date(date).U32(a).U32(b);
  }
  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
};

// Two roots: "C:\Documents" holding the folder "Photos" (one file) and two
// files, and "D:\Data", empty.
std::string ValidSession() {
  TSessionBytes s;
  // A folder is written as its name, its subfolder count, those subfolders in full, then its file
  // count and files. Its files therefore come after everything nested inside it.
  s.Date(40000.5).U32(2);
  s.Str("C:\\Documents").U32(1);
  // Photos has no subfolders and one file. The U32(2) that follows is the file count of
  // C:\Documents, written after its only subfolder.
  s.Str("Photos").U32(0).U32(1).File("a.jpg", 100, 40000.25, 1, 2);
  // \xe9 is a single Windows-1252 byte. The A and B values exercise all 32 bits and the high bits.
  s.U32(2).File("b.txt", 5, 39999.0, 1, 3).File("Caf\xe9.txt", 0, 39998.0, 0xFFFFFFFF, 0x0000ABCD);
  s.Str("D:\\Data").U32(0).U32(0);
  return s.str();
}

}  // namespace

TEST(OldSessionTest, ReadsAValidDescription) {
  TOldSession session = ReadOldSession(ValidSession());
  EXPECT_EQ(session.Date, 40000.5);
  ASSERT_EQ(session.Roots.size(), 2u);
  ASSERT_EQ(session.Folders.size(), 3u);
  // Roots and Subfolders hold indices into the flat Folders list, which here has three entries.
  const TOldFolder& documents = session.Folders[size_t(session.Roots[0])];
  EXPECT_EQ(documents.Name, "C:\\Documents");
  EXPECT_EQ(documents.Parent, -1);
  ASSERT_EQ(documents.Subfolders.size(), 1u);
  const TOldFolder& photos = session.Folders[size_t(documents.Subfolders[0])];
  EXPECT_EQ(photos.Name, "Photos");
  EXPECT_EQ(photos.Parent, session.Roots[0]);
  ASSERT_EQ(photos.Files.size(), 1u);
  EXPECT_EQ(photos.Files[0].Name, "a.jpg");
  EXPECT_EQ(photos.Files[0].Size, 100);
  EXPECT_EQ(photos.Files[0].Date, 40000.25);
  EXPECT_EQ(photos.Files[0].A, 1u);
  EXPECT_EQ(photos.Files[0].B, 2u);
  ASSERT_EQ(documents.Files.size(), 2u);
  EXPECT_EQ(documents.Files[1].Name, "Caf\xc3\xa9.txt") << "Windows-1252 names come out as UTF-8";
  EXPECT_EQ(documents.Files[1].A, 0xFFFFFFFFu);
  EXPECT_EQ(documents.Files[1].B, 0xABCDu);
  const TOldFolder& data = session.Folders[size_t(session.Roots[1])];
  EXPECT_EQ(data.Name, "D:\\Data");
  EXPECT_TRUE(data.Subfolders.empty());
  EXPECT_TRUE(data.Files.empty());
}

TEST(OldSessionTest, WalkFollowsTheStoredOrder) {
  TOldSession session = ReadOldSession(ValidSession());
  std::vector<std::string> seen;
  TOldSessionVisitor visitor;
  visitor.OnFolder = [&](int32_t folder, int depth) {
    seen.push_back("D" + std::to_string(depth) + " " + session.Folders[size_t(folder)].Name);
  };
  visitor.OnFile = [&](int32_t folder, const TOldFile& file) {
    seen.push_back("F " + session.Folders[size_t(folder)].Name + "/" + file.Name);
  };
  WalkOldSession(session, visitor);
  // A folder's depth-first subtree comes before its own files, so Photos/a.jpg is seen before
  // C:\Documents/b.txt.
  std::vector<std::string> expected = {
      "D0 C:\\Documents", "D1 Photos", "F Photos/a.jpg", "F C:\\Documents/b.txt",
      "F C:\\Documents/Caf\xc3\xa9.txt", "D0 D:\\Data",
  };
  EXPECT_EQ(seen, expected);
}

TEST(OldSessionTest, EmptyDescriptionAndTrailingBytes) {
  // A date followed by a zero root count is a complete, empty description.
  TOldSession session = ReadOldSession(TSessionBytes().Date(41000).U32(0).str());
  EXPECT_EQ(session.Date, 41000);
  EXPECT_TRUE(session.Roots.empty());
  // Bytes after the last root are ignored.
  session = ReadOldSession(ValidSession() + "trailing bytes");
  EXPECT_EQ(session.Folders.size(), 3u);
}

TEST(OldSessionTest, DeepNestingNeedsNoDeepStack) {
  const int depth = 100000;
  TSessionBytes s;
  s.Date(40000).U32(1).Str("C:\\");
  // Each level declares one subfolder named "d", giving depth nested folders under the root.
  for (int i = 0; i < depth; ++i) s.U32(1).Str("d");
  s.U32(0).U32(1).File("deep.txt", 1, 40000, 7, 8);
  // Closes the depth enclosing folders (the root and all but the innermost "d") with zero files
  // each. That gives depth+1 folders, the deepest at depth 100000.
  for (int i = 0; i < depth; ++i) s.U32(0);
  TOldSession session = ReadOldSession(s.str());
  EXPECT_EQ(session.Folders.size(), size_t(depth) + 1);
  int deepest = -1;
  std::string file;
  TOldSessionVisitor visitor;
  visitor.OnFolder = [&](int32_t, int d) { deepest = std::max(deepest, d); };
  visitor.OnFile = [&](int32_t, const TOldFile& f) { file = f.Name; };
  WalkOldSession(session, visitor);
  EXPECT_EQ(deepest, depth);
  EXPECT_EQ(file, "deep.txt");
}

TEST(OldSessionTest, EveryTruncationIsCorrupted) {
  const std::string valid = ValidSession();
  // Every proper prefix, the empty one included, must throw. This means each field read checks
  // that enough bytes remain.
  for (size_t n = 0; n < valid.size(); ++n)
    EXPECT_THROW(ReadOldSession(std::string_view(valid).substr(0, n)), EOldSessionCorrupted) << n;
}

TEST(OldSessionTest, MalformedDescriptionsAreRejected) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Writes a single root "C:\" and lets content supply everything from that root's subfolder count
  // onward.
  auto inRoot = [](const std::function<void(TSessionBytes&)>& content) {
    TSessionBytes s;
    s.Date(40000).U32(1).Str("C:\\");
    content(s);
    return s.str();
  };
  // Each entry gives the bytes of one broken description: counts or lengths running past the end,
  // a cut record, a negative size, a non-finite date, or a name that is empty, "." or "..", or
  // contains a slash, backslash or NUL.
  struct {
    const char* What;
    std::string Bytes;
  } cases[] = {
      {"root count past the end", TSessionBytes().Date(40000).U32(0xFFFFFFFF).str()},
      {"root count one too many", TSessionBytes().Date(40000).U32(2).Str("C:\\").U32(0).U32(0).str()},
      {"name length past the end", TSessionBytes().Date(40000).U32(1).U32(0x7FFFFFFF).str()},
      {"subfolder count past the end", inRoot([](TSessionBytes& s) { s.U32(0x10000000); })},
      {"file count past the end", inRoot([](TSessionBytes& s) { s.U32(0).U32(0xFFFFFFFF); })},
      {"file record cut", inRoot([](TSessionBytes& s) { s.U32(0).U32(1).Str("a").I64(1); })},
      {"negative size", inRoot([](TSessionBytes& s) { s.U32(0).U32(1).File("a", -1, 40000, 0, 0); })},
      {"file date NaN", inRoot([&](TSessionBytes& s) { s.U32(0).U32(1).File("a", 1, nan, 0, 0); })},
      {"snapshot date infinite", TSessionBytes().Date(inf).U32(0).str()},
      {"folder named ..", inRoot([](TSessionBytes& s) { s.U32(1).Str("..").U32(0).U32(0).U32(0); })},
      {"folder named .", inRoot([](TSessionBytes& s) { s.U32(1).Str(".").U32(0).U32(0).U32(0); })},
      {"empty folder name", inRoot([](TSessionBytes& s) { s.U32(1).Str("").U32(0).U32(0).U32(0); })},
      {"file name with slash", inRoot([](TSessionBytes& s) { s.U32(0).U32(1).File("a/b", 1, 40000, 0, 0); })},
      {"file name with backslash", inRoot([](TSessionBytes& s) { s.U32(0).U32(1).File("..\\b", 1, 40000, 0, 0); })},
      {"file name with NUL", inRoot([](TSessionBytes& s) { s.U32(0).U32(1).File(std::string("a\0b", 3), 1, 40000, 0, 0); })},
      {"root name with NUL", TSessionBytes().Date(40000).U32(1).Str(std::string("C:\0", 3)).U32(0).U32(0).str()},
  };
  for (const auto& c : cases) {
    try {
      ReadOldSession(c.Bytes);
      ADD_FAILURE() << c.What << ": accepted";
    } catch (const EOldSessionCorrupted& e) {
      // Whatever the reason for rejection, the reported Offset must lie within the input.
      EXPECT_LE(e.Offset, c.Bytes.size()) << c.What;
    }
  }
}

TEST(OldSessionTest, RandomDamageIsReadOrRejected) {
  const std::string valid = ValidSession();
  // A fixed seed makes every run damage the same bytes.
  std::mt19937 random(20240611);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes = valid;
    // Each round overwrites one to four random bytes, and about one round in three also truncates
    // the result to a shorter length.
    int flips = 1 + int(random() % 4);
    for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = char(random());
    if (random() % 3 == 0) bytes.resize(random() % bytes.size());
    try {
      TOldSession session = ReadOldSession(bytes);
      size_t files = 0;
      // OnFolder is left null, so only files are counted.
      WalkOldSession(session, {nullptr, [&](int32_t, const TOldFile&) { ++files; }});
      // Since every file record takes at least 28 bytes, a read that succeeds cannot yield more
      // files than that allows.
      EXPECT_LE(files, bytes.size() / 28);
    } catch (const EOldSessionCorrupted&) {
    }
  }
}

TEST(OldLayoutNamesTest, SnapshotFolders) {
  struct {
    const char* Name;
    bool Snapshot;
  } cases[] = {{"00000001", true}, {"DEADbeef", true}, {"0000000", false}, {"000000001", false},
               {"0000000G", false}, {".053413", false}, {"", false},        {"0000 001", false}};
  // As the cases show, a snapshot name is exactly eight hex digits in either case; seven, nine, a
  // non-hex character, a space or the empty string fails.
  for (const auto& c : cases) EXPECT_EQ(IsOldSnapshotName(c.Name), c.Snapshot) << c.Name;
}

TEST(OldLayoutNamesTest, Paths) {
  EXPECT_EQ(OldLayoutRoot("PC1"), "/.Backup/.053413");
  EXPECT_EQ(OldLayoutRoot(""), "/.Backup");
  EXPECT_EQ(OldSessionPath("/.Backup/.053413", "00000002"), "/.Backup/.053413/00000002/Session");
  // Both numbers are written as eight uppercase hex digits with leading zeros, so 0xAB becomes
  // 000000AB.
  EXPECT_EQ(OldFilePath("/.Backup", 0xAB, 0xFFFFFFFF), "/.Backup/000000AB/FFFFFFFF");
  // The number is written as uppercase hex after a fixed prefix.
  EXPECT_EQ(MigrationScratchFileName(0xdeadbeef), "TEMPFILE-DEADBEEF");
}
