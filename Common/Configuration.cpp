/*
 * Makes settings records own their texts, and reads proxy and cache-key inputs. Each Copy routine
 * walks a record's text cells. Through Own, it copies each pointed-at string into a matching
 * storage slot and repoints the cell at that slot. The mount and backup routines then hand their
 * nested client record to CopyClientConfiguration. DetectSystemProxy trims an environment value
 * before passing it to ParseProxyServer.
 */
#include "Common/Configuration.h"

#include <cstdlib>

#include <openssl/evp.h>

#include "Common/Error.h"
#include "Platform/Text.h"

namespace Common {
namespace {

// Copies *cell into slot and points the cell at the copy.
void Own(const char*& cell, std::string& slot) {
  // Afterwards the cell points into slot's buffer, so Storage must outlive every use of the record
  // and the slot must not be reassigned in the meantime.
  slot = Platform::AnsiFromPointer(cell);
  cell = slot.c_str();
}

void Own(const char16_t*& cell, std::u16string& slot) {
  slot = Platform::WideFromPointer(cell);
  cell = slot.c_str();
}

}  // namespace

void CopyClientConfiguration(TClientConfiguration& Config, TClientConfigurationStringStorage& Storage) {
  // AccountName is owned for every kind, before the switch, so it is copied even when an unknown
  // kind throws below.
  Own(Config.AccountName, Storage.AccountName);
  // Only the cells a kind uses are copied: for ckLocal the user, password and proxy cells keep
  // pointing at the caller's strings, and kind 3 keeps its path and key file in separate Export
  // slots.
  switch (Config.ClientKind) {
    case ckFTP:
      Own(Config.Username, Storage.Username);
      Own(Config.Password, Storage.Password);
      Own(Config.ProxyURL, Storage.ProxyURL);
      Own(Config.ProxyUsername, Storage.ProxyUsername);
      Own(Config.ProxyPassword, Storage.ProxyPassword);
      break;
    case ckLocal:
      break;
    case ckExport:
      Own(Config.Username, Storage.ExportUsername);
      Own(Config.Password, Storage.ExportPassword);
      break;
    default:
      // AssertionFailed throws EAssertionFailed, so the exception leaves the switch with only
      // AccountName copied.
      AssertionFailed("Configuration", 167);
  }
}

void CopyMountConfiguration(TMountConfiguration& Config, TDriveConfigurationStringStorage& Storage) {
  Own(Config.CacheFolder, Storage.CacheFolder);
  Own(Config.LogFolder, Storage.LogFolder);
  CopyClientConfiguration(Config.Client, Storage.Client);
}

void CopyBackupConfiguration(TBackupEngineConfiguration& Config, TBackupConfigurationStringStorage& Storage) {
  Own(Config.Station, Storage.Station);
  Own(Config.LogFolder, Storage.LogFolder);
  for (int i = 0; i < 4; ++i) Own(Config.Selection[i], Storage.Selection[i]);
  Own(Config.IgnoreMask, Storage.IgnoreMask);
  Own(Config.SettingsText, Storage.SettingsText);
  CopyClientConfiguration(Config.Client, Storage.Client);
}

void ParseProxyServer(const std::string& Value, std::string& Host, int32_t& Port) {
  Host.clear();
  Port = 80;
  std::string portText;
  size_t colon = Value.find(':');
  // Without a colon the whole value is read as the port: "3128" gives an empty Host and Port 3128.
  if (colon == std::string::npos) {
    portText = Value.substr(0, 5);
  } else {
    Host = Value.substr(0, colon);
    // At most five characters are read, so "proxy:123456" gives 12345 and the value always fits
    // int32_t.
    portText = Value.substr(colon + 1, 5);
  }
  if (portText.empty()) return;
  int32_t value = 0;
  for (char c : portText) {
    // Any non-digit keeps the default: "proxy:80a" gives Host "proxy" and Port 80.
    if (c < '0' || c > '9') return;
    value = value * 10 + (c - '0');
  }
  Port = value;
}

bool DetectSystemProxy(std::string& Host, int32_t& Port) {
  Host.clear();
  Port = 80;
  static const char* const names[] = {"ftp_proxy", "FTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string text = value;
    size_t scheme = text.find("://");
    if (scheme != std::string::npos) text.erase(0, scheme + 3);
    // Credentials ("user:pass@host") are not part of the host.
    size_t at = text.rfind('@');
    if (at != std::string::npos) text.erase(0, at + 1);
    // A trailing path ("host:port/") is not part of the port.
    size_t slash = text.find('/');
    if (slash != std::string::npos) text.erase(slash);
    ParseProxyServer(text, Host, Port);
    // The first non-empty variable wins, even when parsing leaves Host empty.
    return true;
  }
  return false;
}

namespace {
constexpr const char* kCacheKeySalt = "Dr4v#l7";
static_assert(sizeof("Dr4v#l7") == 8, "seven characters");
}  // namespace

void CacheKeyDigestOf(const std::string& Username, const std::string& Password, uint8_t Digest[16]) {
  const std::string text = Username + kCacheKeySalt + Password;
  unsigned int length = 16;
  // length receives the digest size; Digest must hold 16 bytes, the MD5 output size.
  EVP_Digest(text.data(), text.size(), Digest, &length, EVP_md5(), nullptr);
}

}  // namespace Common
