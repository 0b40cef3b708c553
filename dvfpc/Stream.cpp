/*
 * Builds the absolute names used in open-error texts and implements TFileStream over one POSIX
 * descriptor. The stream keeps its own position: Read and Write use pread and pwrite at that
 * position and advance it by what they moved, and Seek only recomputes it, so the descriptor's own
 * offset is never used.
 */
#include "dvfpc/Stream.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "Platform/Files.h"
#include "Platform/Text.h"

namespace dvfpc {

std::string ExpandFileName(const std::string& Name) {
  if (!Name.empty() && Name[0] == '/') return Name;
  // getcwd with a null buffer allocates the text, which the unique_ptr frees; when it fails the
  // name is put under "/", so "a.txt" in /home/u gives /home/u/a.txt, or /a.txt without a
  // directory.
  std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
  std::string folder = cwd ? cwd.get() : "";
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + Name;
}

std::string OpenErrorText(const std::string& Name, int SystemError) {
  return "Cannot open file \"" + ExpandFileName(Name) + "\". " + Platform::SystemErrorMessage(SystemError);
}

TFileStream::TFileStream(const std::string& FileName, TMode Mode) : name_(FileName) {
  int flags = Mode == fmCreate ? (O_RDWR | O_CREAT | O_TRUNC) : O_RDONLY;
  fd_.Reset(::open(FileName.c_str(), flags | O_CLOEXEC, 0666));
  if (!fd_.Valid()) throw EStreamError(OpenErrorText(FileName, errno));
}

TFileStream::~TFileStream() = default;

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
  int64_t done = 0;
  while (done < Count) {
    // Loops on short reads; a return of 0 is end of file, so fewer than Count bytes are answered.
    ssize_t n = ::pread(fd_.Get(), static_cast<char*>(Buffer) + done, size_t(Count - done), position_ + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EStreamError("Stream read error. " + Platform::SystemErrorMessage(errno));
    if (n == 0) break;
    done += n;
  }
  position_ += done;
  return done;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
  int64_t done = 0;
  while (done < Count) {
    ssize_t n = ::pwrite(fd_.Get(), static_cast<const char*>(Buffer) + done, size_t(Count - done), position_ + done);
    if (n < 0 && errno == EINTR) continue;
    // A write that moves 0 bytes would loop forever, so it is reported as ENOSPC.
    if (n <= 0) throw EStreamError("Stream write error. " + Platform::SystemErrorMessage(n < 0 ? errno : ENOSPC));
    done += n;
  }
  position_ += done;
  return done;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  if (Origin == soBeginning) {
    position_ = Offset;
  } else if (Origin == soCurrent) {
    position_ += Offset;
  } else {
    struct stat st;
    if (::fstat(fd_.Get(), &st) != 0) throw EStreamError("Stream read error. " + Platform::SystemErrorMessage(errno));
    position_ = st.st_size + Offset;
  }
  return position_;
}

void TFileStream::Close() {
  if (!fd_.Valid()) return;
  bool synced = ::fsync(fd_.Get()) == 0;
  // errno is saved before closing can overwrite it; the fsync error is reported unless closing
  // fails too.
  int error = errno;
  bool closed = fd_.Close();
  if (!closed) error = errno;
  if (!synced || !closed) throw EStreamError("Stream write error. " + Platform::SystemErrorMessage(error));
}

}  // namespace dvfpc
