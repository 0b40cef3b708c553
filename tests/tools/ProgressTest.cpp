// What dravel-cli shows: size texts at their strict thresholds and the
// progress line cut to the terminal's width.
#include <gtest/gtest.h>

#include "tools/cli/Progress.h"

using namespace dvcli;

TEST(ProgressTest, SizeTextThresholdsAreStrict) {
  struct {
    int64_t bytes;
    const char* text;
  } const cases[] = {
      {0, "0 Octets"},          {1024, "1024 Octets"},         {1025, "1.00 Ko"},
      {1048576, "1024.00 Ko"},  {1048577, "1.00 Mo"},          {1073741824, "1024.00 Mo"},
      {1610612736, "1.50 Go"},
  };
  for (const auto& c : cases) EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;
}

TEST(ProgressTest, LineShowsCountsAndKeepsTheEndOfTheCurrentFile) {
  TProgress p{3, 3 * 1048576 + 1, 1048577, 0, "/home/ann/docs/rapport.odt"};
  EXPECT_EQ(ProgressLine(p, 0), "3 fichier(s) | 1.00 Mo / 3.00 Mo | /home/ann/docs/rapport.odt");
  p.Speed = 2048 + 512;
  EXPECT_EQ(ProgressLine(p, 0), "3 fichier(s) | 1.00 Mo / 3.00 Mo | 2.50 Ko/s | /home/ann/docs/rapport.odt");
  std::string cut = ProgressLine(p, 60);
  EXPECT_EQ(cut, "3 fichier(s) | 1.00 Mo / 3.00 Mo | 2.50 Ko/s | ...apport.odt");
  EXPECT_EQ(cut.size(), 60u);
  // Names cut by characters, not bytes.
  p.Current = "/données/éléphant.txt";
  std::string accented = ProgressLine(p, 55);
  EXPECT_EQ(accented, "3 fichier(s) | 1.00 Mo / 3.00 Mo | 2.50 Ko/s | ...t.txt");
  // Progress beyond the volume (a file grew while read) shows the volume.
  p.Done = p.Volume + 10;
  EXPECT_EQ(ProgressLine(p, 0).substr(0, 32), "3 fichier(s) | 3.00 Mo / 3.00 Mo");
}
