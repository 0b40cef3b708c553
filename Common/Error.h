// The error convention shared by every library.
//
// An operation that can fail reports a pair: a 32-bit signed code (0 success,
// -1 unexpected exception, otherwise 0xCCGGNN: category, group, item) and an
// English text. Library errors keep their pair per handle, per drive or per
// module; no exception crosses an exported function.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "Platform/Status.h"

namespace Common {

struct TErrorDef {
  int32_t Code;
  const char* Text;
};

// Local system failures.
inline constexpr TErrorDef errCoInitializeUnknown{0x101, "CoInitialize failed (Unknown reason)"};
inline constexpr TErrorDef errCoInitializeInvalidArg{0x102, "CoInitialize failed (Invalid arg)"};
inline constexpr TErrorDef errCoInitializeOutOfMemory{0x103, "CoInitialize failed (Out of memory)"};
inline constexpr TErrorDef errCoInitializeUnexpected{0x104, "CoInitialize failed (Unexpected)"};
inline constexpr TErrorDef errCreateCacheDirectory{0x201, "Failed to create cache directory (%s)"};
inline constexpr TErrorDef errDiskFreeSpace{0x202, "Failed to retrieve disk free space (%s)"};
inline constexpr TErrorDef errNoDriveLetter{0x203, "No available drive letter left"};
inline constexpr TErrorDef errCreateTempFile{0x204, "Failed to create temporary file in cache directory (%s)"};
inline constexpr TErrorDef errCopyCachedData{0x205, "Failed to copy cached data (%s)"};
inline constexpr TErrorDef errAccessCachedData{0x206, "Failed to access cached data (%s)"};
inline constexpr TErrorDef errDeleteDirectory{0x207, "Failed to delete directory (%s)"};
inline constexpr TErrorDef errOpenLogFile{0x301, "Failed to open log file (%s)"};
// Drive.
inline constexpr TErrorDef errVirtualDrive{0x10001, "Virtual drive failure"};
inline constexpr TErrorDef errBadDriveLetter{0x10002, "Bad drive letter"};
// Connection.
inline constexpr TErrorDef errClientConnection{0x20001, "Client connection failure"};
inline constexpr TErrorDef errCreateClientInstance{0x20002, "Failed to create connection client instance (%s)"};
inline constexpr TErrorDef errEmptyHostname{0x20101, "Empty hostname"};
inline constexpr TErrorDef errDnsLookup{0x20102, "DNS lookup failed"};
inline constexpr TErrorDef errDnsTimeout{0x20103, "DNS timeout"};
inline constexpr TErrorDef errAbortedByApplication{0x20104, "Aborted by application"};
inline constexpr TErrorDef errInternalFailure{0x20105, "Internal failure"};
inline constexpr TErrorDef errConnectTimedOut{0x20106, "Connect timed out"};
inline constexpr TErrorDef errConnectRejected{0x20107, "Connect rejected"};
inline constexpr TErrorDef errSchannel{0x20201, "Internal schannel error"};
inline constexpr TErrorDef errCredentials{0x20202, "Failed to create credentials"};
inline constexpr TErrorDef errProxyInitialMessage{0x20203, "Failed to send initial message to proxy"};
inline constexpr TErrorDef errHandshake{0x20204, "Handshake failed"};
inline constexpr TErrorDef errRemoteCertificate{0x20205, "Failed to obtain remote certificate"};
inline constexpr TErrorDef errGreeting{0x20301, "Failed to receive greeting from FTP server"};
inline constexpr TErrorDef errSetupEncryption{0x20302, "Failed to setup encryption"};
inline constexpr TErrorDef errAsyncInProgress{0x20401, "Asynch op in progress"};
inline constexpr TErrorDef errInvalidPassword{0x20402, "Invalid password"};
inline constexpr TErrorDef errCompression{0x20501, "Failed to setup compressed data transferts"};
inline constexpr TErrorDef errProxyScheme{0x20601, "Failed to determine a valid proxy identification scheme"};
// Remote operations.
inline constexpr TErrorDef errCreateRemoteDir{0x20701, "Failed to create remote dir"};
inline constexpr TErrorDef errRemoveRemoteDir{0x20703, "Failed to remove remote dir"};
inline constexpr TErrorDef errDeleteRemoteFile{0x20704, "Failed to delete remote file"};
inline constexpr TErrorDef errRenameRemoteFile{0x20705, "Failed to rename remote file"};
inline constexpr TErrorDef errSendFile{0x20706, "Failed to send file"};
inline constexpr TErrorDef errReceiveFile{0x20707, "Failed to receive file"};
inline constexpr TErrorDef errEnumRemoteDir{0x20708, "Failed to enumerate remote directory"};
inline constexpr TErrorDef errRemoteFileSize{0x20709, "Failed to get remote file size"};
inline constexpr TErrorDef errSetRemoteFileDate{0x2070A, "Failed to set remote file date"};
inline constexpr TErrorDef errGetRemoteFileDate{0x2070B, "Failed to get remote file date"};
inline constexpr TErrorDef errCopyRemoteFile{0x2070C, "Failed to copy remote file"};
inline constexpr TErrorDef errQuotaExceeded{0x2070D, "Quota limit exceeded"};
inline constexpr TErrorDef errFileExistence{0x2070E, "File existence check failed"};
inline constexpr TErrorDef errDirectoryExistence{0x2070F, "Directory existence check failed"};
// A stock server that knows neither CPFR + SITE CPTO nor SITE CPFR + SITE CPTO.
inline constexpr TErrorDef errNoCopyCommand{0x20710, "The server has no copy command"};
// Account.
inline constexpr TErrorDef errAccountInformation{0x30001, "Failed to retrieve account information"};
inline constexpr TErrorDef errAccountQuota{0x30002, "Failed to retrieve account quota"};
inline constexpr TErrorDef errServerTime{0x30003, "Failed to retrieve server time"};
inline constexpr TErrorDef errSessionPassword{0x40001, "Invalid session password"};
inline constexpr TErrorDef errNoNetwork{0x50001, "No network connectivity detected (%s)"};
inline constexpr TErrorDef errCanceledByUser{0x60001, "Canceled by user"};

inline constexpr int32_t kUnexpectedExceptionCode = -1;
inline constexpr const char* kInternalExceptionText = "Internal exception";

// Maps a connect-failure reason number (1-7, 100-104, 200-201, 300-301) to its
// error; any other reason gives 0x20001 "Client connection failure".
TErrorDef ConnectFailureError(int reason);

// A broken invariant of a library's own data, named by unit and line.
class EAssertionFailed : public std::logic_error {
 public:
  EAssertionFailed(const char* unit, int line);
};
[[noreturn]] void AssertionFailed(const char* unit, int line);
inline void Assert(bool condition, const char* unit, int line) {
  if (!condition) AssertionFailed(unit, line);
}

// Raised when a log write or flush fails.
class EInOutError : public std::runtime_error {
 public:
  explicit EInOutError(int error);
  int ErrorCode;
};

// When Ok is false: Code := NewCode, Message := Text.
void CheckResult(bool Ok, int32_t& Code, int32_t NewCode, const std::string& Text, std::string& Message);
// When Ok is false: Code := NewCode, Message := Format with its "%s" replaced by
// the system message of errno; errno is preserved for the caller.
void CheckLastError(bool Ok, int32_t& Code, int32_t NewCode, const std::string& Format, std::string& Message);
// For the result of a shell file operation: 0 returns true; any other value sets
// the pair with the result's text and returns false.
bool CheckShellOperation(int32_t Result, int32_t& Code, int32_t NewCode, const std::string& Format,
                         std::string& Message);
const char* ShellOperationText(int32_t Result);

// Format with its single "%s" replaced by Text.
std::string FillText(const std::string& Format, const std::string& Text);

using Platform::TStatus;
// The status of a defined error; Detail fills its "%s" when it has one.
inline TStatus StatusOf(const TErrorDef& Def) { return TStatus(Def.Code, Def.Text); }
inline TStatus StatusOf(const TErrorDef& Def, const std::string& Detail) {
  return TStatus(Def.Code, FillText(Def.Text, Detail));
}

}  // namespace Common
