#include "Common/Utils.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "Common/Constants.h"

using namespace Common;
using Platform::TDateTime;

namespace {
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  TDateTime t = 0;
  EXPECT_TRUE(Platform::TryEncodeDateTime({y, mo, d, h, mi, s, 0}, t));
  return t;
}
}  // namespace

TEST(BandwidthTest, StepIndexAndValue) {
  struct Case {
    int32_t value;
    int index;
  } cases[] = {{-5, 0}, {0, 0}, {999, 0}, {1000, 1}, {4999, 1}, {5000, 2}, {999999999, 17},
               {1000000000, 18}, {2000000000, 18}};
  for (const Case& c : cases) EXPECT_EQ(BandwidthStepIndex(c.value), c.index) << c.value;
  EXPECT_EQ(BandwidthStepValue(0), 0);
  EXPECT_EQ(BandwidthStepValue(9), 1000000);
  EXPECT_EQ(BandwidthStepValue(18), 1000000000);
  EXPECT_EQ(BandwidthStepValue(19), 0);
  EXPECT_EQ(BandwidthStepValue(-1), 0);
  EXPECT_STREQ(kBandwidthStepLabels[9], "1 MB/sec");
  for (int i = 0; i < kBandwidthStepCount; ++i) EXPECT_EQ(BandwidthStepIndex(BandwidthStepValue(i)), i);
}

TEST(CleanSessionLogTest, RemovesEngineLinesAndRenames) {
  std::string log =
      "220 Welcome to the Selvo FTP server\r\n"
      "USER jdoe\r\n"
      "FtpResponse: 331\r\n"
      "Chilkat component v9\r\n"
      "ModeZ enabled, ModeZ kept\r\n"
      "ActiveX\r\n"
      "last";
  EXPECT_EQ(CleanSessionLog(log), "USER jdoe\r\nResponse: 331\r\nCompression enabled, Compression kept\r\nlast\r\n");
  EXPECT_EQ(CleanSessionLog(""), "");
  // Only the capitalised word marks an engine line.
  EXPECT_EQ(CleanSessionLog("ftp is fine\nsFTPx"), "ftp is fine\r\n");
}

TEST(ScanPatternTest, ReadsValuesByPattern) {
  int32_t a = -1, b = -1;
  int64_t big = -1;
  void* v[3] = {&a, &b, &big};
  EXPECT_TRUE(ScanPattern("  12/34 - 5000000000", "</< - >", v, 2));
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, 34);
  EXPECT_EQ(big, 5000000000LL);
  EXPECT_FALSE(ScanPattern("12/34", "</<", v, 2));       // fewer values than asked
  EXPECT_FALSE(ScanPattern("12/34x", "</<", v, 1));      // text longer than the pattern
  EXPECT_FALSE(ScanPattern("12/", "</<", v, 1));         // no digit for the second value
  EXPECT_FALSE(ScanPattern(nullptr, "<", v, 0));
  EXPECT_FALSE(ScanPattern("1", nullptr, v, 0));
}

TEST(ScanPatternTest, FailsInsteadOfOverflowing) {
  int32_t small = 0;
  int64_t big = 0;
  void* v32[1] = {&small};
  void* v64[1] = {&big};
  EXPECT_TRUE(ScanPattern("2147483647", "<", v32, 0));
  EXPECT_EQ(small, 2147483647);
  EXPECT_FALSE(ScanPattern("2147483648", "<", v32, 0));
  EXPECT_TRUE(ScanPattern("9223372036854775807", ">", v64, 0));
  EXPECT_FALSE(ScanPattern("9223372036854775808", ">", v64, 0));
  EXPECT_FALSE(ScanPattern("123456789012345678901234567890", ">", v64, 0));
  // A pattern with more value markers than the caller has room for.
  int32_t one = 0, guard = 12345;
  void* v[2] = {&one, &guard};
  EXPECT_FALSE(ScanPattern("1/2", "</<", v, 0));
  EXPECT_EQ(guard, 12345);
}

TEST(QuotaReplyTest, Parsing) {
  struct Case {
    const char* reply;
    bool ok;
    int64_t used, quota;
  } cases[] = {
      {"200-Quota\r\n   Uploaded bytes: 1234.00/1048576.00\r\n200 End", true, 1234, 1048576},
      {"   Uploaded bytes: -12.00/1048576.00", true, 0, 1048576},
      {"   Uploaded bytes: 5000000000.00/10000000000.00", true, 5000000000LL, 10000000000LL},
      {"  Uploaded bytes: 1.00/2.00", false, 0, 0},  // two blanks, not three
      {"   Uploaded bytes: 1.50/2.00", false, 0, 0},
      {"   Uploaded bytes: x\r\n   Uploaded bytes: 7.00/9.00", true, 7, 9},
      {"   Uploaded bytes: 99999999999999999999.00/1.00", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    int64_t used = -1, quota = -1;
    EXPECT_EQ(ParseQuotaReply(c.reply, used, quota), c.ok) << c.reply;
    EXPECT_EQ(used, c.used) << c.reply;
    EXPECT_EQ(quota, c.quota) << c.reply;
  }
}

TEST(ServerTimeTest, Parsing) {
  TDateTime t = 0;
  EXPECT_TRUE(ParseServerTime("200-x\r\n Current Time: 31/12/2009 - 23:59:59\r\n200 y", t));
  EXPECT_EQ(t, At(2009, 12, 31, 23, 59, 59));
  EXPECT_FALSE(ParseServerTime(" Current Time: 31/02/2009 - 23:59:59", t));
  EXPECT_FALSE(ParseServerTime(" Current Time: 31/12/2009 23:59:59", t));
  EXPECT_FALSE(ParseServerTime("Current Time: 31/12/2009 - 23:59:59", t));
  EXPECT_FALSE(ParseServerTime(" Current Time: 99999999999/12/2009 - 23:59:59", t));
}

TEST(RightsTest, Parsing) {
  int32_t r = -1;
  EXPECT_TRUE(ParseRights("250-x\r\n- Rights : '1'\r\n250 ok", r));
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(ParseRights("- Rights : '2'", r));
  EXPECT_EQ(r, 2);
  EXPECT_TRUE(ParseRights("- Rights : '7'", r));
  EXPECT_EQ(r, 0);
  EXPECT_FALSE(ParseRights("- Rights : '", r));
  EXPECT_FALSE(ParseRights("250 ok", r));
}

TEST(CompressedNameTest, Extensions) {
  EXPECT_TRUE(IsCompressedFileName("holiday.JPG"));
  EXPECT_TRUE(IsCompressedFileName("/a/b/archive.tar"));
  EXPECT_TRUE(IsCompressedFileName("x.zoom"));
  EXPECT_FALSE(IsCompressedFileName("notes.txt"));
  EXPECT_FALSE(IsCompressedFileName("zip"));
  EXPECT_FALSE(IsCompressedFileName("dir.zip/readme"));
}

TEST(DatePredicateTest, Table) {
  const double s = 1.0 / 86400, m = 1.0 / 1440;
  const TDateTime c = At(2010, 6, 1, 12);
  struct Case {
    TDatePredicate predicate;
    const char* name;
    TDateTime a, b;
    bool expected;
  } cases[] = {
      {DatesClose, "close +5s", 0, c + 5 * s, true},
      {DatesClose, "close -6s", 0, c - 6 * s, false},
      {DateNotLater, "not later, zero", 0, 0, true},
      {DateNotLater, "not later +5s", 0, c + 5 * s, true},
      {DateNotLater, "not later +6s", 0, c + 6 * s, false},
      {DateAcceptable, "acceptable -1min", c, c - m, true},
      {DateAcceptable, "acceptable -2min, A near", c, c - 2 * m, false},
      {DateAcceptable, "acceptable -2min, A far", c - 200, c - 2 * m, true},
      {DateAcceptable, "acceptable -2d, A far", c - 200, c - 2, false},
      {DateNotOlder, "not older, newer", c, c + 1, true},
      {DateNotOlder, "not older -2min, A near", c, c - 2 * m, false},
      {DateNotOlder, "not older -2min, A far", c + 200, c - 2 * m, true},
      {DateNotOlder, "not older -2d, A far", c + 200, c - 2, false},
  };
  for (const Case& k : cases) EXPECT_EQ(k.predicate(k.a, k.b, c), k.expected) << k.name;
}

TEST(DatePredicateTest, SameTimeModuloHours) {
  const TDateTime a = At(2010, 3, 28, 3);
  EXPECT_TRUE(SameTimeModuloHours(a, a));
  EXPECT_TRUE(SameTimeModuloHours(a, a - 2.0 / 24));
  EXPECT_TRUE(SameTimeModuloHours(a, a + 1.0 / 24));
  EXPECT_FALSE(SameTimeModuloHours(a, a + 3.0 / 24));
  EXPECT_FALSE(SameTimeModuloHours(a, a + 1.0 / 86400));
}

TEST(KeyStateTest, StepIsTheLinearCongruence) {
  int64_t s = 0;
  NextKeyState(s);
  EXPECT_EQ(s, 1);
  NextKeyState(s);
  EXPECT_EQ(uint64_t(s), kKeyStateMultiplier + 1);
  int64_t x = int64_t(0xDEADBEEFCAFEF00DULL);
  int64_t expected = int64_t(uint64_t(x) * kKeyStateMultiplier + 1);
  NextKeyState(x);
  EXPECT_EQ(x, expected);
  EXPECT_EQ(XorInt64(0x0F0F, 0x00FF), 0x0FF0);
}

TEST(HexTest, Codecs) {
  EXPECT_EQ(HexEncode("\x1F"), "F1");
  EXPECT_EQ(HexEncodeCounted("ab"), "201626");
  EXPECT_EQ(HexDecode("F1"), "\x1F");
  EXPECT_EQ(HexDecode("f1z"), "\x1F");   // odd length: the last character is dropped
  EXPECT_EQ(HexDecode("zz"), std::string(1, '\0'));
  std::string decoded;
  EXPECT_TRUE(HexDecodeCounted("201626", decoded));
  EXPECT_EQ(decoded, "ab");
  EXPECT_FALSE(HexDecodeCounted("301626", decoded));
  EXPECT_FALSE(HexDecodeCounted("2", decoded));
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  EXPECT_TRUE(HexDecodeCounted(HexEncodeCounted(all), decoded));
  EXPECT_EQ(decoded, all);
}

TEST(TimestampTest, Format) { EXPECT_EQ(FormatTimestamp(At(2009, 11, 5, 14, 7, 9)), "2009-11-05-14-07-09"); }

TEST(UtcToFileTimeTest, ShiftsByTheZoneDifferenceOnly) {
  const char* saved = std::getenv("TZ");
  setenv("TZ", "UTC", 1);
  tzset();
  Platform::TFileTime ft = UtcToFileTime(At(2009, 12, 31, 23, 59, 59));
  EXPECT_EQ(Platform::FileTimeToUnix(ft), 1262303999.0);
  EXPECT_EQ(UtcToFileTime(1e300).Value(), 0u);
  if (saved) setenv("TZ", saved, 1); else unsetenv("TZ");
  tzset();
}

TEST(StoreInt64Test, StoresBothHalves) {
  int64_t target = 0;
  StoreInt64(target, 0x123456789ABCDEF0LL);
  EXPECT_EQ(target, 0x123456789ABCDEF0LL);
}
