// Byte streams of the export archive: an abstract stream with the position
// query the archive needs, and a stream over one local file.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "Platform/Fd.h"

namespace dvfpc {

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

// Raised for failed reads and writes of a stream, with the system message.
class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TStream {
 public:
  virtual ~TStream() = default;
  // Read answers the number of bytes read (fewer at the end of the stream);
  // Write answers the number of bytes written, and raises when it cannot write
  // them all.
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // The new position.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  int64_t Position() { return Seek(0, soCurrent); }
};

// The absolute form of a file name, as error texts show it.
std::string ExpandFileName(const std::string& Name);

// 'Cannot open file "<expanded name>". <system message>'
std::string OpenErrorText(const std::string& Name, int SystemError);

// One local file, opened or created; closed when destroyed.
class TFileStream : public TStream {
 public:
  enum TMode { fmOpenRead, fmCreate };
  TFileStream(const std::string& FileName, TMode Mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // Flushes the file's bytes to the disk, then closes it; raises when either fails.
  void Close();

 private:
  std::string name_;
  Platform::TFd fd_;
  int64_t position_ = 0;
};

}  // namespace dvfpc
