// Language files: the default language, texts and lists.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Common/Format.h"

#include "Dravel/UnitLocalize.h"

namespace fs = std::filesystem;
using namespace Dravel;

namespace {
class LanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dravel-lang-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  fs::path dir_;
};
}  // namespace

TEST_F(LanguageTest, NoFileKeepsFrench) {
  TLocalizer l;
  l.EnumerateLanguages((dir_ / "none").string(), "English");
  // French alone, built in.
  ASSERT_EQ(l.Languages().size(), 1u);
  EXPECT_TRUE(l.Languages()[0].BuiltIn);
  EXPECT_EQ(l.Languages()[0].DisplayName, "Français");
  EXPECT_EQ(l.DefaultIndex(), 0);
  EXPECT_EQ(l.IndexOf("English"), 0);
  EXPECT_TRUE(l.Apply(l.IndexOf("English")));
  Common::SetSizeUnits({});
  EXPECT_EQ(l.Text("ErrorDravelAlreadyRunningText"), "Dravel est déjà en cours d'exécution.");
  EXPECT_EQ(l.List("CacheStrategies").size(), 3u);
  EXPECT_EQ(l.Text("NoSuchKey"), "NoSuchKey");
}

TEST_F(LanguageTest, DefaultByDisplayName) {
  Write("Deutsch.dat", "[Language]\nDefault=1\nDisplayName=German\n");
  Write("en.dat", "[Language]\nDisplayName=English\n");
  Write("notes.txt", "[Language]\nDisplayName=English\n");
  struct TCase {
    const char* System;
    const char* Expected;  // base name, or "" for none
  } cases[] = {
      {"English (United States)", "en"},  // a display name followed by a country wins over Default
      {"English", "en"},
      {"French (France)", "Deutsch"},  // no name matches: the file marked Default
      {"", "Deutsch"},
  };
  for (const TCase& c : cases) {
    TLocalizer l;
    l.EnumerateLanguages(dir_.string(), c.System);
    ASSERT_EQ(l.Languages().size(), 3u);  // and French
    ASSERT_GE(l.DefaultIndex(), 0) << c.System;
    EXPECT_EQ(l.Languages()[size_t(l.DefaultIndex())].Name, c.Expected) << c.System;
  }
  // A stored choice wins over the default; an unknown one falls back to it.
  TLocalizer l;
  l.EnumerateLanguages(dir_.string(), "English");
  EXPECT_EQ(l.Languages()[size_t(l.IndexOf("Deutsch"))].Name, "Deutsch");
  EXPECT_EQ(l.Languages()[size_t(l.IndexOf("Klingon"))].Name, "en");
  // Without display name, the base name is shown.
  Write("Italiano.dat", "[Strings]\n");
  l.EnumerateLanguages(dir_.string(), "");
  bool found = false;
  for (const TLanguage& x : l.Languages()) found = found || (x.Name == "Italiano" && x.DisplayName == "Italiano");
  EXPECT_TRUE(found);
}

TEST_F(LanguageTest, TextsAndListsReplaced) {
  Write("English.dat",
        "[Language]\nDisplayName=English\n"
        "[Strings]\nErrorDravelAlreadyRunningText=Dravel is already running.|Look in the tray.\n"
        "NotAKey=ignored\n"
        "[CacheStrategies]\nItem0=Minimal\nItem2=Full\nItem7=beyond the list\n");
  TLocalizer l;
  l.RegisterList("Drive.AccountMode", {"a", "b", "c"});
  l.EnumerateLanguages(dir_.string(), "English");
  ASSERT_TRUE(l.Apply(0));
  EXPECT_EQ(l.Text("ErrorDravelAlreadyRunningText"), "Dravel is already running.\r\nLook in the tray.");
  // Keys the file does not name keep their text.
  EXPECT_EQ(l.Text("Error"), "Erreur");
  EXPECT_EQ(l.List("CacheStrategies"),
            (std::vector<std::string>{"Minimal", "Intelligente (mise en cache sélective, améliore les performances)",
                                      "Full"}));
  EXPECT_EQ(l.List("Drive.AccountMode"), (std::vector<std::string>{"a", "b", "c"}));
  Common::SetSizeUnits({});
}

// Every language is listed under its own name, French included, and can be
// chosen back; sizes and speeds follow the language chosen.
TEST_F(LanguageTest, EveryLanguageUnderItsOwnNameWithItsUnits) {
  TLocalizer l;
  l.EnumerateLanguages(DRAVEL_SOURCE_DIR "/Lang", "English (United States)");
  std::vector<std::string> names;
  for (const TLanguage& x : l.Languages()) names.push_back(x.DisplayName);
  EXPECT_NE(std::find(names.begin(), names.end(), "English"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Français"), names.end());
  const int english = l.IndexOf("English"), french = l.IndexOf("French");
  ASSERT_NE(english, french);
  EXPECT_EQ(l.DefaultIndex(), english);
  struct TCase {
    int Index;
    const char* Size;
    const char* Small;
    const char* Speed;
    const char* Text;
  } cases[] = {
      {english, "1.50 MB", "12 bytes", "200 KB/s", "Error"},
      {french, "1,50 Mo", "12 Octets", "200 Ko/s", "Erreur"},
      {english, "1.50 MB", "12 bytes", "200 KB/s", "Error"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Size);
    ASSERT_TRUE(l.Apply(c.Index));
    EXPECT_EQ(Common::SizeText(int64_t(3) << 19), c.Size);
    EXPECT_EQ(Common::SizeText(12), c.Small);
    EXPECT_EQ(Common::Format(l.Text("KiloPerSecond"), {200}), c.Speed);
    EXPECT_EQ(l.Text("Error"), c.Text);  // French comes back whole
  }
  Common::SetSizeUnits({});
}

// The shipped English file names every built-in text.
TEST_F(LanguageTest, ShippedEnglishFileIsComplete) {
  TIniFile f;
  ASSERT_TRUE(f.Load(DRAVEL_SOURCE_DIR "/Lang/English.dat"));
  for (const auto& [key, french] : BuiltInTexts()) EXPECT_TRUE(f.HasKey("Strings", key)) << key;
  for (const char* list : {"CacheStrategies", "DriveWriteErrors", "Drive.AccountMode"})
    EXPECT_TRUE(f.HasKey(list, "Item0")) << list;
  EXPECT_FALSE(f.ReadBool("Language", "Default", true));
}
