#include <gtest/gtest.h>

#include "dvbkp/StationName.h"

using namespace dvbkp;

TEST(StationNameTest, Codec) {
  EXPECT_EQ(StationFolderName("PC1"), "30053413");
  EXPECT_EQ(OldStationFolderName("PC1"), ".053413");
  std::string station;
  ASSERT_TRUE(DecodeStationFolderName("30053413", station));
  EXPECT_EQ(station, "PC1");
  EXPECT_TRUE(DecodeStationFolderName("30053413x", station));  // a trailing odd character is ignored
  EXPECT_EQ(station, "PC1");
  EXPECT_FALSE(DecodeStationFolderName("3005341", station));   // the length pair says 3, room for 2
  EXPECT_FALSE(DecodeStationFolderName("3", station));
  EXPECT_FALSE(DecodeStationFolderName("", station));
  ASSERT_TRUE(DecodeOldStationFolderName(".053413", station));
  EXPECT_EQ(station, "PC1");
  EXPECT_FALSE(DecodeOldStationFolderName("053413", station));
}

TEST(StationNameTest, NamesBeyondAscii) {
  // UTF-8 names go out as their bytes and come back unchanged.
  std::string name = "Bureau d\xc3\xa9j\xc3\xa0";
  std::string station;
  ASSERT_TRUE(DecodeStationFolderName(StationFolderName(name), station));
  EXPECT_EQ(station, name);
  // An older program wrote Windows-1252 bytes: "\xe9" and "\x80" are read as é and €.
  ASSERT_TRUE(DecodeStationFolderName(StationFolderName("Caf\xe9\x80"), station));
  EXPECT_EQ(station, "Caf\xc3\xa9\xe2\x82\xac");
}
