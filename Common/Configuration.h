// Settings records handed by the tray program to the libraries.
//
// The records are flat and travel by value across the library boundary; their
// text cells point at strings the caller owns only for the duration of the call.
// A library that keeps a record copies it and then calls the matching Copy...
// routine, after which every text cell points into its own string storage.
//
// Field order is fixed. Text, wide-text and handle cells are pointer-sized, so
// on x86_64 the records are larger than their 32-bit sizes (84, 112, 164 bytes);
// both are pinned by static_assert below.
#pragma once

#include <cstdint>
#include <string>

namespace Common {

using TWindowHandle = void*;

enum TClientKind : int32_t { ckFTP = 1, ckLocal = 2, ckExport = 3 };

enum TProxyType : int32_t { ptDirect = 0, ptSystem = 1, ptManual = 2 };
enum TProxyProtocol : int32_t { ppHTTP = 0, ppSocks5 = 1, ppSocks4 = 2, ppSocks4A = 3 };

enum TSelectionType : int32_t {
  stEnabledFolders = 0,
  stEnabledFiles = 1,
  stDisabledFolders = 2,
  stDisabledFiles = 3
};

struct TClientConfiguration {
  const char* AccountName;
  int32_t ClientKind;
  const char* Username;   // kind 1: FTP user; kind 3: base path of the archive files
  const char* Password;   // kind 1: FTP password; kind 3: public key file
  uint8_t CacheKeyDigest[16];
  int32_t FastNetworkDetection;
  int32_t Encryption;
  int32_t Compression;
  int32_t Passive;
  int32_t CheckDataIntegrity;
  int32_t ProxyType;
  int32_t ProxyProtocol;
  const char* ProxyURL;
  int32_t ProxyPort;
  const char* ProxyUsername;
  const char* ProxyPassword;
  int32_t UploadLimit;
  int32_t DownloadLimit;
};

struct TMountConfiguration {
  TWindowHandle NotifyWindow;
  int32_t DriveLetter;
  int32_t CacheStrategy;
  const char* CacheFolder;
  int32_t CacheSizeDiskPercentage;
  int32_t SaveConnectionLogs;
  const char* LogFolder;
  TClientConfiguration Client;
};

struct TBackupEngineConfiguration {
  TWindowHandle NotifyWindow;
  const char* Station;
  int32_t SaveConnectionLogs;
  const char* LogFolder;
  int32_t MaxBackups;
  int32_t MaxBackupAge;
  int32_t SendReport;
  const char16_t* Selection[4];  // in TSelectionType order
  int32_t IgnoredAttributes;
  int64_t IgnoreSize;
  const char16_t* IgnoreMask;
  int32_t MaxDiskErrors;
  int32_t DelayAfterDiskError;
  int32_t MaxNetworkErrors;
  int32_t DelayAfterNetworkError;
  const char* SettingsText;
  TClientConfiguration Client;
};

#if defined(__x86_64__)
static_assert(sizeof(TClientConfiguration) == 120);
static_assert(sizeof(TMountConfiguration) == 160);
static_assert(sizeof(TBackupEngineConfiguration) == 248);
#endif
#if defined(__i386__)
static_assert(sizeof(TClientConfiguration) == 84);
static_assert(sizeof(TMountConfiguration) == 112);
static_assert(sizeof(TBackupEngineConfiguration) == 164);
#endif

struct TClientConfigurationStringStorage {
  std::string AccountName, Username, Password, ProxyURL, ProxyUsername, ProxyPassword;
  std::string ExportUsername, ExportPassword;  // the kind-3 copies
};

struct TDriveConfigurationStringStorage {
  TClientConfigurationStringStorage Client;
  std::string LogFolder, CacheFolder;
};

struct TBackupConfigurationStringStorage {
  TClientConfigurationStringStorage Client;
  std::string Station, LogFolder;
  std::string Unused;
  std::u16string Selection[4];
  std::u16string IgnoreMask;
  std::string SettingsText;
};

// Copies every text the record uses into Storage and points the cells at the
// copies. An unknown ClientKind is an internal assertion failure.
void CopyClientConfiguration(TClientConfiguration& Config, TClientConfigurationStringStorage& Storage);
void CopyMountConfiguration(TMountConfiguration& Config, TDriveConfigurationStringStorage& Storage);
void CopyBackupConfiguration(TBackupEngineConfiguration& Config, TBackupConfigurationStringStorage& Storage);

// CacheKeyDigest of a mount record: MD5 of user name + a fixed salt +
// password. Existing caches depend on the salt: it never changes.
void CacheKeyDigestOf(const std::string& Username, const std::string& Password, uint8_t Digest[16]);

// The system proxy setting, read from the proxy environment variables in this
// order: ftp_proxy, https_proxy, http_proxy, all_proxy (either case). The first
// one set is parsed as "host:port" once its scheme ("http://") is removed.
// Host is empty and Port 80 unless parsed; false when no variable is set.
bool DetectSystemProxy(std::string& Host, int32_t& Port);
// The parsing step alone: Host before the first colon, Port from the (at most
// five) characters after it, 80 when they are no number.
void ParseProxyServer(const std::string& Value, std::string& Host, int32_t& Port);

}  // namespace Common
