// What the backup host shows while a task runs and when it ends: size texts,
// the progress line, dates.
#pragma once

#include <cstdint>
#include <string>

#include "Common/Format.h"

namespace dvcli {

using Common::SizeText;

// A TDateTime as "YYYY-MM-DD HH:MM:SS".
std::string DateText(double Date);

// One reading of the engine's counters.
struct TProgress {
  int32_t Jobs = 0;      // BK_GetJobCount: files still to process
  int64_t Volume = 0;    // BK_GetJobVolume: bytes of the files queued
  int64_t Done = 0;      // BK_GetCurrentJobProgress
  int32_t Speed = 0;     // BK_GetSpeed, bytes per second
  std::string Current;   // BK_GetCurrentJob
};

// "12 fichier(s) | 3.20 Mo / 10.00 Mo | 1.50 Mo/s | <current job>", the current
// job shortened from the left ("...") so that the line fits Width columns
// (0: no limit).
std::string ProgressLine(const TProgress& Progress, size_t Width);

}  // namespace dvcli
