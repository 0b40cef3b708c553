#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Common/Error.h"
#include "Common/SharedMemory.h"

using namespace Common;

namespace {
class SharedBlockTest : public ::testing::Test {
 protected:
  void SetUp() override { name_ = "/DravelDataMapping-test-" + std::to_string(::getpid()); }
  void TearDown() override {
    CloseSharedBlock();
    ::shm_unlink(name_.c_str());
  }
  std::string name_;
};
}  // namespace

TEST_F(SharedBlockTest, ContentsKeptWhenReopened) {
  EXPECT_THROW(OpenSharedBlock(true, name_), std::system_error);  // none yet
  OpenSharedBlock(false, name_);
  ASSERT_NE(SharedBlock, nullptr);
  // A new block is all zeros.
  const char* bytes = reinterpret_cast<const char*>(SharedBlock);
  EXPECT_EQ(std::count(bytes, bytes + sizeof(TSharedBlock), 0), long(sizeof(TSharedBlock)));
  EXPECT_THROW(OpenSharedBlock(false, name_), EAssertionFailed);  // opened twice
  SharedBlock->NotifyWindow = 4242;
  WriteBlockText(SharedBlock->Path, sizeof SharedBlock->Path, "/home/jdoe/Selvo/S/a");
  WriteBlockText(SharedBlock->Verb[1], sizeof SharedBlock->Verb[1], "ShareOnSelvo");
  CloseSharedBlock();
  EXPECT_EQ(SharedBlock, nullptr);

  // Another start (the program, or the extension first) keeps what is there.
  OpenSharedBlock(false, name_);
  EXPECT_EQ(SharedBlock->NotifyWindow, 4242);
  EXPECT_EQ(ReadBlockText(SharedBlock->Path, sizeof SharedBlock->Path), "/home/jdoe/Selvo/S/a");
  // The byte layout: Verb entry 1 lives at 2337 + 512.
  EXPECT_STREQ(reinterpret_cast<const char*>(SharedBlock) + 2337 + 512, "ShareOnSelvo");
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(SharedBlock) + 24, "\x92\x10\0\0", 4), 0);
  CloseSharedBlock();
  OpenSharedBlock(true, name_);
  EXPECT_EQ(SharedBlock->NotifyWindow, 4242);
}

TEST_F(SharedBlockTest, TextsCutToTheirCellsAtCharacterBoundaries) {
  char cell[8];
  std::memset(cell, 'x', sizeof cell);
  WriteBlockText(cell, sizeof cell, "abc");
  EXPECT_EQ(ReadBlockText(cell, sizeof cell), "abc");
  EXPECT_EQ(cell[7], 0);  // the rest is cleared
  // Seven bytes fit; "é" (2 bytes) at bytes 6-7 would be cut in two, so it goes.
  WriteBlockText(cell, sizeof cell, "abcdef\xC3\xA9");
  EXPECT_EQ(ReadBlockText(cell, sizeof cell), "abcdef");
  // "€" is three bytes: two fit in 7 bytes only as 6.
  WriteBlockText(cell, sizeof cell, "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");
  EXPECT_EQ(ReadBlockText(cell, sizeof cell), "\xE2\x82\xAC\xE2\x82\xAC");
  // A path of exactly 260 bytes fits the path cell.
  TSharedBlock block{};
  std::string path(260, 'p');
  WriteBlockText(block.Path, sizeof block.Path, path);
  EXPECT_EQ(ReadBlockText(block.Path, sizeof block.Path), path);
  // A cell without its zero (written by a careless peer) reads up to its end only.
  std::memset(block.Caption[0], 'c', sizeof block.Caption[0]);
  EXPECT_EQ(ReadBlockText(block.Caption[0], sizeof block.Caption[0]), std::string(512, 'c'));
}
