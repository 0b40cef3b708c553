// Activity log: a plain English text file written line by line by a mounted
// drive or a backup task. Lines carry no time of their own; each group of lines
// that belong together starts with a separator line that dates it.
//
// Each line is written with one write call under the log's own mutex and goes
// straight to the file (no buffering), so lines from several threads stay whole
// and a crash loses nothing already logged.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>

#include "Common/Format.h"
#include "Platform/Fd.h"
#include "Platform/Time.h"

namespace Common {

// LogFolder + Username + "-" + timestamp + ".log" (drive) and
// LogFolder + "Backup-" + AccountName + "-" + timestamp + ".log" (backup task).
// A separator is added after the folder when it lacks one. Characters that would
// lead out of the folder ("/", and anything after a NUL) are not taken from the
// name: "/" becomes "_".
std::string DriveLogFileName(const std::string& LogFolder, const std::string& Username, Platform::TDateTime Time);
std::string BackupLogFileName(const std::string& LogFolder, const std::string& AccountName, Platform::TDateTime Time);

// "======================== <date> <time> ========================"
std::string LogSeparatorText(Platform::TDateTime Time);

class TLogFile {
 public:
  TLogFile() = default;
  ~TLogFile();
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  // Creates the file (an existing one is emptied), then writes a separator.
  // On failure: false, Code 0x301 and "Failed to open log file (<system message>)".
  bool Open(const std::string& FileName, int32_t& Code, std::string& Message);
  void Close();

  bool LogOpen() const;
  const std::string& FileName() const { return fileName_; }

  // Each writes nothing while the log is closed. A failed write raises EInOutError.
  void Log(const std::string& Text);
  void LogFmt(std::string_view Fmt, std::initializer_list<TFormatArg> Args);
  void LogSeparator();

 private:
  void WriteLine(const std::string& Text);

  mutable std::mutex mutex_;
  Platform::TFd fd_;
  std::string fileName_;
};

}  // namespace Common
