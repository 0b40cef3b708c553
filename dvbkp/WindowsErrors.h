// The Windows error codes the engine records in its error lists, and their
// system messages as the reports show them.
//
// The lists keep Windows codes so that the reports read as they always did; the
// engine maps what the system says to these codes when it records a failure.
// The texts are the system's English messages without their final full stop.
#pragma once

#include <cstdint>
#include <string>

namespace dvbkp {

inline constexpr int32_t kErrorFileNotFound = 2;
inline constexpr int32_t kErrorPathNotFound = 3;
inline constexpr int32_t kErrorTooManyOpenFiles = 4;
inline constexpr int32_t kErrorAccessDenied = 5;
inline constexpr int32_t kErrorNotEnoughMemory = 8;
inline constexpr int32_t kErrorGenFailure = 31;
inline constexpr int32_t kErrorSharingViolation = 32;
inline constexpr int32_t kErrorDiskFull = 112;
inline constexpr int32_t kErrorInvalidName = 123;
inline constexpr int32_t kErrorFilenameExcedRange = 206;
inline constexpr int32_t kErrorAlreadyExists = 183;
// The file was still waiting when the task ended.
inline constexpr int32_t kErrorProcessAborted = 1067;
inline constexpr int32_t kErrorIoDevice = 1117;
// The file was still waiting when a migration ended.
inline constexpr int32_t kErrorCancelled = 1223;
// A stored piece did not match its index.
inline constexpr int32_t kErrorFileCorrupt = 1392;
// A restore met a symbolic link where it creates a folder or file: not followed.
inline constexpr int32_t kErrorCantResolveFilename = 1921;

// The message of Code; "Unknown error (code %d)" for a code outside the table.
std::string WindowsErrorMessage(int32_t Code);

// The code recorded for a local failure that the system reported as errno Error.
int32_t WindowsErrorFromErrno(int Error);

}  // namespace dvbkp
