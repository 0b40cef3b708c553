// TConfiguration: every user setting of the tray program, its settings file,
// the stored-password scrambler, the comparisons the control panels use and the
// parameter records handed to the drive library and the backup engine.
//
// The file format is written down in doc/settings-file.md.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "Common/Configuration.h"
#include "Platform/Time.h"
#include "Settings/IniFile.h"
#include "Settings/Integration.h"

namespace Dravel {

using Platform::TDateTime;

inline constexpr const char* kMainSection = "Dravel";
inline constexpr const char* kDriveSection = "Dravel drive";
inline constexpr const char* kBackupSection = "Dravel backup";

inline constexpr int kMaxAccountIndex = 256;  // accounts 0..256, and -1 for quick connect

struct TMainConfiguration {
  std::string Language;
  bool FirstRun = true;
  bool StartWithWindows = true;
  bool AssociateToFilesContextMenu = true;
  bool OptimizeExplorer = true;
  bool CheckForUpdates = true;
  TDateTime LastUpdateCheck = 0;
  bool ShowTooltips = true;
  TDateTime LastVersionPost = 0;
};

struct TDriveAccountConfiguration {
  std::string Username;
  std::string Password;  // plain in memory
  bool RememberPassword = false;
  int32_t DriveLetter = 0;  // 'A'..'Z', 0 = automatic
  bool AutoMount = true;
};

struct TDriveConfiguration {
  int32_t AccountMode = 1;  // 0 disabled, 1 single account, 2 several
  int32_t Accounts = 1;
  // Entry -1 is the quick-connect account, never saved.
  TDriveAccountConfiguration& Account(int Index) { return AccountList.at(size_t(Index + 1)); }
  const TDriveAccountConfiguration& Account(int Index) const { return AccountList.at(size_t(Index + 1)); }
  std::array<TDriveAccountConfiguration, kMaxAccountIndex + 2> AccountList{};
  bool AskForExitConfirmation = true;
  bool ShowNotifications = true;
  int32_t CacheStrategy = 1;
  std::string CacheFolder;
  int32_t CacheSizeDiskPercentage = 10;
  bool FastNetworkDetection = false;
  bool Compression = false;
  bool CheckDataIntegrity = false;
  int32_t Encryption = 0;
  int32_t Passive = 1;
  bool SaveConnectionLogs = false;
  int32_t ProxyType = 1;
  int32_t ProxyProtocol = 0;
  std::string ProxyURL;
  int32_t ProxyPort = 0;
  std::string ProxyUsername;
  std::string ProxyPassword;
  int32_t UploadLimit = 0;
  int32_t DownloadLimit = 0;
};

// The most connections a backup task uses at once (the engine's own limit).
inline constexpr int32_t kMaxBackupConnections = 16;

struct TBackupConfiguration {
  // When the last backup started (or was last seen running): one automatic
  // start a day. LastSuccessfulBackup: when the last one that ended well
  // started; what the panel shows and what the missed-backup question reads.
  TDateTime LastBackup = 0;
  TDateTime LastSuccessfulBackup = 0;
  bool UseDriveConnectionParameters = true;
  std::string Username;
  std::string Password;
  std::string Station;
  bool RememberPassword = false;
  int32_t Encryption = 0;
  int32_t Passive = 1;
  int32_t UploadLimit = 0;
  int32_t DownloadLimit = 0;
  bool FastNetworkDetection = false;
  bool Compression = false;
  bool SaveConnectionLogs = false;
  bool CheckDataIntegrity = false;
  int32_t ProxyType = 1;
  int32_t ProxyProtocol = 0;
  std::string ProxyURL;
  int32_t ProxyPort = 0;
  std::string ProxyUsername;
  std::string ProxyPassword;
  bool Active = true;
  int32_t MaxBackups = 3;
  bool MaxBackupAgeActive = false;
  int32_t MaxBackupAge = 30;
  bool SendReport = true;
  std::array<std::u16string, 4> Selection;  // TSelectionType order, lines separated by CR LF
  int32_t DateScheme = 0;
  std::array<uint8_t, 7> DaysOfWeek{};
  std::array<uint8_t, 28> DaysOfMonth{};
  int32_t TimeScheme = 0;
  TDateTime TimeLow = 12.0 / 24;
  TDateTime TimeHigh = 13.0 / 24;
  bool WaitForIdle = true;
  bool IgnoreTemp = true;
  bool IgnoreHidden = true;
  bool IgnoreSystem = true;
  bool IgnoreSizeActive = false;
  int32_t IgnoreSize = 100;  // megabytes
  std::string IgnoreMask;
  int32_t MaxDiskErrors = 3;
  int32_t DelayAfterDiskError = 5;  // minutes
  int32_t MaxNetworkErrors = 3;
  int32_t DelayAfterNetworkError = 5;  // minutes
  // Connections a backup, restore or check moves its data over at once
  // (BK_SetConnections, 1 to 16).
  int32_t Connections = 4;
};

// Where the configuration lives and what it asks of the system.
struct TConfigurationEnvironment {
  std::string UserFolder;   // holds the settings files, ends with "/"
  std::string LogFolder;    // ends with "/"
  std::string CacheFolder;  // default drive cache root, ends with "/"
  std::string UserName;     // the system's name of the user; "Unknown" when empty
  std::string ComputerName;
  IIntegration* Integration = nullptr;  // may be null: options kept as wanted
  // Shows an error box (text, title); may be empty: failures not shown.
  std::function<void(const std::string& Text, const std::string& Title)> ShowError;
  // The texts of the integration failure box (already localized).
  std::string (*RegWriteErrorText)() = nullptr;
  std::string (*RegWriteErrorTitle)() = nullptr;
};

// Base64 with "-" for "/" and "$" for "=": a valid file name.
std::string FileNameBase64(const std::string& Bytes);
std::string UserKeyOf(const std::string& UserName);

// The stored form of a password: two hex digits of the seed, then sixteen per byte.
std::string ScramblePassword(const std::string& Password, const std::string& UserKey);
std::string UnscramblePassword(const std::string& Text);

// Dates and times as the settings file stores them.
std::string DateTimeText(TDateTime Time);
bool ParseDateTimeText(const std::string& Text, TDateTime& Time);
std::string TimeText(TDateTime Time);
bool ParseTimeText(const std::string& Text, TDateTime& Time);

// A folder setting as compared and used: "~/" and relative paths made
// absolute, without a trailing slash.
std::string ExpandedFolder(const std::string& Folder);

// The computer's host name, "Unknown" when the system gives none.
std::string ComputerName();

bool MainConfigurationEqual(const TMainConfiguration& A, const TMainConfiguration& B);
bool DriveConfigurationEqual(const TDriveConfiguration& A, const TDriveConfiguration& B);
bool AccountPasswordsEqual(const TDriveConfiguration& A, const TDriveConfiguration& B);
bool BackupConfigurationEqual(const TBackupConfiguration& A, const TBackupConfiguration& B);
bool BackupIdentityEqual(const TBackupConfiguration& A, const TBackupConfiguration& B);
bool BackupPasswordEqual(const TBackupConfiguration& A, const TBackupConfiguration& B);
// The connection fields that a remount depends on are equal.
bool DriveConnectionEqual(const TDriveConfiguration& A, const TDriveConfiguration& B);
// The accounts the account mode uses: none, the first, or the count set.
int ConfiguredAccounts(const TDriveConfiguration& C);

class TConfiguration {
 public:
  explicit TConfiguration(TConfigurationEnvironment Environment);

  TMainConfiguration Main;
  TDriveConfiguration Drive;
  TBackupConfiguration Backup;

  const std::string& UserKey() const { return userKey_; }
  std::string SettingsFileName() const;

  void Load();
  // Throws std::runtime_error when the file cannot be written.
  void SaveAll();
  // One of "Language", "LastBackup", "LastSuccessfulBackup", "LastUpdateCheck", "LastVersionPost".
  void SaveValue(const std::string& Name);

  TMainConfiguration DefaultMain() const;
  TDriveConfiguration DefaultDrive() const;
  TBackupConfiguration DefaultBackup() const;
  TDriveAccountConfiguration DefaultAccount() const { return {}; }

  void ReadIntegrationState();
  // Registers or unregisters what differs from the wanted flags, shows one box
  // when something failed, then reads back what is in force.
  void ApplyIntegration();

  // Index 0..256, or -1 for the quick-connect account. The record's texts stay
  // valid until the next record of the same kind is built.
  Common::TMountConfiguration MountParameters(int Index, Common::TWindowHandle NotifyWindow);
  Common::TBackupEngineConfiguration BackupParameters(Common::TWindowHandle NotifyWindow);

  // The backup section then the drive section as the file holds them, every
  // password value left out.
  std::string SettingsText() const;

  const TConfigurationEnvironment& Environment() const { return env_; }

 private:
  void ReadMain(const TIniFile& Ini);
  void ReadDrive(const TIniFile& Ini);
  void ReadBackup(const TIniFile& Ini);
  void WriteMain(TIniFile& Ini) const;
  void WriteDrive(TIniFile& Ini, bool WithPasswords) const;
  void WriteBackup(TIniFile& Ini, bool WithPasswords) const;

  TConfigurationEnvironment env_;
  std::string userKey_;
  // Texts the last records point at.
  Common::TDriveConfigurationStringStorage mountTexts_;
  Common::TBackupConfigurationStringStorage backupTexts_;
};

}  // namespace Dravel
