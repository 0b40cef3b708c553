#include "dvbkp/Errors.h"

#include "Common/Log.h"
#include "Platform/Time.h"

namespace dvbkp {

std::string WindowsErrorText(int32_t code) {
  switch (code) {
    case 2: return "The system cannot find the file specified.";
    case 3: return "The system cannot find the path specified.";
    case 4: return "The system cannot open the file.";
    case 5: return "Access is denied.";
    case 8: return "Not enough storage is available to process this command.";
    case 31: return "A device attached to the system is not functioning.";
    case 32: return "The process cannot access the file because it is being used by another process.";
    case 112: return "There is not enough space on the disk.";
    case 206: return "The filename or extension is too long.";
    case 1067: return "The process terminated unexpectedly.";
    case 1117: return "The request could not be performed because of an I/O device error.";
    case 1223: return "The operation was canceled by the user.";
    case 1392: return "The file or directory is corrupted and unreadable.";
    default: return Common::Format("Unknown error (%d)", {code});
  }
}

void ITaskLog::LogSeparator() { WriteLogLine(Common::LogSeparatorText(Platform::Now())); }

}  // namespace dvbkp
