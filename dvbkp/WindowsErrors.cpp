/*
 * Translates errno values from local disk calls into Windows-style error codes, and those codes
 * into their message texts. WindowsErrorFromErrno folds several errno values into one code, and
 * WindowsErrorMessage looks a code up in a fixed table.
 */
#include "dvbkp/WindowsErrors.h"

#include <cerrno>

#include "Common/Format.h"

namespace dvbkp {
namespace {

struct TMessage {
  int32_t Code;
  const char* Text;
};

// Each code should appear once: the lookup returns the first entry that matches.
const TMessage kMessages[] = {
    {kErrorFileNotFound, "The system cannot find the file specified"},
    {kErrorPathNotFound, "The system cannot find the path specified"},
    {kErrorTooManyOpenFiles, "The system cannot open the file"},
    {kErrorAccessDenied, "Access is denied"},
    {kErrorNotEnoughMemory, "Not enough storage is available to process this command"},
    {kErrorGenFailure, "A device attached to the system is not functioning"},
    {kErrorSharingViolation, "The process cannot access the file because it is being used by another process"},
    {kErrorDiskFull, "There is not enough space on the disk"},
    {kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect"},
    {kErrorAlreadyExists, "Cannot create a file when that file already exists"},
    {kErrorFilenameExcedRange, "The filename or extension is too long"},
    {kErrorProcessAborted, "The process terminated unexpectedly"},
    {kErrorIoDevice, "The request could not be performed because of an I/O device error"},
    {kErrorCancelled, "The operation was canceled by the user"},
    {kErrorFileCorrupt, "The file or directory is corrupted and unreadable"},
    {kErrorCantResolveFilename, "The name of the file cannot be resolved by the system"},
};

}  // namespace

// A linear search of kMessages. A code that is not in the table, such as 12345, gives the
// unknown-error text with that number formatted in.
std::string WindowsErrorMessage(int32_t Code) {
  for (const TMessage& m : kMessages)
    if (m.Code == Code) return m.Text;
  return Common::Format("Unknown error (code %d)", {Code});
}

// Several errno values share one code: EMFILE and ENFILE both give kErrorTooManyOpenFiles, and
// EEXIST and EISDIR both give kErrorAlreadyExists.
int32_t WindowsErrorFromErrno(int Error) {
  switch (Error) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EBUSY:
    case ETXTBSY: return kErrorSharingViolation;
    case EIO: return kErrorIoDevice;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ENOSPC: return kErrorDiskFull;
    case EEXIST:
    case EISDIR: return kErrorAlreadyExists;
    case ELOOP: return kErrorCantResolveFilename;
    // Any errno value not listed above, zero included, becomes the general failure code.
    default: return kErrorGenFailure;
  }
}

}  // namespace dvbkp
