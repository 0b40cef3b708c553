// The settings file: exact keys and order, the stored passwords, older keys,
// values out of range, and the records built for the libraries.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "FakeDrives.h"

#include "Dravel/UnitDriveConnection.h"
#include "Platform/Text.h"
#include "Settings/UnitConfiguration.h"

namespace fs = std::filesystem;
using namespace Dravel;

namespace {

// Dates in the settings file follow the user's locale; these tests pin the C one.
const bool kLocalePinned = [] {
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_TIME");
  ::unsetenv("LANG");
  // The lambda runs during static initialization, before any test body, so the configuration
  // formats dates in the C locale. The zero dates in the expected text below, such as 30/12/1899
  // 00:00:00, depend on this.
  return true;
}();

class TFakeIntegration : public IIntegration {
 public:
  // Indexed directly by the option value. The three slots cover ioAutorun, ioContextMenu and
  // ioOptimizeExplorer as the tests use them, and all start unregistered.
  bool State[3] = {false, false, false};
  bool Fail = false;
  bool IsRegistered(TIntegrationOption o) override { return State[o]; }
  // On failure it sets errno to EACCES and leaves State untouched. The test later expects the
  // shown error to contain Platform::SystemErrorMessage(EACCES).
  bool Register(TIntegrationOption o, bool w) override {
    if (Fail) {
      errno = EACCES;
      return false;
    }
    State[o] = w;
    return true;
  }
};

// Records every message box as "Title: Text" and answers brOk. ShowModal and SaveFileName return
// fixed results without showing anything.
class TFakeDialogs : public IDialogs {
 public:
  std::vector<std::string> Shown;
  // The "Title: Text" form is what IntegrationAppliedAndFailureShown compares against.
  TBoxResult MessageBox(QWidget*, const std::string& Text, const std::string& Title, TBoxKind, TBoxButtons) override {
    Shown.push_back(Title + ": " + Text);
    return brOk;
  }
  int ShowModal(QDialog*) override { return 0; }
  std::string SaveFileName(QWidget*, const std::string&, const std::string&, const std::string&) override {
    return "";
  }
};

class SettingsFileTest : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test name, so separate tests and concurrent
  // runs do not share files. remove_all first clears anything left by an earlier run that did not
  // reach TearDown.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dravel-settings-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "User");
    ::chmod((dir_ / "User").c_str(), 0700);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every folder ends with "/" because file names are appended to it directly. For example, the
  // settings file becomes dir_/User/amRvZQ$$.dat. Only User is created; Log and Cache are not.
  TConfigurationEnvironment Environment() {
    TConfigurationEnvironment e;
    e.UserFolder = (dir_ / "User").string() + "/";
    e.LogFolder = (dir_ / "Log").string() + "/";
    e.CacheFolder = (dir_ / "Cache").string() + "/";
    e.UserName = "jdoe";
    e.ComputerName = "station1";
    return e;
  }
  // Binary mode keeps "\r\n" intact for exact comparison. A file that cannot be opened yields an
  // empty string.
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the next line runs.
  void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path dir_;
};

}  // namespace

// The user key is the Base64 of the user name, made fit for a file name, and it names the per-user
// settings file.
TEST_F(SettingsFileTest, UserKeyIsFileNameBase64) {
  // "jdoe" -> "amRvZQ==": padding becomes "$".
  EXPECT_EQ(UserKeyOf("jdoe"), "amRvZQ$$");
  // Bytes 0xFB 0xFF give "+/8=" in standard Base64: "/" becomes "-".
  EXPECT_EQ(FileNameBase64("\xFB\xFF"), "+-8$");
  // An empty user name falls back to the key of "Unknown".
  EXPECT_EQ(UserKeyOf(""), UserKeyOf("Unknown"));
  TConfiguration a(Environment());
  auto other = Environment();
  other.UserName = "marie";
  TConfiguration b(other);
  EXPECT_EQ(a.SettingsFileName(), (dir_ / "User" / "amRvZQ$$.dat").string());
  // Different users get different settings files in the same folder.
  EXPECT_NE(a.SettingsFileName(), b.SettingsFileName());
}

TEST_F(SettingsFileTest, ScramblerRoundTrip) {
  // The inputs cover an empty string, multibyte UTF-8, 300 bytes of 0xFF and embedded NULs. The
  // last one uses the (pointer, length) constructor, which keeps all three bytes.
  for (std::string p : {std::string(""), std::string("a"), std::string("s3cr\xC3\xA9t p@ss"), std::string(300, '\xFF'),
                        std::string("\0x\0", 3)}) {
    std::string s = ScramblePassword(p, "amRvZQ$$");
    // There are two leading hex characters plus sixteen per password byte. For example, "a" gives
    // 18 characters and the 300-byte input gives 4802.
    EXPECT_EQ(s.size(), 2 + 16 * p.size());
    // Output uses only uppercase hex digits.
    EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(UnscramblePassword(s), p);
    // Either case of hex digits reads back the same.
    std::string lower = s;
    for (char& c : lower) c = char(std::tolower(c));
    EXPECT_EQ(UnscramblePassword(lower), p);
  }
  // The seed depends on the user key, the password does not need it to read back.
  EXPECT_NE(ScramblePassword("pw", "a"), ScramblePassword("pw", "b"));
  EXPECT_EQ(UnscramblePassword(ScramblePassword("pw", "b")), "pw");
  EXPECT_EQ(UnscramblePassword(""), "");
  // Too short or malformed input reads back as an empty password instead of throwing.
  EXPECT_EQ(UnscramblePassword("7"), "");
  EXPECT_EQ(ScramblePassword("", "k").size(), 2u);
}

// The file written from known settings, key for key and in order.
TEST_F(SettingsFileTest, WrittenFileHasExactKeysAndOrder) {
  TConfiguration c(Environment());
  c.Drive.Accounts = 2;
  c.Drive.AccountMode = 2;
  // The fields, in order, are Username, Password, RememberPassword, DriveLetter and AutoMount. In
  // the expected text 'S' appears as its code, 83.
  c.Drive.Account(0) = {"jdoe", "pw0", true, 'S', true};
  c.Drive.Account(1) = {"marie", "pw1", false, 0, false};
  // Index -1 is the quick-connect account: only Account[0] and Account[1] appear in the written
  // text.
  c.Drive.Account(-1) = {"quick", "pwq", true, 'Q', true};  // never saved
  c.Drive.CacheFolder = "/c/";
  // Selections are written as UTF-16 code units, each as four hex digits with the low byte first.
  // So '/' is 2F00, é is E900, and the "\r\n" separator is 0D000A00.
  c.Backup.Selection[Common::stEnabledFolders] = u"/home/a\r\n/home/\u00e9";
  // The day arrays are written as one two-digit field per entry, in index order. Index 1 set gives
  // 00010000000000.
  c.Backup.DaysOfWeek[1] = 1;
  c.Backup.DaysOfMonth[27] = 1;
  c.Backup.IgnoreMask = "*.tmp;~*";
  c.SaveAll();
  std::string text = ReadFile(c.SettingsFileName());
  // Only account 0 remembers its password, so only it is scrambled with the user key. Proxy
  // passwords are scrambled even when empty, giving two characters. The backup password is empty
  // because RememberPassword is 0.
  std::string pw0 = ScramblePassword("pw0", "amRvZQ$$");
  std::string empty = ScramblePassword("", "amRvZQ$$");
  std::string expected =
      "[Dravel]\n"
      "Language=\nFirstRun=1\nStartWithWindows=1\nAssociateToFilesContextMenu=1\nOptimizeExplorer=1\n"
      "CheckForUpdates=1\nLastUpdateCheck=30/12/1899 00:00:00\nShowTooltips=1\n"
      "LastVersionPost=30/12/1899 00:00:00\n"
      "\n[Dravel drive]\n"
      "AccountMode=2\nAccounts=2\n"
      "Account[0].Username=jdoe\nAccount[0].Password=" + pw0 + "\nAccount[0].RememberPassword=1\n"
      "Account[0].DriveLetter=83\nAccount[0].AutoMount=1\n"
      "Account[1].Username=marie\nAccount[1].Password=\nAccount[1].RememberPassword=0\n"
      "Account[1].DriveLetter=0\nAccount[1].AutoMount=0\n"
      "AskForExitConfirmation=1\nShowNotifications=1\nCacheStrategy=1\nCacheFolder=/c/\n"
      "CacheSizeDiskPercentage=10\nFastNetworkDetection=0\nCompression=0\nCheckDataIntegrity=0\nEncryption=0\n"
      "SaveConnectionLogs=0\nPassive=1\nProxyType=1\nProxyProtocol=0\nProxyURL=\nProxyPort=0\nProxyUsername=\n"
      "ProxyPassword=" + empty + "\nUploadLimit=0\nDownloadLimit=0\n"
      "\n[Dravel backup]\n"
      "LastBackup=30/12/1899 00:00:00\nUseDriveConnectionParameters=1\nUsername=\nPassword=\nStation=station1\n"
      "RememberPassword=0\nEncryption=0\nPassive=1\nUploadLimit=0\nDownloadLimit=0\nFastNetworkDetection=0\n"
      "Compression=0\nSaveConnectionLogs=0\nCheckDataIntegrity=0\nConnections=4\nProxyType=1\nProxyProtocol=0\n"
      "ProxyURL=\n"
      "ProxyPort=0\nProxyUsername=\nProxyPassword=" + empty + "\nActive=1\nMaxBackups=3\nMaxBackupAgeActive=0\n"
      "MaxBackupAge=30\nSendReport=1\n"
      "EnabledFolders=2F0068006F006D0065002F0061000D000A002F0068006F006D0065002F00E900\n"
      "EnabledFiles=\nDisabledFolders=\nDisabledFiles=\nDateScheme=0\nDaysOfWeek=00010000000000\n"
      "DaysOfMonth=00000000000000000000000000000000000000000000000000000001\nTimeScheme=0\n"
      "TimeLow=12:00:00\nTimeHigh=13:00:00\nWaitForIdle=1\nIgnoreTemp=1\nIgnoreHidden=1\nIgnoreSystem=1\n"
      "IgnoreSizeActive=0\nIgnoreSize=100\nIgnoreMask=*.tmp;~*\nMaxDiskErrors=3\nDelayAfterDiskError=5\n"
      "MaxNetworkErrors=3\nDelayAfterNetworkError=5\nLastSuccessfulBackup=30/12/1899 00:00:00\n";
  // The comparison is exact, so any change in key order, spelling, defaults or line endings fails
  // here.
  EXPECT_EQ(text, expected);

  // Private to the user, and no temporary file left behind.
  struct stat st {};
  ASSERT_EQ(::stat(c.SettingsFileName().c_str(), &st), 0);
  // The permission bits must be exactly owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The save writes a ".tmp" file and renames it over the settings file, so none should remain.
  EXPECT_FALSE(fs::exists(c.SettingsFileName() + ".tmp"));

  // Read back: the same settings, the unremembered password gone, the quick-connect account unsaved.
  TConfiguration back(Environment());
  EXPECT_EQ(back.Drive.Account(0).Password, "pw0");
  EXPECT_EQ(back.Drive.Account(1).Password, "");
  EXPECT_EQ(back.Drive.Account(-1).Username, "");
  EXPECT_TRUE(BackupConfigurationEqual(back.Backup, c.Backup));
  // These lines bring the in-memory settings to what should have survived the round trip before
  // the whole-structure comparisons.
  c.Drive.Account(1).Password = "";
  c.Drive.Account(-1) = {};
  EXPECT_TRUE(DriveConfigurationEqual(back.Drive, c.Drive));
  EXPECT_TRUE(MainConfigurationEqual(back.Main, c.Main));
  // Saving the loaded settings reproduces the file byte for byte, so reading and writing are
  // stable.
  back.SaveAll();
  EXPECT_EQ(ReadFile(back.SettingsFileName()), expected);
}

TEST_F(SettingsFileTest, SaveValueChangesOneKeyOnly) {
  TConfiguration c(Environment());
  c.Drive.Account(0).Username = "jdoe";
  c.SaveAll();
  std::string before = ReadFile(c.SettingsFileName());
  c.Drive.Account(0).Username = "changed in memory";
  c.Main.Language = "English";
  // Only the named key is rewritten from memory. The changed username stays in memory and the file
  // keeps its old value.
  c.SaveValue("Language");
  std::string after = ReadFile(c.SettingsFileName());
  std::string expected = before;
  // 10 is the length of "Language=\n".
  expected.replace(expected.find("Language=\n"), 10, "Language=English\n");
  EXPECT_EQ(after, expected);
}

TEST_F(SettingsFileTest, OlderKeysAndOutOfRangeValues) {
  TConfiguration c(Environment());
  // The file uses "\r\n" line ends, older backup keys and values outside their ranges.
  WriteFile(c.SettingsFileName(),
            "[Dravel]\r\nFirstRun=0\r\n"
            "[Dravel drive]\r\nAccountMode=7\r\nAccounts=100000\r\nEncryption=5\r\nPassive=-3\r\n"
            "CacheStrategy=-1\r\nCacheSizeDiskPercentage=400\r\nProxyType=9\r\nProxyProtocol=-2\r\n"
            "Account[0].DriveLetter=200\r\nAccount[1].DriveLetter=90\r\n"
            "[Dravel backup]\r\nVersions=7\r\nPaths=C:/a|/home/b\r\nEnabledFolders=41004200\r\n"
            "BackupActive=1\r\nTime=08:30:00\r\nDaysOfWeek=01010101010101FFFF\r\nDateScheme=12\r\n"
            "TimeScheme=4\r\nLastBackup=not a date\r\nConnections=40\r\n");
  TConfiguration r(Environment());
  // AccountMode 7 is clamped to 2.
  EXPECT_EQ(r.Drive.AccountMode, 2);
  // 100000 accounts are limited to kMaxAccountIndex + 1.
  EXPECT_EQ(r.Drive.Accounts, kMaxAccountIndex + 1);
  EXPECT_EQ(r.Drive.Encryption, 1);
  // Passive -3 reads as 1.
  EXPECT_EQ(r.Drive.Passive, 1);
  EXPECT_EQ(r.Drive.CacheStrategy, 0);
  // CacheSizeDiskPercentage 400 is clamped to 100.
  EXPECT_EQ(r.Drive.CacheSizeDiskPercentage, 100);
  EXPECT_EQ(r.Drive.ProxyType, 2);
  EXPECT_EQ(r.Drive.ProxyProtocol, 0);
  // A drive letter of 200 is rejected to 0, while 90 ('Z') is kept.
  EXPECT_EQ(r.Drive.Account(0).DriveLetter, 0);
  EXPECT_EQ(r.Drive.Account(1).DriveLetter, 'Z');
  // The older key Versions feeds MaxBackups.
  EXPECT_EQ(r.Backup.MaxBackups, 7);
  // Paths, split on '|', is the value kept for EnabledFolders, joined with "\r\n".
  EXPECT_EQ(r.Backup.Selection[Common::stEnabledFolders], u"C:/a\r\n/home/b");
  EXPECT_EQ(r.Backup.DateScheme, 3);  // an explicit value wins over BackupActive, clamped
  // TimeScheme 4 is clamped to 1.
  EXPECT_EQ(r.Backup.TimeScheme, 1);
  // Times are fractions of a day: 08:30 is 8.5/24. The older Time key sets TimeLow, and TimeHigh
  // is one hour later.
  EXPECT_NEAR(r.Backup.TimeLow, 8.5 / 24, 1e-9);
  EXPECT_NEAR(r.Backup.TimeHigh, 9.5 / 24, 1e-9);
  // Fields past the seventh are ignored.
  EXPECT_EQ(r.Backup.DaysOfWeek, (std::array<uint8_t, 7>{1, 1, 1, 1, 1, 1, 1}));
  // An unparsable date becomes 0.
  EXPECT_EQ(r.Backup.LastBackup, 0);
  // Connections 40 is clamped to 16.
  EXPECT_EQ(r.Backup.Connections, 16);
  // Saving writes the present keys, never the older ones.
  r.SaveAll();
  TIniFile ini;
  ASSERT_TRUE(ini.Load(r.SettingsFileName()));
  for (const char* key : {"Versions", "Paths", "BackupActive", "Time"}) EXPECT_FALSE(ini.HasKey(kBackupSection, key));
  // The drive section holds AccountMode and Accounts, five keys for each of the kMaxAccountIndex +
  // 1 accounts, and 19 further keys, the same 19 that follow the accounts in the exact-file test.
  EXPECT_EQ(ini.Keys(kDriveSection).size(), 2 + 5 * size_t(kMaxAccountIndex + 1) + 19);

  // With no DateScheme key, BackupActive=1 alone gives DateScheme 1.
  WriteFile(r.SettingsFileName(), "[Dravel backup]\nBackupActive=1\nTime=23:30:00\n");
  TConfiguration old(Environment());
  EXPECT_EQ(old.Backup.DateScheme, 1);
  // 23:30 plus one hour wraps past midnight to 00:30.
  EXPECT_NEAR(old.Backup.TimeHigh, 0.5 / 24, 1e-9);  // one hour later, the time of day only
}

TEST_F(SettingsFileTest, SettingsTextLeavesEveryPasswordOut) {
  TConfiguration c(Environment());
  c.Drive.Account(0) = {"jdoe", "drive-secret", true, 0, true};
  c.Drive.ProxyPassword = "proxy-secret";
  c.Backup.Password = "backup-secret";
  c.Backup.RememberPassword = true;
  c.Backup.ProxyPassword = "bproxy-secret";
  std::string text = c.SettingsText();
  // rfind with position 0 checks that the text starts with the backup section, using "\r\n" line
  // ends.
  EXPECT_EQ(text.rfind("[Dravel backup]\r\n", 0), 0u);
  EXPECT_NE(text.find("\r\n[Dravel drive]\r\n"), std::string::npos);
  for (std::string secret : {"drive-secret", "proxy-secret", "backup-secret", "bproxy-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos);
    // No password appears, either in plain form or scrambled.
    EXPECT_EQ(text.find(ScramblePassword(secret, c.UserKey())), std::string::npos);
  }
  // Password keys stay present but empty.
  EXPECT_NE(text.find("Account[0].Password=\r\n"), std::string::npos);
  EXPECT_NE(text.find("ProxyPassword=\r\n"), std::string::npos);
}

TEST_F(SettingsFileTest, InterruptedSaveKeepsTheOldFile) {
  TConfiguration c(Environment());
  c.SaveAll();
  std::string before = ReadFile(c.SettingsFileName());
  // A folder in the temporary file's place makes the save fail before the rename.
  fs::create_directory(c.SettingsFileName() + ".tmp");
  c.Drive.Account(0).Username = "other";
  // The failure surfaces as std::runtime_error, and the rename never happens.
  EXPECT_THROW(c.SaveAll(), std::runtime_error);
  // The existing file is left byte for byte unchanged.
  EXPECT_EQ(ReadFile(c.SettingsFileName()), before);
}

TEST_F(SettingsFileTest, RecordsBuiltFromSettings) {
  TConfiguration c(Environment());
  c.Drive.Account(0) = {"jdoe", "pw", false, 'K', true};
  // The doubled trailing slash is reduced, and a subfolder named after the user key is added, as
  // the check below shows.
  c.Drive.CacheFolder = (dir_ / "Cache").string() + "//";
  c.Drive.Compression = true;
  c.Drive.Encryption = 1;
  c.Drive.UploadLimit = 5000;
  c.Drive.SaveConnectionLogs = true;
  // Its address serves only as an opaque value that must come back as NotifyWindow.
  int dummy;
  Common::TMountConfiguration m = c.MountParameters(0, &dummy);
  EXPECT_EQ(m.NotifyWindow, &dummy);
  EXPECT_EQ(m.DriveLetter, 'K');
  EXPECT_STREQ(m.CacheFolder, ((dir_ / "Cache").string() + "/amRvZQ$$/").c_str());
  // The log folder is taken from the environment unchanged.
  EXPECT_STREQ(m.LogFolder, ((dir_ / "Log").string() + "/").c_str());
  EXPECT_EQ(m.SaveConnectionLogs, 1);
  EXPECT_EQ(m.Client.ClientKind, Common::ckFTP);
  EXPECT_STREQ(m.Client.AccountName, "jdoe");
  EXPECT_STREQ(m.Client.Password, "pw");
  EXPECT_EQ(m.Client.Encryption, 1);
  EXPECT_EQ(m.Client.Compression, 0);  // never on an encrypted connection
  EXPECT_EQ(m.Client.UploadLimit, 5000);
  c.Drive.Encryption = 0;
  // With encryption off, the requested compression is passed through.
  m = c.MountParameters(0, nullptr);
  EXPECT_EQ(m.Client.Compression, 1);
  // The digest changes with the password and stays the same for the same account.
  uint8_t first[16];
  // The digest is 16 bytes. It is equal for the same account and password and differs once the
  // password changes.
  std::memcpy(first, m.Client.CacheKeyDigest, 16);
  EXPECT_EQ(std::memcmp(c.MountParameters(0, nullptr).Client.CacheKeyDigest, first, 16), 0);
  c.Drive.Account(0).Password = "pw2";
  EXPECT_NE(std::memcmp(c.MountParameters(0, nullptr).Client.CacheKeyDigest, first, 16), 0);

  TBackupConfiguration& b = c.Backup;
  b.Username = "bk";
  b.Password = "bpw";
  // The comma operator just sequences three assignments.
  b.IgnoreTemp = true, b.IgnoreHidden = false, b.IgnoreSystem = true;
  b.IgnoreSizeActive = true;
  b.IgnoreSize = 3000;  // megabytes: beyond 32 bits in bytes
  b.DelayAfterDiskError = 2;
  b.DelayAfterNetworkError = 7;
  b.MaxBackupAgeActive = false;
  b.UseDriveConnectionParameters = false;
  b.Compression = true;
  b.Encryption = 1;
  b.SaveConnectionLogs = false;
  b.Selection[Common::stDisabledFiles] = u"/x";
  Common::TBackupEngineConfiguration r = c.BackupParameters(nullptr);
  // The three ignore flags are combined into one attribute mask, compared here as a whole.
  EXPECT_EQ(r.IgnoredAttributes, 0x104);
  // Megabytes become bytes in 64 bits: 3000 × 1048576 = 3,145,728,000, which is past the int32
  // range.
  EXPECT_EQ(r.IgnoreSize, int64_t(3000) * 1048576);
  // Minutes become milliseconds: 2 × 60000 = 120000, and 7 gives 420000.
  EXPECT_EQ(r.DelayAfterDiskError, 120000);
  EXPECT_EQ(r.DelayAfterNetworkError, 420000);
  // MaxBackupAge is 0 while MaxBackupAgeActive is off; with it on, the stored 30 passes through.
  EXPECT_EQ(r.MaxBackupAge, 0);
  EXPECT_EQ(r.SaveConnectionLogs, 0);
  // Compression is dropped because the backup connection is encrypted, the same rule as for the
  // drive.
  EXPECT_EQ(r.Client.Compression, 0);
  EXPECT_EQ(r.Client.Encryption, 1);
  EXPECT_EQ(Platform::WideFromPointer(r.Selection[Common::stDisabledFiles]), u"/x");
  EXPECT_STREQ(r.Client.AccountName, "bk");
  EXPECT_STREQ(r.Client.Password, "bpw");
  // The settings text handed to the backup engine leaves the backup password out.
  EXPECT_EQ(std::string(r.SettingsText).find("bpw"), std::string::npos);
  // From the drive's connection options instead.
  b.UseDriveConnectionParameters = true;
  b.IgnoreSizeActive = false;
  b.MaxBackupAgeActive = true;
  r = c.BackupParameters(nullptr);
  EXPECT_EQ(r.SaveConnectionLogs, 1);
  EXPECT_EQ(r.Client.Encryption, 0);
  EXPECT_EQ(r.Client.Compression, 1);
  EXPECT_EQ(r.Client.UploadLimit, 5000);
  EXPECT_EQ(r.IgnoreSize, 0);
  EXPECT_EQ(r.MaxBackupAge, 30);
}


// The result says whether the drive as now configured matches the snapshot and the library's
// mounted drive, so that no remount is needed.
TEST_F(SettingsFileTest, ConnectionUnchanged) {
  TConfiguration c(Environment());
  c.Drive.Account(0) = {"jdoe", "pw", false, 'S', true};
  TDriveConfiguration snapshot = c.Drive;
  DravelTest::TFakeDriveLibrary drives;
  // The fake library reports account 0 mounted with these credentials at letter S.
  drives.Mounted(0, "jdoe", "pw", 'S');
  EXPECT_TRUE(DriveConnectionUnchanged(c.Drive, snapshot, drives));

  struct TCase {
    const char* Name;
    void (*Change)(TDriveConfiguration&);
    bool Unchanged;
  } cases[] = {
      {"bandwidth limits", [](TDriveConfiguration& d) { d.UploadLimit = 1000, d.DownloadLimit = 5000; }, true},
      {"proxy password", [](TDriveConfiguration& d) { d.ProxyPassword = "new"; }, true},
      {"exit confirmation", [](TDriveConfiguration& d) { d.AskForExitConfirmation = false; }, true},
      {"proxy user", [](TDriveConfiguration& d) { d.ProxyUsername = "u"; }, false},
      {"encryption", [](TDriveConfiguration& d) { d.Encryption = 1; }, false},
      {"cache folder", [](TDriveConfiguration& d) { d.CacheFolder = "/elsewhere/"; }, false},
      {"password", [](TDriveConfiguration& d) { d.Account(0).Password = "other"; }, false},
      {"wanted letter", [](TDriveConfiguration& d) { d.Account(0).DriveLetter = 'T'; }, false},
      {"automatic letter", [](TDriveConfiguration& d) { d.Account(0).DriveLetter = 0; }, true},
      {"drive disabled", [](TDriveConfiguration& d) { d.AccountMode = 0; }, false},
      {"other account", [](TDriveConfiguration& d) { d.Account(0).Username = "marie"; }, false},
  };
  for (const TCase& k : cases) {
    // Each case starts from a fresh copy, so changes never accumulate.
    TDriveConfiguration changed = c.Drive;
    k.Change(changed);
    EXPECT_EQ(DriveConnectionUnchanged(changed, snapshot, drives), k.Unchanged) << k.Name;
  }
  // A password not remembered has left memory once the drive was mounted with
  // it: the drive's copy stands for it, and nothing needs mounting again.
  TDriveConfiguration forgotten = c.Drive;
  forgotten.Account(0).Password.clear();
  EXPECT_TRUE(DriveConnectionUnchanged(forgotten, snapshot, drives));
  forgotten.Account(0).RememberPassword = true;  // remembered and emptied: a change
  EXPECT_FALSE(DriveConnectionUnchanged(forgotten, snapshot, drives));
  // Not mounted: unchanged only while automatic mounting is off.
  drives.UnmountAll();
  // AutoMount is on and nothing is mounted, so mounting is still needed.
  EXPECT_FALSE(DriveConnectionUnchanged(c.Drive, snapshot, drives));
  c.Drive.Account(0).AutoMount = false;
  EXPECT_TRUE(DriveConnectionUnchanged(c.Drive, snapshot, drives));
}

TEST_F(SettingsFileTest, IntegrationAppliedAndFailureShown) {
  TFakeIntegration integration;
  TFakeDialogs dialogs;
  auto env = Environment();
  env.Integration = &integration;
  // Errors are routed to the fake dialogs as error boxes with an OK button.
  env.ShowError = [&dialogs](const std::string& Text, const std::string& Title) {
    dialogs.MessageBox(nullptr, Text, Title, bkError, bbOk);
  };
  // "%s" is filled with the system message for the errno left by the failed Register.
  env.RegWriteErrorText = [] { return std::string("cannot (%s)"); };
  env.RegWriteErrorTitle = [] { return std::string("Title"); };
  {
    // First run: nothing is registered on load, nor by a save before the
    // first-run panel is confirmed; then the context menu is, and autorun
    // only when asked for.
    TConfiguration c(env);
    EXPECT_FALSE(integration.State[ioAutorun]);
    EXPECT_FALSE(c.Main.StartWithWindows);
    // With OptimizeExplorer off, ioOptimizeExplorer stays unregistered after the saves.
    c.Main.OptimizeExplorer = false;
    c.SaveAll();
    EXPECT_FALSE(integration.State[ioContextMenu]);
    c.Main.FirstRun = false;
    c.SaveAll();
    EXPECT_TRUE(integration.State[ioContextMenu]);
    EXPECT_FALSE(integration.State[ioAutorun]);
    c.Main.StartWithWindows = true;
    c.SaveAll();
    EXPECT_TRUE(integration.State[ioAutorun]);
    EXPECT_TRUE(integration.State[ioContextMenu]);
    EXPECT_FALSE(integration.State[ioOptimizeExplorer]);
    EXPECT_TRUE(dialogs.Shown.empty());
  }
  // A failed change: one box, and the file keeps the state in force.
  integration.Fail = true;
  // integration.State still holds what the earlier block registered, including autorun, and this
  // load reads it.
  TConfiguration c(env);
  c.Main.StartWithWindows = false;
  c.Main.FirstRun = false;
  c.SaveAll();
  ASSERT_EQ(dialogs.Shown.size(), 1u);
  EXPECT_EQ(dialogs.Shown[0], "Title: cannot (" + Platform::SystemErrorMessage(EACCES) + ")");
  // The in-memory option goes back to the still-registered state after the failed change.
  EXPECT_TRUE(c.Main.StartWithWindows);
  TIniFile ini;
  ini.Load(c.SettingsFileName());
  // The file records the state in force, not the requested one.
  EXPECT_EQ(ini.ReadString(kMainSection, "StartWithWindows", ""), "1");
}

namespace {

// A start never registers anything: the options read what the system holds,
// even when the file asks for autorun and the entry was removed since.
TEST_F(SettingsFileTest, StartReadsTheRegisteredStateAndRegistersNothing) {
  TFakeIntegration integration;
  // The context menu is already registered in the system before the load.
  integration.State[ioContextMenu] = true;
  auto env = Environment();
  {
    // The stream is closed at the end of this block, before the configuration below loads the
    // file.
    TConfiguration first(env);  // no integration yet: only the file's name
    std::ofstream ini(first.SettingsFileName());
    ini << "[Dravel]\nFirstRun=0\nStartWithWindows=1\nAssociateToFilesContextMenu=1\n";
  }
  env.Integration = &integration;
  TConfiguration c(env);
  ASSERT_FALSE(c.Main.FirstRun);
  EXPECT_FALSE(integration.State[ioAutorun]);
  // The file asks for autorun, but the system does not have it, so the option reads false.
  EXPECT_FALSE(c.Main.StartWithWindows);
  EXPECT_TRUE(c.Main.AssociateToFilesContextMenu);
  // A later save of other settings changes nothing either; a changed option does.
  c.SaveAll();
  EXPECT_FALSE(integration.State[ioAutorun]);
  // Only a changed option triggers registration on save.
  c.Main.StartWithWindows = true;
  c.SaveAll();
  EXPECT_TRUE(integration.State[ioAutorun]);
}

}  // namespace
