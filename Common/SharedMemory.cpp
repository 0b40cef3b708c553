/*
 * Creates or attaches the per-user POSIX shared-memory object, maps it as one TSharedBlock into
 * the process-wide SharedBlock pointer, and copies texts into and out of its fixed cells.
 * OpenSharedBlock first tries an exclusive create, which sizes a new object with ftruncate. On
 * EEXIST, or with OpenOnly, it opens the existing object and checks its owner and size before
 * mapping it. CloseSharedBlock clears the pointer before unmapping.
 */
#include "Common/SharedMemory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "Common/Error.h"
#include "Platform/Fd.h"

namespace Common {

TSharedBlock* SharedBlock = nullptr;

// getuid gives one name per user: uid 1000 yields a name ending in "-1000".
std::string SharedBlockName() { return "/DravelDataMapping-" + std::to_string(::getuid()); }

namespace {
[[noreturn]] void Raise(int error, const char* what) { throw std::system_error(error, std::generic_category(), what); }

// The mapping outlives the descriptor, which closes on the way out.
void MapDescriptor(const Platform::TFd& fd) {
  void* view = ::mmap(nullptr, sizeof(TSharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
  if (view == MAP_FAILED) Raise(errno, "mmap");
  SharedBlock = static_cast<TSharedBlock*>(view);
}
}  // namespace

void OpenSharedBlock(bool OpenOnly, const std::string& Name) {
  // A second open while a view exists is an assertion failure; CloseSharedBlock has to run first.
  if (SharedBlock) AssertionFailed("SharedMemory", 50);
  const std::string& name = Name;
  if (!OpenOnly) {
    Platform::TFd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.Valid()) {
      // New: ftruncate fills it with zeros.
      if (::ftruncate(fd.Get(), sizeof(TSharedBlock)) != 0) {
        int error = errno;
        // The descriptor is closed and the half-made object unlinked, so a later attempt can
        // create it again with O_EXCL.
        fd.Reset();
        ::shm_unlink(name.c_str());
        Raise(error, "ftruncate");
      }
      MapDescriptor(fd);
      return;
    }
    if (errno != EEXIST) Raise(errno, "shm_open");
  }
  Platform::TFd fd(::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0));
  if (!fd.Valid()) Raise(errno, "shm_open");
  struct stat st {};
  // Only an object owned by this user and at least sizeof(TSharedBlock) bytes long is mapped;
  // anything else is reported as EACCES.
  if (::fstat(fd.Get(), &st) != 0 || st.st_uid != ::getuid() || st.st_size < off_t(sizeof(TSharedBlock))) {
    // Someone else's object, or one too short to hold the block.
    Raise(EACCES, "shm_open");
  }
  MapDescriptor(fd);
}

void CloseSharedBlock() {
  TSharedBlock* view = SharedBlock;
  // The pointer is nulled first, so after the call it never refers to an unmapped view.
  SharedBlock = nullptr;
  if (view) ::munmap(view, sizeof(TSharedBlock));
}

void WriteBlockText(char* Cell, size_t CellSize, const std::string& Text) {
  if (CellSize == 0) return;
  // Example: CellSize 5 and Text "abcé!" (bytes 61 62 63 C3 A9 21): n starts at 4, Text[4] is a
  // continuation byte, so n backs off to 3 and only "abc" is copied, leaving out the lead byte C3.
  size_t n = std::min(Text.size(), CellSize - 1);
  // Back off continuation bytes (10xxxxxx) so no character is cut in two.
  if (n < Text.size())
    while (n > 0 && (uint8_t(Text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(Cell, Text.data(), n);
  // The rest of the cell is zero-filled, so no tail of an earlier, longer text stays behind the
  // terminator.
  std::memset(Cell + n, 0, CellSize - n);
}

std::string ReadBlockText(const char* Cell, size_t CellSize) { return std::string(Cell, ::strnlen(Cell, CellSize)); }

}  // namespace Common
