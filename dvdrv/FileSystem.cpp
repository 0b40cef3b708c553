// The callback table: each entry enters the drive, converts the path, runs the
// drive's operation and turns its result into the host's convention.
#include "dvdrv/FileSystem.h"

#include <cerrno>
#include <mutex>

#include "Common/Format.h"
#include "dvdrv/Drive.h"

namespace dvdrv {

namespace {

// Guards traceHook: SetTraceHook writes it and Trace reads it, possibly from several host threads
// at once.
std::mutex traceMutex;
TTraceHook traceHook;

// Copies the hook under the lock and calls the copy after releasing it. A slow hook then never
// blocks SetTraceHook, and a hook that calls SetTraceHook cannot deadlock. Lines from different
// threads may reach the hook concurrently.
void Trace(const std::string& Line) {
  TTraceHook hook;
  {
    std::lock_guard<std::mutex> lock(traceMutex);
    hook = traceHook;
  }
  if (hook) hook(Line);
}

// Every callback finds the drive through the options' GlobalContext, so Info and its DokanOptions
// must be set before any callback runs.
TDrive& DriveOf(TDokanFileInfo* Info) { return *Info->DokanOptions->GlobalContext; }

// Runs one operation: the drive is entered first; a failure or an exception
// leaves a trace line built from Prefix() (called only then: a call that
// succeeds formats nothing); the result is negated.
template <class P, class F>
int32_t Call(TDokanFileInfo* Info, P&& Prefix, bool CreateFile, F&& Operation) {
  // EnterCallback sits inside the try, so an exception it raises is traced and turned into
  // -kErrorGenFailure like one from the operation.
  try {
    DriveOf(Info).EnterCallback();
    int32_t result = Operation(DriveOf(Info));
    // A CreateFile that returns -kErrorAlreadyExists has opened an existing node. It is not traced
    // and reaches the host as +183. Any other nonzero result is traced and negated: a result of 5
    // reaches the host as -5.
    if (result != 0 && !(CreateFile && result == -kErrorAlreadyExists))
      Trace(Prefix() + Common::Format(" (Error %d)", {int64_t(result)}));
    return -result;
  } catch (const std::exception& e) {
    Trace(Prefix() + Common::Format(" (Exception \"%s\")", {std::string(e.what())}));
  } catch (...) {
    Trace(Prefix() + " (Unspecified exception)");
  }
  // Reached only when an exception was caught; the host then sees -31.
  return -kErrorGenFailure;
}

// Shorthand for the trace prefixes below. Their numeric arguments are widened to int64_t so that
// one %d fits every width.
std::string F(const char* Format, std::initializer_list<Common::TFormatArg> Args) {
  return Common::Format(Format, Args);
}

int32_t CbCreateFile(const char* Path, uint32_t Access, uint32_t ShareMode, uint32_t Disposition, uint32_t Flags,
                     TDokanFileInfo* Info) {
  // The path is converted once, outside Call, and captured by reference. The same string goes into
  // both the trace prefix and the drive operation, and both lambdas run before Call returns.
  std::string path = DrivePath(Path);
  return Call(Info,
              [&] {
                // Built only on failure, so a successful open formats nothing.
                return F("CreateFile(%s,%d,%d,%d,%d) FAILED",
                         {path, int64_t(Access), int64_t(ShareMode), int64_t(Disposition), int64_t(Flags)});
              },
              true, [&](TDrive& d) { return d.CreateFile(path, Access, ShareMode, Disposition, Flags, Info); });
}

int32_t CbOpenDirectory(const char* Path, TDokanFileInfo* Info) {
  std::string path = DrivePath(Path);
  return Call(Info, [&] { return F("OpenDirectory(%s) FAILED", {path}); }, false,
              [&](TDrive& d) { return d.OpenDirectory(path, Info); });
}

int32_t CbCreateDirectory(const char* Path, TDokanFileInfo* Info) {
  std::string path = DrivePath(Path);
  return Call(Info, [&] { return F("CreateDirectory(%s) FAILED", {path}); }, false,
              [&](TDrive& d) { return d.CreateDirectory(path, Info); });
}

int32_t CbCleanup(const char* Path, TDokanFileInfo* Info) {
  std::string path = DrivePath(Path);
  return Call(Info, [&] { return F("Cleanup(%s) FAILED", {path}); }, false, [&](TDrive& d) { return d.Cleanup(path, Info); });
}

int32_t CbCloseFile(const char* Path, TDokanFileInfo* Info) {
  std::string path = DrivePath(Path);
  return Call(Info, [&] { return F("CloseFile(%s) FAILED", {path}); }, false, [&](TDrive& d) { return d.CloseFile(path, Info); });
}

int32_t CbReadFile(const char* Path, void* Buffer, uint32_t Length, uint32_t* Read, int64_t Offset,
                   TDokanFileInfo* Info) {
  std::string path = DrivePath(Path);
  // Offset comes before Length in the trace line, the reverse of the parameter order.
  return Call(Info, [&] { return F("ReadFile(%s,%d,%d) FAILED", {path, Offset, int64_t(Length)}); }, false,
              [&](TDrive& d) { return d.ReadFile(path, Buffer, Length, Read, Offset, Info); });
}

int32_t CbWriteFile(const char* Path, const void* Buffer, uint32_t Length, uint32_t* Written, int64_t Offset,
                    TDokanFileInfo* Info) {
  std::string path = DrivePath(Path);
  return Call(Info, [&] { return F("WriteFile(%s,%d,%d) FAILED", {path, Offset, int64_t(Length)}); }, false,
              [&](TDrive& d) { return d.WriteFile(path, Buffer, Length, Written, Offset, Info); });
}

int32_t CbFlushFileBuffers(const char* Path, TDokanFileInfo* Info) {
  std::string path = DrivePath(Path);
  return Call(Info, [&] { return F("FlushFileBuffers(%s) FAILED", {path}); }, false,
              [&](TDrive& d) { return d.FlushFileBuffers(path, Info); });
}

int32_t CbGetFileInformation(const char* Path, TByHandleFileInformation* Information, TDokanFileInfo* Info) {
  std::string path = DrivePath(Path);
  return Call(Info, [&] { return F("GetFileInformation(%s) FAILED", {path}); }, false,
              [&](TDrive& d) { return d.GetFileInformation(path, Information, Info); });
}

int32_t CbFindFiles(const char* Path, const TFillFindData& Fill, TDokanFileInfo* Info) {
  std::string path = DrivePath(Path);
  return Call(Info, [&] { return F("FindFiles(%s) FAILED", {path}); }, false,
              [&](TDrive& d) { return d.FindFiles(path, Fill, Info); });
}

// The drive still enters the callback, but the attributes are discarded and success is reported
// without any drive operation.
int32_t CbSetFileAttributes(const char* Path, uint32_t Attributes, TDokanFileInfo* Info) {
  std::string path = DrivePath(Path);
  return Call(Info, [&] { return F("SetFileAttributes(%s,%d) FAILED", {path, int64_t(Attributes)}); }, false,
              [&](TDrive&) { return 0; });
}

int32_t CbSetFileTime(const char* Path, const Platform::TFileTime* Creation, const Platform::TFileTime* LastAccess,
                      const Platform::TFileTime* LastWrite, TDokanFileInfo* Info) {
  std::string path = DrivePath(Path);
  return Call(Info, [&] { return F("SetFileTime(%s) FAILED", {path}); }, false,
              [&](TDrive& d) { return d.SetFileTime(path, Creation, LastAccess, LastWrite, Info); });
}

int32_t CbDeleteFile(const char* Path, TDokanFileInfo* Info) {
  std::string path = DrivePath(Path);
  return Call(Info, [&] { return F("DeleteFile(%s) FAILED", {path}); }, false,
              [&](TDrive& d) { return d.DeleteFile(path, Info); });
}

int32_t CbDeleteDirectory(const char* Path, TDokanFileInfo* Info) {
  std::string path = DrivePath(Path);
  return Call(Info, [&] { return F("DeleteDirectory(%s) FAILED", {path}); }, false,
              [&](TDrive& d) { return d.DeleteDirectory(path, Info); });
}

int32_t CbMoveFile(const char* Existing, const char* New, bool Replace, TDokanFileInfo* Info) {
  std::string from = DrivePath(Existing), to = DrivePath(New);
  return Call(Info, [&] { return F("MoveFile(%s,%s) FAILED", {from, to}); }, false,
              [&](TDrive& d) { return d.MoveFile(from, to, Replace, Info); });
}

int32_t CbSetEndOfFile(const char* Path, int64_t Length, TDokanFileInfo* Info) {
  std::string path = DrivePath(Path);
  return Call(Info, [&] { return F("SetEndOfFile(%s,%d) FAILED", {path, Length}); }, false,
              [&](TDrive& d) { return d.SetEndOfFile(path, Length, Info); });
}

int32_t CbSetAllocationSize(const char* Path, int64_t Length, TDokanFileInfo* Info) {
  std::string path = DrivePath(Path);
  return Call(Info, [&] { return F("SetAllocationSize(%s,%d) FAILED", {path, Length}); }, false,
              [&](TDrive& d) { return d.SetAllocationSize(path, Length, Info); });
}

int32_t CbLockFile(const char* Path, int64_t Offset, int64_t Length, TDokanFileInfo* Info) {
  std::string path = DrivePath(Path);
  // Locking is accepted without effect: the drive is entered and 0 returned, whatever the range.
  return Call(Info, [&] { return F("LockFile(%s,%d,%d) FAILED", {path, Offset, Length}); }, false, [&](TDrive&) { return 0; });
}

int32_t CbUnlockFile(const char* Path, int64_t Offset, int64_t Length, TDokanFileInfo* Info) {
  std::string path = DrivePath(Path);
  // Unlocking likewise does nothing but enter the drive and report success.
  return Call(Info, [&] { return F("UnlockFile(%s,%d,%d) FAILED", {path, Offset, Length}); }, false, [&](TDrive&) { return 0; });
}

int32_t CbGetDiskFreeSpace(uint64_t* FreeBytesAvailable, uint64_t* TotalBytes, uint64_t* TotalFreeBytes,
                           TDokanFileInfo* Info) {
  // Neither a path nor Info is passed on; the figures come from the drive alone.
  return Call(Info, [] { return std::string("GetDiskFreeSpace() FAILED"); }, false,
              [&](TDrive& d) { return d.GetDiskFreeSpace(FreeBytesAvailable, TotalBytes, TotalFreeBytes); });
}

int32_t CbGetVolumeInformation(char* VolumeName, uint32_t VolumeNameSize, uint32_t* SerialNumber,
                               uint32_t* MaxComponentLength, uint32_t* FileSystemFlags, char* FileSystemName,
                               uint32_t FileSystemNameSize, TDokanFileInfo* Info) {
  return Call(Info, [] { return std::string("GetVolumeInformation() FAILED"); }, false, [&](TDrive& d) {
    return d.GetVolumeInformation(VolumeName, VolumeNameSize, SerialNumber, MaxComponentLength, FileSystemFlags,
                                  FileSystemName, FileSystemNameSize);
  });
}

// Initialized by position, so the order must match the fields of TDokanOperations. The two nullptr
// entries fill FindFilesWithPattern and Unmount.
const TDokanOperations kOperations = {
    CbCreateFile,   CbOpenDirectory,     CbCreateDirectory, CbCleanup,         CbCloseFile,
    CbReadFile,     CbWriteFile,         CbFlushFileBuffers, CbGetFileInformation, CbFindFiles,
    nullptr,        CbSetFileAttributes, CbSetFileTime,     CbDeleteFile,      CbDeleteDirectory,
    CbMoveFile,     CbSetEndOfFile,      CbSetAllocationSize, CbLockFile,      CbUnlockFile,
    CbGetDiskFreeSpace, CbGetVolumeInformation, nullptr,
};

}  // namespace

// Returns a namespace-scope constant, so the reference stays valid for the whole program.
const TDokanOperations& DriveOperations() { return kOperations; }

std::string DrivePath(const char* Path) {
  std::string out;
  bool separator = false;
  // A null Path is treated as the root and yields "".
  for (const char* p = Path ? Path : ""; *p; ++p) {
    if (*p == '/' || *p == '\\') {
      separator = true;
      continue;
    }
    // A separator is written only before a following name character, and only once something has
    // been written. Leading and trailing runs vanish and inner runs collapse to one. For "/a//b/":
    // 'a' is appended to an empty string, giving "a". The '//' sets separator, so 'b' gives "a\b".
    // The final '/' adds nothing.
    if (separator && !out.empty()) out += '\\';
    separator = false;
    out += *p;
  }
  return out;
}

// Passing an empty hook stops tracing, because Trace calls the hook only when it is set.
void SetTraceHook(TTraceHook Hook) {
  std::lock_guard<std::mutex> lock(traceMutex);
  traceHook = std::move(Hook);
}

// Disk-full and quota errors share one code, as do EACCES and EPERM. Any errno not listed depends
// on the direction: EIO while writing gives kErrorWriteFault (29), and while reading
// kErrorReadFault (30).
int32_t WindowsErrorOfSystemError(int Error, bool Writing) {
  switch (Error) {
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case EFBIG:
      return kErrorFileTooLarge;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case ENOENT:
      return kErrorFileNotFound;
    default:
      return Writing ? kErrorWriteFault : kErrorReadFault;
  }
}

}  // namespace dvdrv
