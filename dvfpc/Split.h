// One long stream kept as numbered piece files: piece i of base name B is
// "B.000" .. "B.FFF" (three upper-case hexadecimal digits). Every piece but the
// last is exactly the piece size long. The export archive keeps its data this
// way so that no single file grows past what the target disk allows.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "dvfpc/Stream.h"

namespace dvfpc {

class ESplitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TSplitFileStream : public TStream {
 public:
  // Open modes: create (pieces emptied), or an existing piece set opened for
  // reading, writing or both.
  static constexpr uint32_t fmCreate = 0xFFFF;
  static constexpr uint32_t fmOpenRead = 0;
  static constexpr uint32_t fmOpenWrite = 1;
  static constexpr uint32_t fmOpenReadWrite = 2;
  static constexpr int kMaxPieces = 4096;
  static constexpr int64_t kDefaultPieceSize = 1048576;

  // Create mode empties piece 0 and deletes pieces 1..4095. The open modes
  // check the set: piece 0 must open, a PieceSize of 0 takes the size of piece
  // 0, and a gap, a short piece before another, or a piece over the piece size
  // is "Corrupted split file: ...". A piece size still 0 becomes 1048576.
  TSplitFileStream(const std::string& BaseName, int64_t PieceSize, uint32_t Mode);
  ~TSplitFileStream() override;
  TSplitFileStream(const TSplitFileStream&) = delete;
  TSplitFileStream& operator=(const TSplitFileStream&) = delete;

  static std::string PieceName(const std::string& BaseName, int Index);

  int64_t Read(void* Buffer, int64_t Count) override;
  // Fills the current piece and goes on in the next one; a write past the end
  // first extends the pieces in between to their full size.
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // Deletes the pieces beyond Size, from the highest down, and resizes the last.
  void SetSize(int64_t Size);

  int64_t Size() const { return size_; }
  int64_t PieceSize() const { return pieceSize_; }
  int HighestPiece() const { return highest_; }
  // Flushes the open piece to the disk and closes it; raises when that fails.
  void Close();

 private:
  int Piece(int Index, bool Create);
  void ClosePiece();
  void ExtendTo(int Index);
  [[noreturn]] void FailWrite(int SystemError);
  void StartWriteBack(int64_t PieceEnd);
  static constexpr int64_t kWriteBackRun = 8 << 20;

  std::string base_;
  uint32_t mode_;
  int64_t pieceSize_;
  int64_t position_ = 0;
  int64_t size_ = 0;
  int highest_ = 0;
  Platform::TFd fd_;
  int openIndex_ = -1;
  int64_t writeBackFrom_ = 0;  // in the open piece: where the next early write-back starts
};

}  // namespace dvfpc
