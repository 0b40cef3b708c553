/*
 * Gives the text of the exception being handled, and writes the task log's separator line with the
 * current time.
 */
#include "dvbkp/Errors.h"

#include "Common/Log.h"
#include "Platform/Time.h"

namespace dvbkp {

std::string CurrentExceptionText() {
  try {
    // Rethrows the exception in flight so the catches below can sort it by type.
    throw;
  } catch (const EBackupError& e) {
    return e.Text;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

void ITaskLog::LogSeparator() { WriteLogLine(Common::LogSeparatorText(Platform::Now())); }

}  // namespace dvbkp
