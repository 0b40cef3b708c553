// Listing parsers of the FTP engine: MLSD facts and the Unix and Windows LIST
// formats, dot entries, names with blanks and the year of recent Unix dates.
#include <gtest/gtest.h>

#include "Platform/FtpListing.h"

using namespace Platform;

namespace {

// Compares times as seconds since the Unix epoch rather than as TDateTime values.
double Unix(TDateTime t) { return DateTimeToUnix(t); }

TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  TDateTime t = 0;
  // The expectation catches an invalid date in a test case, instead of letting it be silently
  // compared as 0.
  EXPECT_TRUE(TryEncodeDateTime({y, mo, d, h, mi, s, 0}, t));
  return t;
}

TEST(FtpListing, MlsdEntries) {
  std::string body =
      "type=cdir;modify=20240101000000; .\r\n"
      "type=pdir;modify=20240101000000; ..\r\n"
      "type=file;size=1234;modify=20231231235959;create=20200101010101; a file.txt\r\n"
      "Type=Dir;Modify=20230615120000.250; .hidden dir\r\n"
      "type=file;size=0;modify=20230101000000; ;semi;colon name\r\n"
      "type=OS.unix=slink:/x;modify=20230101000000; link\r\n"
      "garbage line without facts\r\n";
  // Of the seven lines only four give entries: the cdir and pdir lines and the line without facts
  // are dropped.
  auto e = ParseListing(body, true, 0);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].Name, "a file.txt");
  EXPECT_FALSE(e[0].IsDirectory);
  EXPECT_EQ(e[0].Size, 1234);
  EXPECT_EQ(Unix(e[0].Modified), Unix(At(2023, 12, 31, 23, 59, 59)));
  EXPECT_EQ(Unix(e[0].Created), Unix(At(2020, 1, 1, 1, 1, 1)));
  // With no access fact the access time falls back to the modification time; e[1] shows the same
  // for the creation time.
  EXPECT_EQ(e[0].Accessed, e[0].Modified);
  // Fact names and values match in any case here ("Type=Dir"), and a modify time with a fractional
  // second is accepted.
  EXPECT_EQ(e[1].Name, ".hidden dir");
  EXPECT_TRUE(e[1].IsDirectory);
  EXPECT_EQ(e[1].Created, e[1].Modified);
  // The name starts after the first "; ", so any semicolons inside the name stay part of it.
  EXPECT_EQ(e[2].Name, ";semi;colon name");
  // A type of OS.unix=slink is not counted as a directory.
  EXPECT_EQ(e[3].Name, "link");
  EXPECT_FALSE(e[3].IsDirectory);
}

TEST(FtpListing, MlsdNamesDotAndDotDotNeverReturned) {
  // Dot names are dropped by their name, even when the type is plain dir rather than cdir or pdir.
  auto e = ParseListing("type=dir;modify=20240101000000; .\ntype=dir;modify=20240101000000; ..\n", true, 0);
  EXPECT_TRUE(e.empty());
}

TEST(FtpListing, UnixLines) {
  // Dates without a year take this year unless that falls after now. Jan 31 12:34 becomes 2024,
  // while Dec 24 08:00 would fall after 2024-03-10 and so becomes 2023.
  TDateTime now = At(2024, 3, 10, 12, 0, 0);
  struct Case {
    const char* Line;
    const char* Name;
    bool Dir;
    int64_t Size;
    TDateTime Modified;
  } cases[] = {
      {"-rw-r--r--   1 owner group   1234 Jan 31 12:34 file.txt", "file.txt", false, 1234, At(2024, 1, 31, 12, 34)},
      // A date later than "now" without a year belongs to last year.
      {"-rw-r--r--   1 owner group   5 Dec 24 08:00 xmas", "xmas", false, 5, At(2023, 12, 24, 8, 0)},
      {"drwxr-xr-x   2 owner group   4096 Jun  1  2020 .config", ".config", true, 4096, At(2020, 6, 1)},
      {"-rw-r--r--   1 owner group 9999999999 Feb 29  2020 big file  two  blanks", "big file  two  blanks", false,
       9999999999LL, At(2020, 2, 29)},
      {"lrwxrwxrwx   1 owner group     7 Mar  1 10:00 link -> target", "link", false, 7, At(2024, 3, 1, 10, 0)},
      // No group column (some servers).
      {"-rw-r--r--   1 owner   42 Mar  2 2021 nogroup", "nogroup", false, 42, At(2021, 3, 2)},
      // Blanks after the one that ends the date column belong to the name.
      {"-rw-r--r--   1 owner group   3 Jan 31 12:34  leading", " leading", false, 3, At(2024, 1, 31, 12, 34)},
      {"drwxr-xr-x   2 owner group 4096 Jun  1  2020   two leading", "  two leading", true, 4096, At(2020, 6, 1)},
      {"-rw-r--r--   1 owner group   3 Jan 31 12:34 trailing  ", "trailing  ", false, 3, At(2024, 1, 31, 12, 34)},
  };
  for (const Case& c : cases) {
    // ParseListLine tells the format apart by itself; the same call reads both the Unix and the
    // Windows lines.
    auto e = ParseListLine(c.Line, now);
    ASSERT_TRUE(e) << c.Line;
    EXPECT_EQ(e->Name, c.Name);
    EXPECT_EQ(e->IsDirectory, c.Dir) << c.Line;
    EXPECT_EQ(e->Size, c.Size) << c.Line;
    // The date column ends at one blank, so the blanks before " leading" and "  two leading" stay
    // in the name, as do trailing blanks. A symlink's name stops before " -> ".
    EXPECT_EQ(Unix(e->Modified), Unix(c.Modified)) << c.Line;
  }
}

TEST(FtpListing, WindowsLines) {
  struct Case {
    const char* Line;
    const char* Name;
    bool Dir;
    int64_t Size;
    TDateTime Modified;
  } cases[] = {
      {"01-31-20  12:34PM       <DIR>          My Folder", "My Folder", true, 0, At(2020, 1, 31, 12, 34)},
      {"12-01-99  12:05AM                 1234 old.txt", "old.txt", false, 1234, At(1999, 12, 1, 0, 5)},
      {"06-15-2023  23:10       5000000000 big.bin", "big.bin", false, 5000000000LL, At(2023, 6, 15, 23, 10)},
      {"01-31-20  12:34PM       <DIR>           Lead Folder", " Lead Folder", true, 0, At(2020, 1, 31, 12, 34)},
      {"12-01-99  12:05AM                 1234  lead.txt", " lead.txt", false, 1234, At(1999, 12, 1, 0, 5)},
  };
  for (const Case& c : cases) {
    // Windows lines carry their own year, so now is 0. The two-digit years 20 and 99 map to 2020
    // and 1999, 12:34PM stays 12:34, and 12:05AM becomes 00:05.
    auto e = ParseListLine(c.Line, 0);
    ASSERT_TRUE(e) << c.Line;
    EXPECT_EQ(e->Name, c.Name);
    EXPECT_EQ(e->IsDirectory, c.Dir);
    // A <DIR> line reports size 0; the value 5000000000 needs more than 32 bits.
    EXPECT_EQ(e->Size, c.Size);
    EXPECT_EQ(Unix(e->Modified), Unix(c.Modified)) << c.Line;
  }
}

TEST(FtpListing, LinesThatGiveNoEntry) {
  TDateTime now = At(2024, 3, 10);
  // Each of these lines is refused: a total line, an empty line, dot entries in both formats, a
  // size that is no number, an unknown month, and month 13 with day 45.
  for (const char* line : {"total 12", "", "drwxr-xr-x 2 o g 4096 Jan 1 10:00 .",
                           "drwxr-xr-x 2 o g 4096 Jan 1 10:00 ..", "01-01-20  10:00AM <DIR> .",
                           "-rw-r--r-- 1 o g notanumber Jan 1 10:00 x", "-rw-r--r-- 1 o g 1 Foo 1 10:00 x",
                           "13-45-20  10:00AM 1 bad-date", "random text"})
    EXPECT_FALSE(ParseListLine(line, now)) << line;
}

}  // namespace
