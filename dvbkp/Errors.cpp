#include "dvbkp/Errors.h"

#include "Common/Log.h"
#include "Platform/Time.h"

namespace dvbkp {

void ITaskLog::LogSeparator() { WriteLogLine(Common::LogSeparatorText(Platform::Now())); }

}  // namespace dvbkp
