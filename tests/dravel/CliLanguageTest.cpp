// dravel-cli speaks through the same language files as the tray program.
#include <cstdlib>

#include <gtest/gtest.h>

#include "tools/cli/Texts.h"

TEST(CliLanguageTest, FrenchBuiltInEnglishFromTheLocale) {
  EXPECT_EQ(dvcli::Say("RestoredFiles", {2, int64_t(3), "10 Octets"}), "2 fichier(s) restauré(s) sur 3, 10 Octets.");
  ::setenv("DRAVEL_LANG_DIR", DRAVEL_SOURCE_DIR "/Lang", 1);
  ::setenv("LANG", "en_GB.UTF-8", 1);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  dvcli::LoadLanguage("/proc/self/exe");
  EXPECT_EQ(dvcli::Say("RestoredFiles", {2, int64_t(3), "10 Octets"}), "2 file(s) restored of 3, 10 Octets.");
  EXPECT_EQ(dvcli::Say("BackupStarted", {"pc", "ftp:jdoe"}), "Backing up the station \"pc\" to ftp:jdoe...");
  // [Strings] and [dravel-cli] stay apart: a tray text is not a command-line text.
  EXPECT_EQ(dvcli::Say("Deleted"), "Repository deleted.");
}
