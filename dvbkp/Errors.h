// Failures of the backup engine and the task log it writes to.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "Common/Format.h"

namespace dvbkp {

// Ends the running task with a code and a text, which become the engine's last
// error. Codes are the engine's own, the transfer library's, or -1.
class EBackupError : public std::runtime_error {
 public:
  EBackupError(int32_t code, const std::string& text)
      : std::runtime_error(Common::Format("Critical backup error (error code 0x%x)\r\n%s", {code, text})),
        Code(code),
        Text(text) {}
  int32_t Code;
  std::string Text;
};

inline constexpr int32_t kCanceledByUserCode = 0x60001;
inline constexpr const char* kCanceledByUserText = "Canceled by user";
inline constexpr int32_t kQuotaExceededCode = 0x2070D;

// What the exception being handled says: an EBackupError its text, any other
// exception its message, anything else "Unknown error". Only inside a catch.
std::string CurrentExceptionText();

// Where a task writes its log lines. The base engine writes them to standard
// output, the server engine to the task log file.
class ITaskLog {
 public:
  virtual ~ITaskLog() = default;
  virtual void WriteLogLine(const std::string& text) = 0;
  // False when no line would be kept: formatted lines are then not made (a
  // backup of many small files formats about ten per file).
  virtual bool Logging() const { return true; }

  void Log(const std::string& text) { WriteLogLine(text); }
  void LogFmt(std::string_view fmt, std::initializer_list<Common::TFormatArg> args) {
    if (Logging()) WriteLogLine(Common::Format(fmt, args));
  }
  void LogSeparator();
};

}  // namespace dvbkp
