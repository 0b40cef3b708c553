/*
 * Table tests of three helpers: SizeText's switch to the next unit just past each multiple of
 * 1024, DurationText's hours:minutes:seconds form and its ">" mark past one day, and how
 * ParseCommandLine reads options that start with "-" or "/", whatever their case, and the errors
 * it gives for the rest.
 */
#include <gtest/gtest.h>

#include "Common/Format.h"
#include "Dravel/UnitMisc.h"

using namespace Dravel;
using Common::DurationText;
using Common::SizeText;

TEST(MiscTest, SizeTextAtItsBoundaries) {
  // Each unit holds up to 1024 of itself. 1024 bytes stay "1024 Octets", while 1025 bytes become
  // 1025/1024 = 1.0009, shown as "1.00 Ko". 5 << 40 shows that gigabytes are the last unit.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 Octets"},
      {1024, "1024 Octets"},
      {1025, "1.00 Ko"},
      {1048576, "1024.00 Ko"},
      {1048577, "1.00 Mo"},
      {1073741824, "1024.00 Mo"},
      {1073741825, "1.00 Go"},
      {int64_t(5) << 40, "5120.00 Go"},
  };
  // Streaming bytes into the check names the failing case in the report.
  for (const auto& [bytes, text] : cases) EXPECT_EQ(SizeText(bytes), text) << bytes;
}

TEST(MiscTest, DurationText) {
  EXPECT_EQ(DurationText(0), "00:00:00");
  EXPECT_EQ(DurationText(3661), "01:01:01");
  EXPECT_EQ(DurationText(86400), "24:00:00");
  EXPECT_EQ(DurationText(86401), ">24:00:00");
}

TEST(MiscTest, CommandLineTable) {
  struct TCase {
    std::vector<std::string> Args;
    bool Autorun, Uninstall, Force;
    std::vector<std::string> Errors;
  } cases[] = {
      {{}, false, false, false, {}},
      {{"-autorun"}, true, false, false, {}},
      {{"/AutoRun"}, true, false, false, {}},
      {{"-UNINSTALL", "/force"}, false, true, true, {}},
      {{"autorun"}, false, false, false, {"Ill-formed parameter: autorun"}},
      {{"-verbose", "/force"}, false, false, true, {"Unknown parameter: verbose"}},
      {{"", "-"}, false, false, false, {"Ill-formed parameter: ", "Unknown parameter: "}},
  };
  for (const TCase& c : cases) {
    TCommandLine l = ParseCommandLine(c.Args);
    EXPECT_EQ(l.Autorun, c.Autorun);
    EXPECT_EQ(l.Uninstall, c.Uninstall);
    EXPECT_EQ(l.Force, c.Force);
    EXPECT_EQ(l.Errors, c.Errors);
  }
}
