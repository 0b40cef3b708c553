// Numbered piece files as one stream, and the checks on a piece set opened
// again.
#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>

#include "TestBuffers.h"
#include "dvfpc/Split.h"

using namespace dvfpc;
using TestSupport::ReadFile;
using TestSupport::TScratchFolder;
using TestSupport::WriteFile;

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  // Any kind of entry counts, not only regular files.
  return ::stat(path.c_str(), &st) == 0;
}

int64_t SizeOf(const std::string& path) {
  struct stat st;
  // -1 marks a missing file, so it is not mistaken for an empty piece.
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Returns the message of the error thrown while opening, or "" if the set opened. Any stream that
// did open is closed again at the end of the try block.
std::string OpenError(const std::string& base, int64_t pieceSize, uint32_t mode) {
  try {
    TSplitFileStream s(base, pieceSize, mode);
  } catch (const ESplitError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(SplitFileStream, PieceNamesAreThreeUpperCaseHexDigits) {
  // The piece number follows a dot as three upper-case hex digits, so 10 becomes 00A and 4095
  // becomes FFF.
  EXPECT_EQ(TSplitFileStream::PieceName("a/B", 0), "a/B.000");
  EXPECT_EQ(TSplitFileStream::PieceName("a/B", 10), "a/B.00A");
  EXPECT_EQ(TSplitFileStream::PieceName("a/B", 0x1F3), "a/B.1F3");
  EXPECT_EQ(TSplitFileStream::PieceName("a/B", 4095), "a/B.FFF");
}

TEST(SplitFileStream, CreateWithPieceSizeZeroCutsOneMebibytePieces) {
  TScratchFolder folder;
  std::mt19937 g(3);
  std::string data(2 * 1048576 + 12345, '\0');
  for (auto& c : data) c = char(g());
  {
    TSplitFileStream s("B", 0, TSplitFileStream::fmCreate);
    // A piece size of 0 selects 1048576 bytes.
    EXPECT_EQ(s.PieceSize(), 1048576);
    EXPECT_EQ(s.Write(data.data(), 1000), 1000);
    // The data is 2 * 1048576 + 12345 = 2109497 bytes, split across the two writes. It fills two
    // full pieces and leaves 12345 bytes in the third.
    EXPECT_EQ(s.Write(data.data() + 1000, int64_t(data.size()) - 1000), int64_t(data.size()) - 1000);
    s.Close();
  }
  EXPECT_EQ(SizeOf("B.000"), 1048576);
  EXPECT_EQ(SizeOf("B.001"), 1048576);
  EXPECT_EQ(SizeOf("B.002"), 12345);
  EXPECT_FALSE(Exists("B.003"));
  TSplitFileStream r("B", 0, TSplitFileStream::fmOpenRead);  // size from piece 0
  EXPECT_EQ(r.PieceSize(), 1048576);
  EXPECT_EQ(r.Size(), int64_t(data.size()));
  std::string back(data.size(), '\0');
  r.Seek(0, soBeginning);
  // Asking for 10 bytes more than exist returns only the bytes that are there.
  EXPECT_EQ(r.Read(back.data(), int64_t(back.size()) + 10), int64_t(data.size()));
  EXPECT_EQ(back, data);
  r.Seek(1048570, soBeginning);  // a read across a piece boundary
  char across[12];
  EXPECT_EQ(r.Read(across, 12), 12);
  EXPECT_EQ(std::string(across, 12), data.substr(1048570, 12));
  EXPECT_THROW(r.Write("x", 1), ESplitError);
  try {
    r.Write("x", 1);
  } catch (const ESplitError& e) {
    EXPECT_STREQ(e.what(), "File is read-only");
  }
}

TEST(SplitFileStream, CreateEmptiesPieceZeroAndDeletesTheOthers) {
  TScratchFolder folder;
  // B.0FF and B.FFF are not next to the other pieces, yet creation still removes them. C.001
  // belongs to another base name and is kept.
  for (const char* name : {"B.000", "B.001", "B.002", "B.0FF", "B.FFF"}) WriteFile(name, "old");
  WriteFile("C.001", "other set");
  TSplitFileStream s("B", 16, TSplitFileStream::fmCreate);
  EXPECT_EQ(SizeOf("B.000"), 0);
  for (const char* name : {"B.001", "B.002", "B.0FF", "B.FFF"}) EXPECT_FALSE(Exists(name)) << name;
  EXPECT_TRUE(Exists("C.001"));
}

TEST(SplitFileStream, WritesPastTheEndFillThePiecesBetween) {
  TScratchFolder folder;
  TSplitFileStream s("B", 16, TSplitFileStream::fmCreate);
  s.Write("abc", 3);
  // Writing 3 bytes at offset 40 makes the size 43, giving pieces of 16, 16 and 11 bytes. "xyz"
  // lands at offset 40 - 32 = 8 of piece 2.
  s.Seek(40, soBeginning);
  s.Write("xyz", 3);
  EXPECT_EQ(s.Size(), 43);
  EXPECT_EQ(SizeOf("B.000"), 16);
  EXPECT_EQ(SizeOf("B.001"), 16);
  EXPECT_EQ(SizeOf("B.002"), 11);
  EXPECT_EQ(ReadFile("B.002").substr(8), "xyz");
  // SetSize removes pieces from the top and cuts the last one.
  s.SetSize(20);
  EXPECT_FALSE(Exists("B.002"));
  // 20 = 16 + 4, so piece 1 is cut to 4 bytes.
  EXPECT_EQ(SizeOf("B.001"), 4);
  s.SetSize(0);
  EXPECT_FALSE(Exists("B.001"));
  EXPECT_EQ(SizeOf("B.000"), 0);
  EXPECT_EQ(s.Size(), 0);
}

TEST(SplitFileStream, BrokenPieceSetsNameTheirPiece) {
  TScratchFolder folder;
  const std::string piece(16, 'p');
  struct {
    const char* what;
    std::vector<std::pair<const char*, std::string>> pieces;
    std::string text;
  } cases[] = {
      {"gap", {{"B.000", piece}, {"B.002", piece}}, "Corrupted split file: piece   1 is missing"},
      {"gap later", {{"B.000", piece}, {"B.001", piece}, {"B.00B", "x"}}, "Corrupted split file: piece   2 is missing"},
      {"short piece before another", {{"B.000", piece}, {"B.001", "short"}, {"B.002", "x"}},
       "Corrupted split file: piece   1 is incomplete"},
      {"piece 0 too large", {{"B.000", piece + "x"}}, "Corrupted split file: piece 000 is too large"},
      {"later piece too large", {{"B.000", piece}, {"B.001", piece}, {"B.002", piece + "x"}},
       "Corrupted split file: piece   2 is too large"},
  };
  for (const auto& c : cases) {
    // Each case starts with no B pieces on disk.
    if (std::system("rm -f B.*") != 0) FAIL();
    for (const auto& [name, bytes] : c.pieces) WriteFile(name, bytes);
    EXPECT_EQ(OpenError("B", 16, TSplitFileStream::fmOpenRead), c.text) << c.what;
  }
  if (std::system("rm -f B.*") != 0) FAIL();
  // With no piece 0 present, the error names the full path of B.000 and adds the system message.
  EXPECT_EQ(OpenError("B", 16, TSplitFileStream::fmOpenRead),
            "Cannot open file \"" + folder.path() + "/B.000\". No such file or directory");
  WriteFile("B.000", piece);
  // Unsupported modes are rejected, with the mode value shown in a four-character field.
  EXPECT_EQ(OpenError("B", 16, 3), "Open mode not supported (   3)");
  EXPECT_EQ(OpenError("B", 16, 0x1234), "Open mode not supported (1234)");
  // A whole set opens, for reading and for writing.
  WriteFile("B.001", "tail");
  TSplitFileStream w("B", 16, TSplitFileStream::fmOpenReadWrite);
  // A full 16-byte piece 0 plus the 4-byte piece 1 gives a size of 20. Writing at the end then
  // appends to piece 1.
  EXPECT_EQ(w.Size(), 20);
  w.Seek(0, soEnd);
  w.Write("!", 1);
  EXPECT_EQ(ReadFile("B.001"), "tail!");
}
