// dravel-cli tray-account: the account saved into the tray program's settings
// file as the program reads it back, the password scrambled and the file
// private, the rest of the file kept; usage errors leave the file alone.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Settings/UnitConfiguration.h"
#include "Settings/Folders.h"
#include "tools/cli/TrayAccount.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a folder of its own for its process ID, and the XDG variables point into it, so
// the tool and TConfiguration use the same settings file; the SELVO variables are unset, so the
// user and password come from the arguments alone.
class TrayAccountTest : public ::testing::Test {
 protected:
  fs::path dir;
  // The password holds a semicolon, quotes, a space and a dollar sign, so it must come back from
  // the settings file unchanged.
  const std::string secret = "s3cr3t; \"pw\" $x";
  void SetUp() override {
    dir = fs::temp_directory_path() / ("dravel-trayaccount-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    ::setenv("USER", "jdoe", 1);
    ::unsetenv("SELVO_USER");
    ::unsetenv("SELVO_PASSWORD");
    // The password file ends with a newline after the secret, and the saved password must equal
    // the secret without it.
    std::ofstream(dir / "password") << secret << "\n";
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("XDG_STATE_HOME");
    fs::remove_all(dir);
  }
  // Args is taken by value, so data() on its strings yields the writable char pointers that argv
  // needs; the tool receives the words as they are, with no program name in front.
  int Run(std::vector<std::string> Args) {
    std::vector<char*> argv;
    for (std::string& a : Args) argv.push_back(a.data());
    return dvcli::RunTrayAccount(int(argv.size()), argv.data());
  }
  // These folders mirror the XDG variables set in SetUp, each with a dravel subfolder and a
  // trailing slash, so the configuration reads the file the tool wrote.
  Dravel::TConfigurationEnvironment Environment() {
    Dravel::TConfigurationEnvironment env;
    env.UserFolder = (dir / "config" / "dravel").string() + "/";
    env.LogFolder = (dir / "state" / "dravel" / "log").string() + "/";
    env.CacheFolder = (dir / "cache" / "dravel").string() + "/";
    env.UserName = "jdoe";
    return env;
  }
};

TEST_F(TrayAccountTest, SavesTheAccountTheWayTheProgramReadsIt) {
  {  // A settings file from an earlier run: what it holds besides the account stays.
    fs::create_directories(dir / "config" / "dravel");
    Dravel::TConfiguration earlier(Environment());
    earlier.Main.Language = "English";
    earlier.Drive.ShowNotifications = false;
    earlier.SaveAll();
  }
  // A lowercase "s" is saved as drive letter 'S'.
  ASSERT_EQ(Run({"s", "--ftp", "--user", "alice", "--password-file", (dir / "password").string()}), 0);

  Dravel::TConfiguration read(Environment());
  EXPECT_FALSE(read.Main.FirstRun);
  EXPECT_EQ(read.Main.Language, "English");
  EXPECT_FALSE(read.Drive.ShowNotifications);
  EXPECT_EQ(read.Drive.AccountMode, 1);
  const Dravel::TDriveAccountConfiguration& a = read.Drive.Account(0);
  EXPECT_EQ(a.Username, "alice");
  EXPECT_EQ(a.Password, secret);
  EXPECT_TRUE(a.RememberPassword);
  EXPECT_EQ(a.DriveLetter, 'S');
  EXPECT_TRUE(a.AutoMount);
  EXPECT_EQ(read.Drive.Encryption, 1);

  // The password never in the clear; the file the user's alone.
  std::ifstream in(read.SettingsFileName());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("s3cr3t"), std::string::npos);
  // Only the owner may read and write the file: the permission bits must be exactly 0600.
  struct stat st {};
  ASSERT_EQ(::stat(read.SettingsFileName().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // --manual and --plain.
  ASSERT_EQ(Run({"T", "--ftp", "--plain", "--manual", "--user", "bob", "--password-file", (dir / "password").string()}),
            0);
  Dravel::TConfiguration again(Environment());
  EXPECT_EQ(again.Drive.Account(0).Username, "bob");
  EXPECT_EQ(again.Drive.Account(0).DriveLetter, 'T');
  EXPECT_FALSE(again.Drive.Account(0).AutoMount);
  EXPECT_EQ(again.Drive.Encryption, 0);
}

// Each call must end with code 2, and the dravel settings folder must never be created. The cases
// are: no arguments, two letters, a digit, a local account, no password, a missing password file,
// and an unknown option.
TEST_F(TrayAccountTest, UsageErrorsWriteNothing) {
  const std::string pw = (dir / "password").string();
  const std::vector<std::string> cases[] = {
      {},
      {"SS", "--user", "alice", "--password-file", pw},
      {"1", "--user", "alice", "--password-file", pw},
      {"S", "--local", dir.string()},
      {"S", "--user", "alice"},  // no password
      {"S", "--user", "alice", "--password-file", (dir / "missing").string()},
      {"S", "--user", "alice", "--password-file", pw, "--bogus"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c), 2) << (c.empty() ? "" : c[0]) << " " << c.size();
    EXPECT_FALSE(fs::exists(dir / "config" / "dravel")) << c.size();
  }
}

}  // namespace
