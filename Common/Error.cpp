/*
 * Builds the error pairs and exceptions declared in Error.h. Connect-failure reason numbers map to
 * fixed error definitions. The assertion and I/O exceptions carry formatted texts. The Check
 * helpers write a code and a message into caller-held variables only on failure. FillText is the
 * shared step that drops a detail text into a definition's "%s".
 */
#include "Common/Error.h"

#include <cerrno>

#include "Common/Format.h"
#include "Platform/Text.h"

namespace Common {

TErrorDef ConnectFailureError(int reason) {
  // Each table is indexed by the reason minus its base (1 or 100), so entry order must follow the
  // reason numbers: reason 102 gives tls[2], code 0x20203.
  static const TErrorDef connect[] = {errEmptyHostname,        errDnsLookup,        errDnsTimeout,
                                      errAbortedByApplication, errInternalFailure,  errConnectTimedOut,
                                      errConnectRejected};
  static const TErrorDef tls[] = {errSchannel, errCredentials, errProxyInitialMessage, errHandshake,
                                  errRemoteCertificate};
  if (reason >= 1 && reason <= 7) return connect[reason - 1];
  if (reason >= 100 && reason <= 104) return tls[reason - 100];
  if (reason == 200) return errGreeting;
  if (reason == 201) return errSetupEncryption;
  if (reason == 300) return errAsyncInProgress;
  if (reason == 301) return errInvalidPassword;
  // Gaps such as 8, 105 or 202 land here.
  return errClientConnection;
}

EAssertionFailed::EAssertionFailed(const char* unit, int line)
    : std::logic_error(Format("Assertion failed (%s, line %d)", {unit, line})) {}

void AssertionFailed(const char* unit, int line) { throw EAssertionFailed(unit, line); }

// ErrorCode keeps the system error number beside its message text.
EInOutError::EInOutError(int error)
    : std::runtime_error(Platform::SystemErrorMessage(error)), ErrorCode(error) {}

std::string FillText(const std::string& Format, const std::string& Text) {
  std::string out = Format;
  size_t at = out.find("%s");
  // Only the first "%s" is replaced; a Format without one comes back unchanged and Text is
  // dropped.
  if (at != std::string::npos) out.replace(at, 2, Text);
  return out;
}

void CheckResult(bool Ok, int32_t& Code, int32_t NewCode, const std::string& Text, std::string& Message) {
  // A success leaves any earlier error in the pair as it was.
  if (Ok) return;
  Code = NewCode;
  Message = Text;
}

void CheckLastError(bool Ok, int32_t& Code, int32_t NewCode, const std::string& Format, std::string& Message) {
  if (Ok) return;
  // errno is read before SystemErrorMessage and the string work, which may change it. It is
  // restored afterwards so the caller still sees the failing call's value.
  int saved = errno;
  Code = NewCode;
  Message = FillText(Format, Platform::SystemErrorMessage(saved));
  errno = saved;
}

const char* ShellOperationText(int32_t Result) {
  switch (Result) {
    case 113: return "The source and destination files are the same file.";
    case 114: return "Multiple file paths were specified in the source buffer, but only one destination file path.";
    case 115: return "Rename operation was specified but the destination path is a different directory. Use the move operation instead.";
    case 116: return "The source is a root directory, which cannot be moved or renamed.";
    case 117: return "The operation was canceled by the user.";
    case 118: return "The destination is a subtree of the source.";
    case 120: return "Security settings denied access to the source.";
    case 121: return "The source or destination path exceeded or would exceed MAX_PATH.";
    case 122: return "The operation involved multiple destination paths, which can fail in the case of a move operation.";
    case 124: return "The path in the source or destination or both was invalid.";
    case 125: return "The source and destination have the same parent folder.";
    case 126: return "The destination path is an existing file.";
    case 128: return "The destination path is an existing folder.";
    case 129: return "The name of the file exceeds MAX_PATH.";
    case 130: return "The destination is a read-only CD-ROM, possibly unformatted.";
    case 131: return "The destination is a read-only DVD, possibly unformatted.";
    case 132: return "The destination is a writable CD-ROM, possibly unformatted.";
    case 133: return "The file involved in the operation is too large for the destination media or file system.";
    case 134: return "The source is a read-only CD-ROM, possibly unformatted.";
    case 135: return "The source is a read-only DVD, possibly unformatted.";
    case 136: return "The source is a writable CD-ROM, possibly unformatted.";
    case 183: return "MAX_PATH was exceeded during the operation.";
    // Results not listed, such as 119 or 127, fall here.
    default: return "Unknown error";
  }
}

bool CheckShellOperation(int32_t Result, int32_t& Code, int32_t NewCode, const std::string& Format,
                         std::string& Message) {
  if (Result == 0) return true;
  Code = NewCode;
  // For example 117 with "Failed to copy cached data (%s)" gives "Failed to copy cached data (The
  // operation was canceled by the user.)".
  Message = FillText(Format, ShellOperationText(Result));
  return false;
}

}  // namespace Common
