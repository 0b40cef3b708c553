// The drive's file-system interface: the table of 23 callbacks that a
// file-system host (dvdrv/Dokan binds it to FUSE) calls on its own threads,
// with the drive's own argument and result conventions. Each callback enters
// the drive (the first one marks it mounted), turns the path into the drive's
// form and runs the matching operation of TDrive; the result is 0 or a negated
// Windows error code (CreateFile gives +183 when it opened an existing node),
// and -31 when the operation raised.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Platform/Time.h"

namespace dvdrv {

class TDrive;
class TNode;
class TNodeHandle;

// Windows error codes of the operations.
inline constexpr int32_t kErrorFileNotFound = 2;
inline constexpr int32_t kErrorPathNotFound = 3;
inline constexpr int32_t kErrorAccessDenied = 5;
inline constexpr int32_t kErrorInvalidHandle = 6;
inline constexpr int32_t kErrorInvalidAccess = 12;
inline constexpr int32_t kErrorWriteFault = 29;
inline constexpr int32_t kErrorReadFault = 30;
inline constexpr int32_t kErrorGenFailure = 31;
inline constexpr int32_t kErrorSharingViolation = 32;
inline constexpr int32_t kErrorFileExists = 80;
inline constexpr int32_t kErrorInvalidParameter = 87;
inline constexpr int32_t kErrorDiskFull = 112;
inline constexpr int32_t kErrorFilenameExcedRange = 206;
inline constexpr int32_t kErrorInvalidName = 123;
inline constexpr int32_t kErrorDirNotEmpty = 145;
inline constexpr int32_t kErrorAlreadyExists = 183;
inline constexpr int32_t kErrorFileTooLarge = 223;

// Dispositions of CreateFile.
inline constexpr uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4,
                          kTruncateExisting = 5;
// Access rights, share modes and flags that the drive reads.
inline constexpr uint32_t kFileReadData = 0x1, kFileWriteData = 0x2, kDeleteAccess = 0x10000;
inline constexpr uint32_t kFileShareRead = 1, kFileShareWrite = 2, kFileShareDelete = 4;
inline constexpr uint32_t kFlagDeleteOnClose = 0x04000000;
// File attributes.
inline constexpr uint32_t kAttributeReadOnly = 0x1, kAttributeDirectory = 0x10, kAttributeNormal = 0x80;

// The volume's fixed figures.
inline constexpr uint32_t kVolumeSerial = 0x19831116;
inline constexpr uint32_t kMaxComponentLength = 256;
// Bytes of a name: what the server's file systems store (NAME_MAX); a longer
// name is refused when made (ENAMETOOLONG), not by the server at upload.
inline constexpr uint32_t kMaxNameBytes = 255;
inline constexpr uint32_t kFileSystemFlags = 7;
inline constexpr const char* kFileSystemName = "Dravel drive";
// The name under the root that swallows what is moved into it.
inline constexpr const char* kRecycledName = "Recycled";

// What the host hands to DokanMain.
struct TDokanOptions {
  char16_t DriveLetter = 0;
  uint16_t ThreadCount = 0;
  uint32_t Options = 0;  // 8: keep-alive
  TDrive* GlobalContext = nullptr;
};
inline constexpr uint32_t kDokanOptionKeepAlive = 8;

// One handle's record as the host keeps it between calls. The context is the
// node and the drive's handle on it: both set or both clear.
struct TDokanFileInfo {
  TNode* ContextNode = nullptr;
  TNodeHandle* ContextHandle = nullptr;
  TDokanOptions* DokanOptions = nullptr;
  bool IsDirectory = false;
  bool DeleteOnClose = false;
  bool WriteToEndOfFile = false;
  // Set by a successful open of a file whose content has not changed other
  // than through the host since the host last opened it: pages the host kept
  // for it are still good.
  bool KeepCache = false;
  // The host's own data for this call (its ResetTimeout uses it).
  void* HostData = nullptr;
};

struct TByHandleFileInformation {
  uint32_t FileAttributes = 0;
  Platform::TFileTime CreationTime, LastAccessTime, LastWriteTime;
  uint32_t VolumeSerialNumber = 0;
  uint32_t FileSizeHigh = 0, FileSizeLow = 0;
  uint32_t NumberOfLinks = 0;
  uint32_t FileIndexHigh = 0, FileIndexLow = 0;
};
static_assert(sizeof(TByHandleFileInformation) == 52);

struct TFindData {
  uint32_t FileAttributes = 0;
  Platform::TFileTime CreationTime, LastAccessTime, LastWriteTime;
  uint32_t FileSizeHigh = 0, FileSizeLow = 0;
  uint32_t Reserved0 = 0, Reserved1 = 0;
  char FileName[260] = {};  // UTF-8 bytes, at most 259 and a terminating zero
  char AlternateFileName[14] = {};
};

// Called by FindFiles for each entry shown; 0 to go on.
using TFillFindData = std::function<int(const TFindData& Data, TDokanFileInfo* Info)>;

// The callback table, in the host's order; two entries are empty.
struct TDokanOperations {
  int32_t (*CreateFile)(const char* Path, uint32_t Access, uint32_t ShareMode, uint32_t Disposition,
                        uint32_t Flags, TDokanFileInfo* Info);
  int32_t (*OpenDirectory)(const char* Path, TDokanFileInfo* Info);
  int32_t (*CreateDirectory)(const char* Path, TDokanFileInfo* Info);
  int32_t (*Cleanup)(const char* Path, TDokanFileInfo* Info);
  int32_t (*CloseFile)(const char* Path, TDokanFileInfo* Info);
  int32_t (*ReadFile)(const char* Path, void* Buffer, uint32_t Length, uint32_t* Read, int64_t Offset,
                      TDokanFileInfo* Info);
  int32_t (*WriteFile)(const char* Path, const void* Buffer, uint32_t Length, uint32_t* Written,
                       int64_t Offset, TDokanFileInfo* Info);
  int32_t (*FlushFileBuffers)(const char* Path, TDokanFileInfo* Info);
  int32_t (*GetFileInformation)(const char* Path, TByHandleFileInformation* Information, TDokanFileInfo* Info);
  int32_t (*FindFiles)(const char* Path, const TFillFindData& Fill, TDokanFileInfo* Info);
  void* FindFilesWithPattern;  // none
  int32_t (*SetFileAttributes)(const char* Path, uint32_t Attributes, TDokanFileInfo* Info);
  int32_t (*SetFileTime)(const char* Path, const Platform::TFileTime* Creation,
                         const Platform::TFileTime* LastAccess, const Platform::TFileTime* LastWrite,
                         TDokanFileInfo* Info);
  int32_t (*DeleteFile)(const char* Path, TDokanFileInfo* Info);
  int32_t (*DeleteDirectory)(const char* Path, TDokanFileInfo* Info);
  int32_t (*MoveFile)(const char* Existing, const char* New, bool Replace, TDokanFileInfo* Info);
  int32_t (*SetEndOfFile)(const char* Path, int64_t Length, TDokanFileInfo* Info);
  int32_t (*SetAllocationSize)(const char* Path, int64_t Length, TDokanFileInfo* Info);
  int32_t (*LockFile)(const char* Path, int64_t Offset, int64_t Length, TDokanFileInfo* Info);
  int32_t (*UnlockFile)(const char* Path, int64_t Offset, int64_t Length, TDokanFileInfo* Info);
  int32_t (*GetDiskFreeSpace)(uint64_t* FreeBytesAvailable, uint64_t* TotalBytes, uint64_t* TotalFreeBytes,
                              TDokanFileInfo* Info);
  int32_t (*GetVolumeInformation)(char* VolumeName, uint32_t VolumeNameSize, uint32_t* SerialNumber,
                                  uint32_t* MaxComponentLength, uint32_t* FileSystemFlags, char* FileSystemName,
                                  uint32_t FileSystemNameSize, TDokanFileInfo* Info);
  void* Unmount;  // none
};

// The drive's table.
const TDokanOperations& DriveOperations();

// "\a\b" of a host path: separators ('/' or '\', in runs) become one '\', none
// at either end; the root is "".
std::string DrivePath(const char* Path);

// Where the trace lines of failed callbacks go; nothing is recorded unless a
// hook is set (tests set one).
using TTraceHook = std::function<void(const std::string& Line)>;
void SetTraceHook(TTraceHook Hook);

// errno of a failed cache-file call as the Windows code an operation returns.
int32_t WindowsErrorOfSystemError(int Error, bool Writing);

}  // namespace dvdrv
