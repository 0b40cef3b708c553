/*
 * Loads and saves one user's settings file and turns it into the records the engines take. The
 * constructor fills Main, Drive and Backup with defaults, then Load reads the INI over them: each
 * key defaults to the current value and out-of-range numbers are pinned. SaveAll rewrites the
 * whole file, while SaveValue updates a single key in the file on disk. Passwords are stored
 * scrambled, and the desktop integration options are read from, and pushed to, the environment's
 * IIntegration. MountParameters and BackupParameters return records of C strings that point into
 * member storage.
 */
#include "Settings/UnitConfiguration.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <openssl/evp.h>
#include <unistd.h>

#include "Common/Error.h"
#include "Platform/Text.h"

namespace Dravel {
namespace {

// Scrambler constants. Stored passwords depend on them: they never change.
constexpr int kScrambleRotation = 3;
constexpr uint8_t kScrambleMultiplier = 0x65;  // remainder 1 modulo 4: the generator runs through all 256 states
constexpr uint8_t kScrambleIncrement = 0x3B;   // odd, for the same reason
static_assert(kScrambleMultiplier % 4 == 1 && kScrambleIncrement % 2 == 1);

// Mixed into the cache key digest. Existing caches depend on it: it never changes.
constexpr char kCacheKeySalt[] = "Dv$k7#q";
static_assert(sizeof(kCacheKeySalt) == 8, "seven characters");

// Indexed like Backup.Selection: entry i names the key of Selection[i] in both ReadBackup and
// WriteBackup.
const char* const kSelectionKeys[4] = {"EnabledFolders", "EnabledFiles", "DisabledFolders", "DisabledFiles"};

// One step of the 8-bit generator, wrapping modulo 256: from state 0 it gives 0x3B, then 0x82.
uint8_t NextState(uint8_t State) { return uint8_t(State * kScrambleMultiplier + kScrambleIncrement); }

// Any non-hex character reads as 0, so damaged scrambled text decodes to wrong bytes rather than
// failing.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

int32_t Clamp(long long Value, int32_t Low, int32_t High) {
  // Values read from the file are long long; out-of-range ones are pinned, so a ProxyPort of 70000
  // becomes 65535.
  return int32_t(std::clamp<long long>(Value, Low, High));
}

// Any nonzero integer counts as on.
int32_t Flag(long long Value) { return Value != 0 ? 1 : 0; }

std::string WithSlash(std::string Path) {
  // An empty path becomes "/"; otherwise one slash is added only when missing.
  if (Path.empty() || Path.back() != '/') Path += '/';
  return Path;
}

std::string WithoutSlash(std::string Path) {
  while (Path.size() > 1 && Path.back() == '/') Path.pop_back();
  return Path;
}

// "~/x" and relative paths made absolute.
std::string Expand(const std::string& Path) {
  // Only the "~/" prefix is expanded, to $HOME followed by the rest; with HOME unset, "~/x" gives
  // "/x".
  if (Path.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + Path.substr(1);
  }
  if (!Path.empty() && Path[0] == '/') return Path;
  // Relative paths are joined to the working directory, so "cache" run from /home/u gives
  // "/home/u/cache"; if getcwd fails, "/" is used as the prefix.
  char* cwd = ::getcwd(nullptr, 0);
  std::string out = std::string(cwd ? cwd : "/") + "/" + Path;
  std::free(cwd);
  return out;
}

std::string ReadDateText(const TIniFile& Ini, const char* Section, const char* Key) {
  return Ini.ReadString(Section, Key, "");
}

TDateTime ReadDate(const TIniFile& Ini, const char* Section, const char* Key, TDateTime Default) {
  TDateTime t;
  // An empty or unparsable value keeps Default.
  return ParseDateTimeText(ReadDateText(Ini, Section, Key), t) ? t : Default;
}

TDateTime ReadTime(const TIniFile& Ini, const char* Section, const char* Key, TDateTime Default) {
  TDateTime t;
  return ParseTimeText(Ini.ReadString(Section, Key, ""), t) ? t : Default;
}

// Keeps the fraction of the day: 2.75 gives 0.75, which is 18:00.
TDateTime TimeOfDay(TDateTime t) { return t - std::floor(t); }

std::u16string Utf16FromBytes(const std::string& Bytes) {
  // Two bytes per character, low byte first; an odd trailing byte is dropped.
  std::u16string out(Bytes.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = char16_t(uint8_t(Bytes[2 * i]) | (uint8_t(Bytes[2 * i + 1]) << 8));
  return out;
}

std::string BytesFromUtf16(const std::u16string& Text) {
  std::string out;
  out.reserve(Text.size() * 2);
  for (char16_t c : Text) {
    // Low byte first, the inverse of Utf16FromBytes.
    out += char(c & 0xFF);
    out += char(c >> 8);
  }
  return out;
}

void Md5(const std::string& Data, uint8_t (&Digest)[16]) {
  unsigned int length = 0;
  // The digest length is written to a local and not used; Digest receives the 16 MD5 bytes.
  EVP_Digest(Data.data(), Data.size(), Digest, &length, EVP_md5(), nullptr);
}

// Times of day are fractions of a day, so a tolerance of 1e-6 (about 0.09 s) treats values that
// went through the hh:mm:ss text round trip as equal.
bool SameDouble(double A, double B) { return std::fabs(A - B) < 1e-6; }

}  // namespace

std::string FileNameBase64(const std::string& Bytes) {
  // A file-name alphabet: '-' takes the place of '/', and '$' pads where base64 uses '='.
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
  std::string out;
  size_t i = 0;
  // Each whole group of 3 bytes gives 4 characters.
  for (; i + 2 < Bytes.size(); i += 3) {
    uint32_t v = (uint8_t(Bytes[i]) << 16) | (uint8_t(Bytes[i + 1]) << 8) | uint8_t(Bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  size_t rest = Bytes.size() - i;
  // Tail example: "ab" (0x61 0x62) gives indexes 24, 22 and 8, so "YWI$"; one leftover byte gives
  // two characters and "$$".
  if (rest == 1) {
    uint32_t v = uint8_t(Bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "$$";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(Bytes[i]) << 16) | (uint8_t(Bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '$';
  }
  return out;
}

std::string UserKeyOf(const std::string& UserName) {
  // Empty names map to "Unknown" and long ones are cut to 256 bytes before encoding, which keeps
  // the settings file name bounded.
  return FileNameBase64(UserName.empty() ? std::string("Unknown") : UserName.substr(0, 256));
}

std::string ScramblePassword(const std::string& Password, const std::string& UserKey) {
  static const char digits[] = "0123456789ABCDEF";
  uint8_t seed = 0;
  auto mix = [&](uint8_t b) {
    // The seed folds in the password, then the user key: rotate the byte left by 3 and xor in the
    // next byte. The seed is written as the first two hex digits, so UnscramblePassword needs no
    // key.
    seed = uint8_t((seed << kScrambleRotation) | (seed >> (8 - kScrambleRotation))) ^ b;
  };
  for (unsigned char b : Password) mix(b);
  for (unsigned char b : UserKey) mix(b);
  std::string out;
  // Two hex digits for the seed plus 16 for each password byte, so a 3-byte password gives 50
  // characters.
  out.reserve(2 + 16 * Password.size());
  auto put = [&](uint8_t v) {
    out += digits[v >> 4];
    out += digits[v & 15];
  };
  put(seed);
  uint8_t state = seed;
  for (unsigned char b : Password)
    for (int k = 0; k < 8; ++k) {
      state = NextState(state);
      // Each pair hides one bit k of the byte, as the state xored with that bit alone. With a seed
      // of 0, the first pair for 'a' (0x61, bit 0 set) is 0x3B ^ 0x01, written "3A".
      put(uint8_t(state ^ (b & (1 << k))));
    }
  return out;
}

std::string UnscramblePassword(const std::string& Text) {
  // Fewer than two characters, such as the empty value written for a password that is not
  // remembered, decode to an empty password.
  if (Text.size() < 2) return {};
  auto pair = [&](size_t i) { return uint8_t(HexDigit(Text[i]) * 16 + HexDigit(Text[i + 1])); };
  uint8_t state = pair(0);
  // Characters short of a whole 16-digit group are ignored: 50 characters give 3 bytes.
  size_t length = (Text.size() - 2) / 16;
  std::string out;
  out.reserve(length);
  for (size_t n = 0; n < length; ++n) {
    uint8_t b = 0;
    for (int k = 0; k < 8; ++k) {
      state = NextState(state);
      // Xoring the same state back leaves either 0 or bit k, so or-ing the eight results rebuilds
      // the byte.
      b |= uint8_t(pair(2 + 16 * n + 2 * k) ^ state);
    }
    out += char(b);
  }
  return out;
}

// Uses the platform's short date-time format, the first one ParseDateTimeText tries, so a date
// written here reads back on the same machine.
std::string DateTimeText(TDateTime Time) { return Platform::ShortDateTimeText(Time); }

namespace {
bool ParseWith(const std::string& Text, const char* Format, TDateTime& Time, bool TimeOnly) {
  struct tm tmv {};
  // strptime must consume the whole text apart from trailing spaces; otherwise this format is
  // rejected and the caller tries the next one.
  const char* end = ::strptime(Text.c_str(), Format, &tmv);
  if (!end) return false;
  while (*end == ' ') ++end;
  if (*end) return false;
  Platform::TDateTimeFields f;
  if (TimeOnly) {
    // A time-only value gets the fixed date 1899-12-30, so only its clock fields count.
    f.Year = 1899, f.Month = 12, f.Day = 30;
  } else {
    f.Year = tmv.tm_year + 1900, f.Month = tmv.tm_mon + 1, f.Day = tmv.tm_mday;
  }
  f.Hour = tmv.tm_hour, f.Minute = tmv.tm_min, f.Second = tmv.tm_sec;
  return Platform::TryEncodeDateTime(f, Time);
}
}  // namespace

bool ParseDateTimeText(const std::string& Text, TDateTime& Time) {
  if (Text.empty()) return false;
  std::string format = Platform::ShortDateTimeFormat();
  // Tried in order: the platform's short date-time format, then day/month/year, then
  // year-month-day.
  return ParseWith(Text, format.c_str(), Time, false) || ParseWith(Text, "%d/%m/%Y %H:%M:%S", Time, false) ||
         ParseWith(Text, "%Y-%m-%d %H:%M:%S", Time, false);
}

std::string TimeText(TDateTime Time) {
  Platform::TDateTimeFields f = Platform::DecodeDateTime(TimeOfDay(Time) + 1);  // away from the epoch's edge
  char text[16];
  // For example, 0.75 is written as "18:00:00".
  std::snprintf(text, sizeof text, "%.2d:%.2d:%.2d", f.Hour, f.Minute, f.Second);
  return text;
}

bool ParseTimeText(const std::string& Text, TDateTime& Time) {
  // Seconds are optional, so "07:30" parses as 07:30:00.
  return !Text.empty() && (ParseWith(Text, "%H:%M:%S", Time, true) || ParseWith(Text, "%H:%M", Time, true));
}

std::string ComputerName() {
  char name[256] = {};
  // The buffer is zeroed and one byte is held back, so even a truncated name ends with a
  // terminator; a failure or an empty name gives "Unknown".
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "Unknown";
  return name;
}

// ---- comparisons ----

std::string ExpandedFolder(const std::string& Folder) { return WithoutSlash(Expand(WithoutSlash(Folder))); }

bool MainConfigurationEqual(const TMainConfiguration& A, const TMainConfiguration& B) {
  // Only the options a settings panel edits are compared; FirstRun and the two dates are left out.
  return A.Language == B.Language && A.StartWithWindows == B.StartWithWindows &&
         A.AssociateToFilesContextMenu == B.AssociateToFilesContextMenu && A.OptimizeExplorer == B.OptimizeExplorer &&
         A.CheckForUpdates == B.CheckForUpdates && A.ShowTooltips == B.ShowTooltips;
}

namespace {
bool AccountEqual(const TDriveAccountConfiguration& A, const TDriveAccountConfiguration& B) {
  return A.Username == B.Username && A.Password == B.Password && A.RememberPassword == B.RememberPassword &&
         A.DriveLetter == B.DriveLetter && A.AutoMount == B.AutoMount;
}

}  // namespace

bool DriveConnectionEqual(const TDriveConfiguration& A, const TDriveConfiguration& B) {
  // Connection options only; accounts, the proxy password, limits and confirmations are compared
  // by DriveConfigurationEqual.
  return A.CacheStrategy == B.CacheStrategy && A.CacheFolder == B.CacheFolder &&
         A.CacheSizeDiskPercentage == B.CacheSizeDiskPercentage && A.FastNetworkDetection == B.FastNetworkDetection &&
         A.Compression == B.Compression && A.CheckDataIntegrity == B.CheckDataIntegrity &&
         A.Encryption == B.Encryption && A.Passive == B.Passive && A.SaveConnectionLogs == B.SaveConnectionLogs &&
         A.ProxyType == B.ProxyType && A.ProxyProtocol == B.ProxyProtocol && A.ProxyURL == B.ProxyURL &&
         A.ProxyPort == B.ProxyPort && A.ProxyUsername == B.ProxyUsername;
}

int ConfiguredAccounts(const TDriveConfiguration& C) {
  // AccountMode 0 uses no account and 1 exactly one; any other value uses the stored count, pinned
  // to 0..kMaxAccountIndex + 1.
  switch (C.AccountMode) {
    case 0: return 0;
    case 1: return 1;
    default: return std::clamp(C.Accounts, 0, kMaxAccountIndex + 1);
  }
}

bool DriveConfigurationEqual(const TDriveConfiguration& A, const TDriveConfiguration& B) {
  // Equal counts are checked first, so the loop below compares the same number of accounts on both
  // sides.
  if (A.AccountMode != B.AccountMode || A.Accounts != B.Accounts) return false;
  int n = std::clamp(A.Accounts, 0, kMaxAccountIndex + 1);
  for (int i = 0; i < n; ++i)
    if (!AccountEqual(A.Account(i), B.Account(i))) return false;
  return DriveConnectionEqual(A, B) && A.AskForExitConfirmation == B.AskForExitConfirmation &&
         A.ShowNotifications == B.ShowNotifications && A.ProxyPassword == B.ProxyPassword &&
         A.UploadLimit == B.UploadLimit && A.DownloadLimit == B.DownloadLimit;
}

bool AccountPasswordsEqual(const TDriveConfiguration& A, const TDriveConfiguration& B) {
  // The larger count is used, so an account present on one side only still has its password
  // compared with the other side's slot.
  int n = std::clamp(std::max(A.Accounts, B.Accounts), 0, kMaxAccountIndex + 1);
  for (int i = 0; i < n; ++i)
    if (A.Account(i).Password != B.Account(i).Password) return false;
  return true;
}

// Every setting the backup panel edits; LastBackup and LastSuccessfulBackup are not compared, and
// the two times go through SameDouble.
bool BackupConfigurationEqual(const TBackupConfiguration& A, const TBackupConfiguration& B) {
  return A.UseDriveConnectionParameters == B.UseDriveConnectionParameters && A.Username == B.Username &&
         A.Password == B.Password && A.Station == B.Station && A.RememberPassword == B.RememberPassword &&
         A.Encryption == B.Encryption && A.Passive == B.Passive && A.UploadLimit == B.UploadLimit &&
         A.DownloadLimit == B.DownloadLimit && A.FastNetworkDetection == B.FastNetworkDetection &&
         A.Compression == B.Compression && A.SaveConnectionLogs == B.SaveConnectionLogs &&
         A.CheckDataIntegrity == B.CheckDataIntegrity && A.ProxyType == B.ProxyType &&
         A.ProxyProtocol == B.ProxyProtocol && A.ProxyURL == B.ProxyURL && A.ProxyPort == B.ProxyPort &&
         A.ProxyUsername == B.ProxyUsername && A.ProxyPassword == B.ProxyPassword && A.Active == B.Active &&
         A.MaxBackups == B.MaxBackups && A.MaxBackupAgeActive == B.MaxBackupAgeActive &&
         A.MaxBackupAge == B.MaxBackupAge && A.SendReport == B.SendReport && A.Selection == B.Selection &&
         A.DateScheme == B.DateScheme && A.DaysOfWeek == B.DaysOfWeek && A.DaysOfMonth == B.DaysOfMonth &&
         A.TimeScheme == B.TimeScheme && SameDouble(A.TimeLow, B.TimeLow) && SameDouble(A.TimeHigh, B.TimeHigh) &&
         A.WaitForIdle == B.WaitForIdle && A.IgnoreTemp == B.IgnoreTemp && A.IgnoreHidden == B.IgnoreHidden &&
         A.IgnoreSystem == B.IgnoreSystem && A.IgnoreSizeActive == B.IgnoreSizeActive &&
         A.IgnoreSize == B.IgnoreSize && A.IgnoreMask == B.IgnoreMask && A.MaxDiskErrors == B.MaxDiskErrors &&
         A.Connections == B.Connections &&
         A.DelayAfterDiskError == B.DelayAfterDiskError && A.MaxNetworkErrors == B.MaxNetworkErrors &&
         A.DelayAfterNetworkError == B.DelayAfterNetworkError;
}

bool BackupIdentityEqual(const TBackupConfiguration& A, const TBackupConfiguration& B) {
  return A.Username == B.Username && A.Password == B.Password && A.Station == B.Station;
}

bool BackupPasswordEqual(const TBackupConfiguration& A, const TBackupConfiguration& B) {
  return A.Password == B.Password;
}

// ---- TConfiguration ----

TConfiguration::TConfiguration(TConfigurationEnvironment Environment) : env_(std::move(Environment)) {
  // An empty user name becomes "Unknown" before userKey_ is derived from it, and an empty computer
  // name is replaced by the host name.
  if (env_.UserName.empty()) env_.UserName = "Unknown";
  if (env_.ComputerName.empty()) env_.ComputerName = ComputerName();
  // Must be set before Load, which finds the file through SettingsFileName.
  userKey_ = UserKeyOf(env_.UserName);
  // Defaults come first because every Read* call uses the field's current value as the default for
  // its key.
  Main = DefaultMain();
  Drive = DefaultDrive();
  Backup = DefaultBackup();
  Load();
}

// For example, UserFolder "/home/u/.dravel" and user "ab" give "/home/u/.dravel/YWI$.dat".
std::string TConfiguration::SettingsFileName() const { return WithSlash(env_.UserFolder) + userKey_ + ".dat"; }

TMainConfiguration TConfiguration::DefaultMain() const { return {}; }

TDriveConfiguration TConfiguration::DefaultDrive() const {
  TDriveConfiguration d;
  // Only account 0 gets the default account; the other slots keep the type's own defaults.
  d.Account(0) = DefaultAccount();
  d.CacheFolder = env_.CacheFolder;
  return d;
}

TBackupConfiguration TConfiguration::DefaultBackup() const {
  TBackupConfiguration b;
  // The station name is the host name cut to 15 characters.
  b.Station = env_.ComputerName.substr(0, 15);
  return b;
}

void TConfiguration::Load() {
  TIniFile ini;
  ini.Load(SettingsFileName());  // a missing or unreadable file gives the defaults
  ReadMain(ini);
  ReadDrive(ini);
  ReadBackup(ini);
  // What is registered is what the system holds: the program never registers
  // anything on its own at start; only a save of changed options does. Autorun
  // in particular starts off until the user asks for it on the panel, first
  // run included (the design wanted it on by default, written without a word).
  if (!Main.FirstRun) ReadIntegrationState();
  else if (env_.Integration) Main.StartWithWindows = env_.Integration->IsRegistered(ioAutorun);
}

void TConfiguration::ReadMain(const TIniFile& Ini) {
  const char* s = kMainSection;
  TMainConfiguration& m = Main;
  // A missing key leaves the constructor's default in place.
  m.Language = Ini.ReadString(s, "Language", m.Language);
  m.FirstRun = Ini.ReadBool(s, "FirstRun", m.FirstRun);
  m.StartWithWindows = Ini.ReadBool(s, "StartWithWindows", m.StartWithWindows);
  m.AssociateToFilesContextMenu = Ini.ReadBool(s, "AssociateToFilesContextMenu", m.AssociateToFilesContextMenu);
  m.OptimizeExplorer = Ini.ReadBool(s, "OptimizeExplorer", m.OptimizeExplorer);
  m.CheckForUpdates = Ini.ReadBool(s, "CheckForUpdates", m.CheckForUpdates);
  // Dates are stored as text and go through ParseDateTimeText; an empty or unreadable value keeps
  // the default.
  m.LastUpdateCheck = ReadDate(Ini, s, "LastUpdateCheck", m.LastUpdateCheck);
  m.ShowTooltips = Ini.ReadBool(s, "ShowTooltips", m.ShowTooltips);
  m.LastVersionPost = ReadDate(Ini, s, "LastVersionPost", m.LastVersionPost);
}

namespace {
// The proxy keys, the same in the drive's section and the backup's.
template <class TSettings>
void ReadProxy(const TIniFile& Ini, const char* s, TSettings& c) {
  c.ProxyType = Clamp(Ini.ReadInteger(s, "ProxyType", c.ProxyType), 0, 2);
  c.ProxyProtocol = Clamp(Ini.ReadInteger(s, "ProxyProtocol", c.ProxyProtocol), 0, 3);
  c.ProxyURL = Ini.ReadString(s, "ProxyURL", c.ProxyURL);
  c.ProxyPort = Clamp(Ini.ReadInteger(s, "ProxyPort", c.ProxyPort), 0, 65535);
  c.ProxyUsername = Ini.ReadString(s, "ProxyUsername", c.ProxyUsername);
  // The password is replaced only when the key exists; a key that is present but empty clears it.
  if (Ini.HasKey(s, "ProxyPassword")) c.ProxyPassword = UnscramblePassword(Ini.ReadString(s, "ProxyPassword", ""));
}

// UserKey null: the password is left out.
template <class TSettings>
void WriteProxy(TIniFile& Ini, const char* s, const TSettings& c, const std::string* UserKey) {
  Ini.WriteInteger(s, "ProxyType", c.ProxyType);
  Ini.WriteInteger(s, "ProxyProtocol", c.ProxyProtocol);
  Ini.WriteString(s, "ProxyURL", c.ProxyURL);
  Ini.WriteInteger(s, "ProxyPort", c.ProxyPort);
  Ini.WriteString(s, "ProxyUsername", c.ProxyUsername);
  // With a key, the proxy password is written scrambled whatever RememberPassword says; without
  // one, the key is still written, with an empty value.
  Ini.WriteString(s, "ProxyPassword", UserKey ? ScramblePassword(c.ProxyPassword, *UserKey) : "");
}
}  // namespace

void TConfiguration::ReadDrive(const TIniFile& Ini) {
  const char* s = kDriveSection;
  TDriveConfiguration& d = Drive;
  // AccountMode is pinned to 0..2, matching the three cases of ConfiguredAccounts.
  d.AccountMode = Clamp(Ini.ReadInteger(s, "AccountMode", d.AccountMode), 0, 2);
  // Accounts is pinned before the loop, so no more than kMaxAccountIndex + 1 accounts are read,
  // whatever the file says.
  d.Accounts = Clamp(Ini.ReadInteger(s, "Accounts", d.Accounts), 0, kMaxAccountIndex + 1);
  char key[64];
  for (int i = 0; i < d.Accounts; ++i) {
    TDriveAccountConfiguration& a = d.Account(i);
    std::snprintf(key, sizeof key, "Account[%d].Username", i);
    a.Username = Ini.ReadString(s, key, a.Username);
    std::snprintf(key, sizeof key, "Account[%d].Password", i);
    // A missing key keeps the default password; an empty value, as written for a password that is
    // not remembered, clears it.
    if (Ini.HasKey(s, key)) a.Password = UnscramblePassword(Ini.ReadString(s, key, ""));
    std::snprintf(key, sizeof key, "Account[%d].RememberPassword", i);
    a.RememberPassword = Ini.ReadBool(s, key, a.RememberPassword);
    std::snprintf(key, sizeof key, "Account[%d].DriveLetter", i);
    long long letter = Ini.ReadInteger(s, key, a.DriveLetter);
    // Only codes 'A' to 'Z' are accepted; anything else, including lowercase letters, becomes 0.
    a.DriveLetter = letter >= 'A' && letter <= 'Z' ? int32_t(letter) : 0;
    std::snprintf(key, sizeof key, "Account[%d].AutoMount", i);
    a.AutoMount = Ini.ReadBool(s, key, a.AutoMount);
  }
  d.AskForExitConfirmation = Ini.ReadBool(s, "AskForExitConfirmation", d.AskForExitConfirmation);
  d.ShowNotifications = Ini.ReadBool(s, "ShowNotifications", d.ShowNotifications);
  d.CacheStrategy = Clamp(Ini.ReadInteger(s, "CacheStrategy", d.CacheStrategy), 0, 2);
  d.CacheFolder = Ini.ReadString(s, "CacheFolder", d.CacheFolder);
  // The cache share of the disk is pinned to 1..100 percent.
  d.CacheSizeDiskPercentage = Clamp(Ini.ReadInteger(s, "CacheSizeDiskPercentage", d.CacheSizeDiskPercentage), 1, 100);
  d.FastNetworkDetection = Ini.ReadBool(s, "FastNetworkDetection", d.FastNetworkDetection);
  d.Compression = Ini.ReadBool(s, "Compression", d.Compression);
  d.CheckDataIntegrity = Ini.ReadBool(s, "CheckDataIntegrity", d.CheckDataIntegrity);
  // Encryption and Passive are stored as integers and folded to 0 or 1.
  d.Encryption = Flag(Ini.ReadInteger(s, "Encryption", d.Encryption));
  d.Passive = Flag(Ini.ReadInteger(s, "Passive", d.Passive));
  d.SaveConnectionLogs = Ini.ReadBool(s, "SaveConnectionLogs", d.SaveConnectionLogs);
  ReadProxy(Ini, s, d);
  d.UploadLimit = Clamp(Ini.ReadInteger(s, "UploadLimit", d.UploadLimit), 0, INT32_MAX);
  d.DownloadLimit = Clamp(Ini.ReadInteger(s, "DownloadLimit", d.DownloadLimit), 0, INT32_MAX);
}

void TConfiguration::ReadBackup(const TIniFile& Ini) {
  const char* s = kBackupSection;
  TBackupConfiguration& b = Backup;
  // Older keys (Versions, Paths, BackupActive, Time) are read only as fallbacks, and SaveAll no
  // longer writes them.
  b.LastBackup = ReadDate(Ini, s, "LastBackup", b.LastBackup);
  b.LastSuccessfulBackup = ReadDate(Ini, s, "LastSuccessfulBackup", b.LastSuccessfulBackup);
  b.UseDriveConnectionParameters = Ini.ReadBool(s, "UseDriveConnectionParameters", b.UseDriveConnectionParameters);
  b.Username = Ini.ReadString(s, "Username", b.Username);
  if (Ini.HasKey(s, "Password")) b.Password = UnscramblePassword(Ini.ReadString(s, "Password", ""));
  b.Station = Ini.ReadString(s, "Station", b.Station);
  b.RememberPassword = Ini.ReadBool(s, "RememberPassword", b.RememberPassword);
  b.Encryption = Flag(Ini.ReadInteger(s, "Encryption", b.Encryption));
  b.Passive = Flag(Ini.ReadInteger(s, "Passive", b.Passive));
  b.UploadLimit = Clamp(Ini.ReadInteger(s, "UploadLimit", b.UploadLimit), 0, INT32_MAX);
  b.DownloadLimit = Clamp(Ini.ReadInteger(s, "DownloadLimit", b.DownloadLimit), 0, INT32_MAX);
  b.FastNetworkDetection = Ini.ReadBool(s, "FastNetworkDetection", b.FastNetworkDetection);
  b.Compression = Ini.ReadBool(s, "Compression", b.Compression);
  b.SaveConnectionLogs = Ini.ReadBool(s, "SaveConnectionLogs", b.SaveConnectionLogs);
  b.CheckDataIntegrity = Ini.ReadBool(s, "CheckDataIntegrity", b.CheckDataIntegrity);
  // Connections is pinned to 1..kMaxBackupConnections.
  b.Connections = Clamp(Ini.ReadInteger(s, "Connections", b.Connections), 1, kMaxBackupConnections);
  ReadProxy(Ini, s, b);
  b.Active = Ini.ReadBool(s, "Active", b.Active);
  // Older files kept the number of snapshots as "Versions".
  b.MaxBackups = Clamp(Ini.ReadInteger(s, "MaxBackups", Ini.ReadInteger(s, "Versions", b.MaxBackups)), 1, INT32_MAX);
  b.MaxBackupAgeActive = Ini.ReadBool(s, "MaxBackupAgeActive", b.MaxBackupAgeActive);
  b.MaxBackupAge = Clamp(Ini.ReadInteger(s, "MaxBackupAge", b.MaxBackupAge), 0, INT32_MAX);
  b.SendReport = Ini.ReadBool(s, "SendReport", b.SendReport);
  if (Ini.HasKey(s, "Paths")) {
    // Older files: one "|"-separated list of folders.
    std::string paths = Ini.ReadString(s, "Paths", "");
    std::string lines;
    // Each bar becomes CR LF, so the old list turns into one folder per line in the
    // enabled-folders selection.
    for (char c : paths) lines += c == '|' ? std::string("\r\n") : std::string(1, c);
    b.Selection[Common::stEnabledFolders] = Platform::Utf8ToUtf16(lines);
  } else {
    // Each selection is held as UTF-16 bytes in a binary key; a missing key keeps the default
    // selection.
    for (int i = 0; i < 4; ++i)
      if (Ini.HasKey(s, kSelectionKeys[i])) b.Selection[i] = Utf16FromBytes(Ini.ReadBinary(s, kSelectionKeys[i]));
  }
  int32_t scheme = b.DateScheme;
  // The old BackupActive flag only changes the default: an explicit DateScheme still wins.
  if (Ini.ReadBool(s, "BackupActive", false)) scheme = 1;
  b.DateScheme = Clamp(Ini.ReadInteger(s, "DateScheme", scheme), 0, 3);
  std::string days = Ini.ReadBinary(s, "DaysOfWeek");
  // Only as many days as both the array and the stored bytes hold are copied; extra bytes are
  // dropped and missing ones keep their defaults.
  for (size_t i = 0; i < b.DaysOfWeek.size() && i < days.size(); ++i) b.DaysOfWeek[i] = uint8_t(days[i]);
  days = Ini.ReadBinary(s, "DaysOfMonth");
  for (size_t i = 0; i < b.DaysOfMonth.size() && i < days.size(); ++i) b.DaysOfMonth[i] = uint8_t(days[i]);
  b.TimeScheme = Clamp(Ini.ReadInteger(s, "TimeScheme", b.TimeScheme), 0, 1);
  // Older files held one start time, "Time"; the window was one hour from it.
  TDateTime old = ReadTime(Ini, s, "Time", b.TimeLow);
  b.TimeLow = TimeOfDay(ReadTime(Ini, s, "TimeLow", old));
  // For example, an old Time of 23:30 gives TimeLow 23:30 and TimeHigh 00:30, because TimeOfDay
  // drops the day the added hour crosses into.
  b.TimeHigh = TimeOfDay(ReadTime(Ini, s, "TimeHigh", old + 1.0 / 24));
  b.WaitForIdle = Ini.ReadBool(s, "WaitForIdle", b.WaitForIdle);
  b.IgnoreTemp = Ini.ReadBool(s, "IgnoreTemp", b.IgnoreTemp);
  b.IgnoreHidden = Ini.ReadBool(s, "IgnoreHidden", b.IgnoreHidden);
  b.IgnoreSystem = Ini.ReadBool(s, "IgnoreSystem", b.IgnoreSystem);
  b.IgnoreSizeActive = Ini.ReadBool(s, "IgnoreSizeActive", b.IgnoreSizeActive);
  b.IgnoreSize = Clamp(Ini.ReadInteger(s, "IgnoreSize", b.IgnoreSize), 0, INT32_MAX);
  b.IgnoreMask = Ini.ReadString(s, "IgnoreMask", b.IgnoreMask);
  // Minutes: kept where the milliseconds of the engine's record still fit 32 bits.
  constexpr int32_t kMaxMinutes = INT32_MAX / 60000;
  b.MaxDiskErrors = Clamp(Ini.ReadInteger(s, "MaxDiskErrors", b.MaxDiskErrors), 0, INT32_MAX);
  // kMaxMinutes is 35791, and 35791 * 60000 = 2147460000 stays below INT32_MAX when
  // BackupParameters converts to milliseconds.
  b.DelayAfterDiskError = Clamp(Ini.ReadInteger(s, "DelayAfterDiskError", b.DelayAfterDiskError), 0, kMaxMinutes);
  b.MaxNetworkErrors = Clamp(Ini.ReadInteger(s, "MaxNetworkErrors", b.MaxNetworkErrors), 0, INT32_MAX);
  b.DelayAfterNetworkError =
      Clamp(Ini.ReadInteger(s, "DelayAfterNetworkError", b.DelayAfterNetworkError), 0, kMaxMinutes);
}

void TConfiguration::WriteMain(TIniFile& Ini) const {
  const char* s = kMainSection;
  const TMainConfiguration& m = Main;
  Ini.WriteString(s, "Language", m.Language);
  Ini.WriteBool(s, "FirstRun", m.FirstRun);
  Ini.WriteBool(s, "StartWithWindows", m.StartWithWindows);
  Ini.WriteBool(s, "AssociateToFilesContextMenu", m.AssociateToFilesContextMenu);
  Ini.WriteBool(s, "OptimizeExplorer", m.OptimizeExplorer);
  Ini.WriteBool(s, "CheckForUpdates", m.CheckForUpdates);
  // Dates are written in the platform's short date-time format, the first one ParseDateTimeText
  // tries when reading.
  Ini.WriteString(s, "LastUpdateCheck", DateTimeText(m.LastUpdateCheck));
  Ini.WriteBool(s, "ShowTooltips", m.ShowTooltips);
  Ini.WriteString(s, "LastVersionPost", DateTimeText(m.LastVersionPost));
}

void TConfiguration::WriteDrive(TIniFile& Ini, bool WithPasswords) const {
  const char* s = kDriveSection;
  const TDriveConfiguration& d = Drive;
  Ini.WriteInteger(s, "AccountMode", d.AccountMode);
  // Accounts is written as held, but the loop stops at kMaxAccountIndex + 1, the same bound
  // ReadDrive applies.
  Ini.WriteInteger(s, "Accounts", d.Accounts);
  char key[64];
  for (int i = 0; i < std::clamp(d.Accounts, 0, kMaxAccountIndex + 1); ++i) {
    const TDriveAccountConfiguration& a = d.Account(i);
    std::snprintf(key, sizeof key, "Account[%d].Username", i);
    Ini.WriteString(s, key, a.Username);
    std::snprintf(key, sizeof key, "Account[%d].Password", i);
    // A password is stored only when passwords are wanted and the account remembers it; otherwise
    // an empty value is written, which reads back as an empty password.
    Ini.WriteString(s, key, WithPasswords && a.RememberPassword ? ScramblePassword(a.Password, userKey_) : "");
    std::snprintf(key, sizeof key, "Account[%d].RememberPassword", i);
    Ini.WriteBool(s, key, a.RememberPassword);
    std::snprintf(key, sizeof key, "Account[%d].DriveLetter", i);
    Ini.WriteInteger(s, key, a.DriveLetter);
    std::snprintf(key, sizeof key, "Account[%d].AutoMount", i);
    Ini.WriteBool(s, key, a.AutoMount);
  }
  Ini.WriteBool(s, "AskForExitConfirmation", d.AskForExitConfirmation);
  Ini.WriteBool(s, "ShowNotifications", d.ShowNotifications);
  Ini.WriteInteger(s, "CacheStrategy", d.CacheStrategy);
  Ini.WriteString(s, "CacheFolder", d.CacheFolder);
  Ini.WriteInteger(s, "CacheSizeDiskPercentage", d.CacheSizeDiskPercentage);
  Ini.WriteBool(s, "FastNetworkDetection", d.FastNetworkDetection);
  Ini.WriteBool(s, "Compression", d.Compression);
  Ini.WriteBool(s, "CheckDataIntegrity", d.CheckDataIntegrity);
  Ini.WriteInteger(s, "Encryption", d.Encryption);
  Ini.WriteBool(s, "SaveConnectionLogs", d.SaveConnectionLogs);
  Ini.WriteInteger(s, "Passive", d.Passive);
  WriteProxy(Ini, s, d, WithPasswords ? &userKey_ : nullptr);
  Ini.WriteInteger(s, "UploadLimit", d.UploadLimit);
  Ini.WriteInteger(s, "DownloadLimit", d.DownloadLimit);
}

void TConfiguration::WriteBackup(TIniFile& Ini, bool WithPasswords) const {
  const char* s = kBackupSection;
  const TBackupConfiguration& b = Backup;
  Ini.WriteString(s, "LastBackup", DateTimeText(b.LastBackup));
  Ini.WriteBool(s, "UseDriveConnectionParameters", b.UseDriveConnectionParameters);
  Ini.WriteString(s, "Username", b.Username);
  // Same rule as for the drive accounts.
  Ini.WriteString(s, "Password", WithPasswords && b.RememberPassword ? ScramblePassword(b.Password, userKey_) : "");
  Ini.WriteString(s, "Station", b.Station);
  Ini.WriteBool(s, "RememberPassword", b.RememberPassword);
  Ini.WriteInteger(s, "Encryption", b.Encryption);
  Ini.WriteInteger(s, "Passive", b.Passive);
  Ini.WriteInteger(s, "UploadLimit", b.UploadLimit);
  Ini.WriteInteger(s, "DownloadLimit", b.DownloadLimit);
  Ini.WriteBool(s, "FastNetworkDetection", b.FastNetworkDetection);
  Ini.WriteBool(s, "Compression", b.Compression);
  Ini.WriteBool(s, "SaveConnectionLogs", b.SaveConnectionLogs);
  Ini.WriteBool(s, "CheckDataIntegrity", b.CheckDataIntegrity);
  Ini.WriteInteger(s, "Connections", b.Connections);
  WriteProxy(Ini, s, b, WithPasswords ? &userKey_ : nullptr);
  Ini.WriteBool(s, "Active", b.Active);
  Ini.WriteInteger(s, "MaxBackups", b.MaxBackups);
  Ini.WriteBool(s, "MaxBackupAgeActive", b.MaxBackupAgeActive);
  Ini.WriteInteger(s, "MaxBackupAge", b.MaxBackupAge);
  Ini.WriteBool(s, "SendReport", b.SendReport);
  // The four selections, in kSelectionKeys order, as UTF-16 bytes with the low byte first.
  for (int i = 0; i < 4; ++i) Ini.WriteBinary(s, kSelectionKeys[i], BytesFromUtf16(b.Selection[i]));
  Ini.WriteInteger(s, "DateScheme", b.DateScheme);
  Ini.WriteBinary(s, "DaysOfWeek", std::string(b.DaysOfWeek.begin(), b.DaysOfWeek.end()));
  Ini.WriteBinary(s, "DaysOfMonth", std::string(b.DaysOfMonth.begin(), b.DaysOfMonth.end()));
  Ini.WriteInteger(s, "TimeScheme", b.TimeScheme);
  // Times of day are written as hh:mm:ss, which ParseTimeText reads back.
  Ini.WriteString(s, "TimeLow", TimeText(b.TimeLow));
  Ini.WriteString(s, "TimeHigh", TimeText(b.TimeHigh));
  Ini.WriteBool(s, "WaitForIdle", b.WaitForIdle);
  Ini.WriteBool(s, "IgnoreTemp", b.IgnoreTemp);
  Ini.WriteBool(s, "IgnoreHidden", b.IgnoreHidden);
  Ini.WriteBool(s, "IgnoreSystem", b.IgnoreSystem);
  Ini.WriteBool(s, "IgnoreSizeActive", b.IgnoreSizeActive);
  Ini.WriteInteger(s, "IgnoreSize", b.IgnoreSize);
  Ini.WriteString(s, "IgnoreMask", b.IgnoreMask);
  Ini.WriteInteger(s, "MaxDiskErrors", b.MaxDiskErrors);
  Ini.WriteInteger(s, "DelayAfterDiskError", b.DelayAfterDiskError);
  Ini.WriteInteger(s, "MaxNetworkErrors", b.MaxNetworkErrors);
  Ini.WriteInteger(s, "DelayAfterNetworkError", b.DelayAfterNetworkError);
  Ini.WriteString(s, "LastSuccessfulBackup", DateTimeText(b.LastSuccessfulBackup));
}

void TConfiguration::SaveAll() {
  // Before the user has confirmed the first-run panel, a save (the backup
  // panel's at start, say) changes nothing on the machine.
  if (!Main.FirstRun) ApplyIntegration();
  // A fresh INI, not the file on disk, so keys that are no longer written, such as Paths, Versions
  // or Time, disappear at the first full save.
  TIniFile ini;
  WriteMain(ini);
  WriteDrive(ini, true);
  WriteBackup(ini, true);
  ini.Save(SettingsFileName());
}

void TConfiguration::SaveValue(const std::string& Name) {
  TIniFile ini;
  // The file on disk is reloaded and only one key changes, so unsaved edits in Main, Drive or
  // Backup stay out of it; a name not listed returns without saving.
  ini.Load(SettingsFileName());
  if (Name == "Language") ini.WriteString(kMainSection, "Language", Main.Language);
  else if (Name == "LastUpdateCheck") ini.WriteString(kMainSection, "LastUpdateCheck", DateTimeText(Main.LastUpdateCheck));
  else if (Name == "LastVersionPost") ini.WriteString(kMainSection, "LastVersionPost", DateTimeText(Main.LastVersionPost));
  else if (Name == "LastBackup") ini.WriteString(kBackupSection, "LastBackup", DateTimeText(Backup.LastBackup));
  else if (Name == "LastSuccessfulBackup")
    ini.WriteString(kBackupSection, "LastSuccessfulBackup", DateTimeText(Backup.LastSuccessfulBackup));
  else return;
  ini.Save(SettingsFileName());
}

void TConfiguration::ReadIntegrationState() {
  // Without an integration, the flags keep what the file said.
  if (!env_.Integration) return;
  Main.StartWithWindows = env_.Integration->IsRegistered(ioAutorun);
  Main.AssociateToFilesContextMenu = env_.Integration->IsRegistered(ioContextMenu);
  Main.OptimizeExplorer = env_.Integration->IsRegistered(ioOptimizeExplorer);
}

void TConfiguration::ApplyIntegration() {
  if (!env_.Integration) return;
  const std::pair<TIntegrationOption, bool> wanted[] = {{ioAutorun, Main.StartWithWindows},
                                                        {ioContextMenu, Main.AssociateToFilesContextMenu},
                                                        {ioOptimizeExplorer, Main.OptimizeExplorer}};
  bool failed = false;
  int error = 0;
  for (const auto& [option, want] : wanted) {
    // Options already in the wanted state are skipped, so a save with no changes makes no Register
    // calls.
    if (env_.Integration->IsRegistered(option) == want) continue;
    // errno is cleared before each call so that a failure reports its own code; with several
    // failures, the last one's code is shown.
    errno = 0;
    if (!env_.Integration->Register(option, want)) {
      failed = true;
      error = errno;
    }
  }
  // One message covers all failures, and it is shown only when all three callbacks are set.
  if (failed && env_.ShowError && env_.RegWriteErrorText && env_.RegWriteErrorTitle) {
    std::string text = env_.RegWriteErrorText();
    size_t at = text.find("%s");
    // Only the first "%s" is replaced by the system's text for the error.
    if (at != std::string::npos) text.replace(at, 2, Platform::SystemErrorMessage(error));
    env_.ShowError(text, env_.RegWriteErrorTitle());
  }
  // Reading back makes Main hold what the system really has, so an option that failed to change
  // reverts in Main and in the file SaveAll writes next.
  ReadIntegrationState();
}

Common::TMountConfiguration TConfiguration::MountParameters(int Index, Common::TWindowHandle NotifyWindow) {
  const TDriveConfiguration& d = Drive;
  const TDriveAccountConfiguration& a = d.Account(Index);
  // The strings live in the member mountTexts_, so the C pointers in the returned record stay
  // valid while this object lives and until the next call reassigns them.
  Common::TDriveConfigurationStringStorage& t = mountTexts_;
  // The cache sits in a subfolder named by the file-name base64 of the user name: "~/cache/" and
  // user "ab" give "$HOME/cache/YWI$/".
  t.CacheFolder = WithSlash(Expand(WithoutSlash(d.CacheFolder) + "/" + FileNameBase64(a.Username)));
  t.LogFolder = WithSlash(Expand(env_.LogFolder));
  t.Client.Username = a.Username;
  t.Client.Password = a.Password;
  t.Client.ProxyURL = d.ProxyURL;
  t.Client.ProxyUsername = d.ProxyUsername;
  t.Client.ProxyPassword = d.ProxyPassword;

  // Zero-initialised, so any field not set below is 0 or null.
  Common::TMountConfiguration m{};
  m.NotifyWindow = NotifyWindow;
  m.DriveLetter = a.DriveLetter;
  m.CacheStrategy = d.CacheStrategy;
  m.CacheFolder = t.CacheFolder.c_str();
  m.CacheSizeDiskPercentage = d.CacheSizeDiskPercentage;
  m.SaveConnectionLogs = d.SaveConnectionLogs ? 1 : 0;
  m.LogFolder = t.LogFolder.c_str();
  Common::TClientConfiguration& c = m.Client;
  c.AccountName = t.Client.Username.c_str();
  c.ClientKind = Common::ckFTP;
  c.Username = t.Client.Username.c_str();
  c.Password = t.Client.Password.c_str();
  // The cache key digest is the MD5 of user name, salt and password, so a change to either the
  // name or the password gives a different key.
  Md5(a.Username + kCacheKeySalt + a.Password, c.CacheKeyDigest);
  c.FastNetworkDetection = d.FastNetworkDetection ? 1 : 0;
  c.Encryption = d.Encryption ? 1 : 0;
  // Compression is passed on only when encryption is off.
  c.Compression = d.Compression && !d.Encryption ? 1 : 0;
  c.Passive = d.Passive ? 1 : 0;
  c.CheckDataIntegrity = d.CheckDataIntegrity ? 1 : 0;
  c.ProxyType = d.ProxyType;
  c.ProxyProtocol = d.ProxyProtocol;
  c.ProxyURL = t.Client.ProxyURL.c_str();
  c.ProxyPort = d.ProxyPort;
  c.ProxyUsername = t.Client.ProxyUsername.c_str();
  c.ProxyPassword = t.Client.ProxyPassword.c_str();
  c.UploadLimit = d.UploadLimit;
  c.DownloadLimit = d.DownloadLimit;
  return m;
}

Common::TBackupEngineConfiguration TConfiguration::BackupParameters(Common::TWindowHandle NotifyWindow) {
  const TBackupConfiguration& b = Backup;
  const TDriveConfiguration& d = Drive;
  // fromDrive switches every connection and proxy setting to the drive's values; the user name,
  // password and station always come from the backup section.
  const bool fromDrive = b.UseDriveConnectionParameters;
  Common::TBackupConfigurationStringStorage& t = backupTexts_;
  t.Station = b.Station;
  t.LogFolder = WithSlash(Expand(env_.LogFolder));
  // The selections are copied into backupTexts_ so that the pointers taken from them below outlive
  // this call.
  for (int i = 0; i < 4; ++i) t.Selection[i] = b.Selection[i];
  t.IgnoreMask = Platform::Utf8ToUtf16(b.IgnoreMask);
  // The engine also gets the drive and backup settings as text, with every password blanked.
  t.SettingsText = SettingsText();
  t.Client.Username = b.Username;
  t.Client.Password = b.Password;
  t.Client.ProxyURL = fromDrive ? d.ProxyURL : b.ProxyURL;
  t.Client.ProxyUsername = fromDrive ? d.ProxyUsername : b.ProxyUsername;
  t.Client.ProxyPassword = fromDrive ? d.ProxyPassword : b.ProxyPassword;

  Common::TBackupEngineConfiguration r{};
  r.NotifyWindow = NotifyWindow;
  r.Station = t.Station.c_str();
  r.SaveConnectionLogs = (fromDrive ? d.SaveConnectionLogs : b.SaveConnectionLogs) ? 1 : 0;
  r.LogFolder = t.LogFolder.c_str();
  r.MaxBackups = b.MaxBackups;
  // 0 when the age limit is off.
  r.MaxBackupAge = b.MaxBackupAgeActive ? b.MaxBackupAge : 0;
  r.SendReport = b.SendReport ? 1 : 0;
  for (int i = 0; i < 4; ++i) r.Selection[i] = t.Selection[i].c_str();
  r.IgnoredAttributes = (b.IgnoreTemp ? 0x100 : 0) | (b.IgnoreHidden ? 0x2 : 0) | (b.IgnoreSystem ? 0x4 : 0);
  // The size in MiB becomes bytes, computed in 64 bits, so 5 gives 5242880.
  r.IgnoreSize = b.IgnoreSizeActive ? int64_t(b.IgnoreSize) * 1048576 : 0;
  r.IgnoreMask = t.IgnoreMask.c_str();
  r.MaxDiskErrors = b.MaxDiskErrors;
  // Minutes become milliseconds; the kMaxMinutes bound in ReadBackup keeps the product within
  // int32_t.
  r.DelayAfterDiskError = b.DelayAfterDiskError * 60000;
  r.MaxNetworkErrors = b.MaxNetworkErrors;
  r.DelayAfterNetworkError = b.DelayAfterNetworkError * 60000;
  r.SettingsText = t.SettingsText.c_str();
  Common::TClientConfiguration& c = r.Client;
  c.AccountName = t.Client.Username.c_str();
  c.ClientKind = Common::ckFTP;
  c.Username = t.Client.Username.c_str();
  c.Password = t.Client.Password.c_str();
  c.FastNetworkDetection = (fromDrive ? d.FastNetworkDetection : b.FastNetworkDetection) ? 1 : 0;
  int32_t encryption = fromDrive ? d.Encryption : b.Encryption;
  bool compression = fromDrive ? d.Compression : b.Compression;
  c.Encryption = encryption ? 1 : 0;
  c.Compression = compression && !encryption ? 1 : 0;
  c.Passive = (fromDrive ? d.Passive : b.Passive) ? 1 : 0;
  c.CheckDataIntegrity = (fromDrive ? d.CheckDataIntegrity : b.CheckDataIntegrity) ? 1 : 0;
  c.ProxyType = fromDrive ? d.ProxyType : b.ProxyType;
  c.ProxyProtocol = fromDrive ? d.ProxyProtocol : b.ProxyProtocol;
  c.ProxyURL = t.Client.ProxyURL.c_str();
  c.ProxyPort = fromDrive ? d.ProxyPort : b.ProxyPort;
  c.ProxyUsername = t.Client.ProxyUsername.c_str();
  c.ProxyPassword = t.Client.ProxyPassword.c_str();
  c.UploadLimit = fromDrive ? d.UploadLimit : b.UploadLimit;
  c.DownloadLimit = fromDrive ? d.DownloadLimit : b.DownloadLimit;
  return r;
}

std::string TConfiguration::SettingsText() const {
  TIniFile ini;
  // Backup first, then drive, with no passwords: every password key is written empty.
  WriteBackup(ini, false);
  WriteDrive(ini, false);
  std::string text = ini.Text();
  // The log's lines end with CR LF.
  std::string out;
  for (char c : text) {
    // Each LF gets a CR in front of it.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace Dravel
