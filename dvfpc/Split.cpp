/*
 * Presents one byte stream stored across numbered piece files of pieceSize_ bytes each. Position p
 * lies in piece p / pieceSize_ at offset p % pieceSize_, and every piece below the highest is kept
 * full. One piece descriptor is open at a time: in a writing mode the old piece is synced before
 * another is opened, and long write runs are handed to the disk early. Opening an existing stream
 * checks that the pieces are contiguous, that every piece but the last is full, and that none is
 * oversized.
 */
#include "dvfpc/Split.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "Platform/Text.h"

namespace dvfpc {
namespace {

std::string Corrupted(const char* Format, int Index) {
  char text[96];
  std::snprintf(text, sizeof text, Format, Index);
  return text;
}

// Size of a piece, or -1 when it does not exist.
int64_t PieceFileSize(const std::string& Name) {
  struct stat st;
  if (::stat(Name.c_str(), &st) != 0) return -1;
  return st.st_size;
}

}  // namespace

std::string TSplitFileStream::PieceName(const std::string& BaseName, int Index) {
  char suffix[8];
  // The name ends in three uppercase hex digits of the index, masked to 12 bits: base "B" with
  // index 10 gives "B.00A".
  std::snprintf(suffix, sizeof suffix, ".%03X", unsigned(Index) & 0xFFF);
  return BaseName + suffix;
}

TSplitFileStream::TSplitFileStream(const std::string& BaseName, int64_t PieceSize, uint32_t Mode)
    : base_(BaseName), mode_(Mode), pieceSize_(PieceSize) {
  if (Mode == fmCreate) {
    int fd = ::open(PieceName(base_, 0).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw ESplitError(OpenErrorText(PieceName(base_, 0), errno));
    fd_.Reset(fd);
    openIndex_ = 0;
    // Higher pieces left at this base are deleted so they cannot be read as part of the new
    // stream; pieces that are absent are fine.
    for (int i = 1; i < kMaxPieces; ++i) {
      std::string name = PieceName(base_, i);
      if (::unlink(name.c_str()) != 0 && errno != ENOENT) throw ESplitError(OpenErrorText(name, errno));
    }
  } else if (Mode == fmOpenRead || Mode == fmOpenWrite || Mode == fmOpenReadWrite) {
    int access = Mode == fmOpenRead ? O_RDONLY : O_RDWR;
    int fd = ::open(PieceName(base_, 0).c_str(), access | O_CLOEXEC);
    if (fd < 0) throw ESplitError(OpenErrorText(PieceName(base_, 0), errno));
    fd_.Reset(fd);
    openIndex_ = 0;
    struct stat st;
    if (::fstat(fd, &st) != 0) throw ESplitError(OpenErrorText(PieceName(base_, 0), errno));
    int64_t firstSize = st.st_size;
    // A piece size of 0 means the size of piece 000.
    if (pieceSize_ == 0) pieceSize_ = firstSize;
    if (firstSize > pieceSize_) throw ESplitError("Corrupted split file: piece 000 is too large");
    int lastFound = 0;
    int64_t lastSize = firstSize;
    for (int i = 1; i < kMaxPieces; ++i) {
      int64_t size = PieceFileSize(PieceName(base_, i));
      if (size < 0) continue;
      // A piece found after a gap reports the first missing one: with 000, 001 and 003 present,
      // the error names piece 002.
      if (lastFound != i - 1) throw ESplitError(Corrupted("Corrupted split file: piece %3X is missing", lastFound + 1));
      if (lastSize < pieceSize_) throw ESplitError(Corrupted("Corrupted split file: piece %3X is incomplete", lastFound));
      if (size > pieceSize_) throw ESplitError(Corrupted("Corrupted split file: piece %3X is too large", i));
      lastFound = i;
      lastSize = size;
    }
    highest_ = lastFound;
    // With 1 GiB pieces, 000 and 001 full and 002 holding 5 bytes, the size is 2 GiB + 5.
    size_ = int64_t(lastFound) * pieceSize_ + lastSize;
  } else {
    char text[64];
    std::snprintf(text, sizeof text, "Open mode not supported (%4X)", Mode);
    throw ESplitError(text);
  }
  // This is still 0 only in create mode, or in open mode when piece 000 is empty; the default size
  // then applies.
  if (pieceSize_ == 0) pieceSize_ = kDefaultPieceSize;
}

// Closes without syncing or reporting errors; only Close confirms that the data reached the disk.
TSplitFileStream::~TSplitFileStream() { ClosePiece(); }

void TSplitFileStream::ClosePiece() {
  fd_.Reset();
  openIndex_ = -1;
}

void TSplitFileStream::Close() {
  if (!fd_.Valid()) return;
  openIndex_ = -1;
  // An fsync error takes precedence; a close error is reported only when the sync succeeded.
  bool synced = mode_ == fmOpenRead || ::fsync(fd_.Get()) == 0;
  int error = errno;
  if (!fd_.Close() && synced) {
    synced = false;
    error = errno;
  }
  if (!synced) throw ESplitError("Stream write error. " + Platform::SystemErrorMessage(error));
}

void TSplitFileStream::FailWrite(int SystemError) {
  throw ESplitError("Stream write error. " + Platform::SystemErrorMessage(SystemError));
}

void TSplitFileStream::StartWriteBack(int64_t PieceEnd) {
  // Pieces are flushed when they are done; handing the disk each written run
  // early lets it write while more data is masked, so the flush finds little left.
  if (PieceEnd - writeBackFrom_ < kWriteBackRun) return;
  ::sync_file_range(fd_.Get(), writeBackFrom_, PieceEnd - writeBackFrom_, SYNC_FILE_RANGE_WRITE);
  writeBackFrom_ = PieceEnd;
}

int TSplitFileStream::Piece(int Index, bool Create) {
  if (openIndex_ == Index) return fd_.Get();
  // A piece is synced before the next one is opened, so a finished archive
  // never waits on all of them at once.
  if (fd_.Valid() && mode_ != fmOpenRead && ::fsync(fd_.Get()) != 0) FailWrite(errno);
  ClosePiece();
  std::string name = PieceName(base_, Index);
  // Only writers asking to create get O_CREAT, so opening a missing piece for reading fails.
  int flags = mode_ == fmOpenRead ? O_RDONLY : (O_RDWR | (Create ? O_CREAT : 0));
  int fd = ::open(name.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) throw ESplitError(OpenErrorText(name, errno));
  fd_.Reset(fd);
  openIndex_ = Index;
  writeBackFrom_ = 0;
  return fd;
}

// With 1 GiB pieces, highest_ 0 and a write at 2.5 GiB, pieces 000 and 001 are truncated to 1 GiB,
// zero-filling any gap, and piece 002 is opened.
void TSplitFileStream::ExtendTo(int Index) {
  // Every piece before Index becomes full; Index itself exists afterwards.
  for (int i = highest_; i < Index; ++i)
    if (::ftruncate(Piece(i, true), pieceSize_) != 0) FailWrite(errno);
  Piece(Index, true);
  if (Index > highest_) {
    highest_ = Index;
    // size_ grows to at least the start of the new piece, since every piece below it is now full.
    size_ = std::max(size_, int64_t(Index) * pieceSize_);
  }
}

int64_t TSplitFileStream::Read(void* Buffer, int64_t Count) {
  int64_t done = 0;
  while (done < Count && position_ < size_) {
    int index = int(position_ / pieceSize_);
    int64_t offset = position_ % pieceSize_;
    // Each read stops at the piece boundary and at size_, so the next pass moves on to the next
    // piece.
    int64_t want = std::min({Count - done, pieceSize_ - offset, size_ - position_});
    ssize_t n = ::pread(Piece(index, false), static_cast<char*>(Buffer) + done, size_t(want), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ESplitError("Stream read error. " + Platform::SystemErrorMessage(errno));
    if (n == 0) break;  // the piece shrank under us
    done += n;
    position_ += n;
  }
  return done;
}

int64_t TSplitFileStream::Write(const void* Buffer, int64_t Count) {
  if (mode_ == fmOpenRead) throw ESplitError("File is read-only");
  int64_t done = 0;
  while (done < Count) {
    int index = int(position_ / pieceSize_);
    if (index >= kMaxPieces) throw ESplitError("Split file is full: piece FFF reached");
    if (index > highest_) ExtendTo(index);
    int64_t offset = position_ % pieceSize_;
    int64_t want = std::min(Count - done, pieceSize_ - offset);
    ssize_t n = ::pwrite(Piece(index, true), static_cast<const char*>(Buffer) + done, size_t(want), offset);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes made no progress and is reported as ENOSPC.
    if (n <= 0) FailWrite(n < 0 ? errno : ENOSPC);
    done += n;
    position_ += n;
    size_ = std::max(size_, position_);
    // The offset passed is the end within the piece, because write-back tracking restarts at 0 on
    // each piece switch.
    StartWriteBack(offset + n);
  }
  return done;
}

int64_t TSplitFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? position_ : size_;
  // A negative result clamps to 0. Seeking past the end is allowed, and a later Write extends the
  // pieces.
  position_ = std::max<int64_t>(0, base + Offset);
  return position_;
}

void TSplitFileStream::SetSize(int64_t Size) {
  if (mode_ == fmOpenRead) throw ESplitError("File is read-only");
  if (Size < 0) Size = 0;
  // The last piece kept is the one holding byte Size - 1: with 1 GiB pieces, Size 1 GiB keeps only
  // 000, and Size 1 GiB + 1 keeps 001 with 1 byte.
  int last = Size == 0 ? 0 : int((Size - 1) / pieceSize_);
  if (last >= kMaxPieces) throw ESplitError("Split file is full: piece FFF reached");
  for (int i = highest_; i > last; --i) {
    // The open piece is closed before its file is deleted.
    if (openIndex_ == i) ClosePiece();
    std::string name = PieceName(base_, i);
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) throw ESplitError(OpenErrorText(name, errno));
  }
  if (last < highest_) highest_ = last;
  if (last > highest_) ExtendTo(last);
  if (::ftruncate(Piece(last, true), Size - int64_t(last) * pieceSize_) != 0) FailWrite(errno);
  // The position is left unchanged, so a caller cutting the stream back must seek itself.
  size_ = Size;
}

}  // namespace dvfpc
