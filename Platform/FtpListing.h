// Directory listings: MLSD facts (RFC 3659) and the LIST formats servers use in
// practice (Unix "ls -l" and the Windows/IIS "DOS" style).
//
// Times: the service states UTC. MLSD times are UTC by definition; LIST times
// are the server's wall clock, which for the service is UTC as well. Both come
// back as the TDateTime of that UTC wall clock (no shift to local time); the
// callers convert where they show or compare local times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Time.h"

namespace Platform {

struct TFtpListEntry {
  std::string Name;
  bool IsDirectory = false;
  int64_t Size = 0;
  TDateTime Modified = 0;  // UTC wall clock; 0 when the server gave none
  TDateTime Created = 0;   // MLSD "create"; else Modified
  TDateTime Accessed = 0;  // no common source; Modified
};

// One MLSD line "fact=value;fact=value; name". Entries of type "cdir"/"pdir"
// and the names "." and ".." give nothing.
std::optional<TFtpListEntry> ParseMlsdLine(std::string_view line);

// One LIST line. nowUtc decides the year of Unix lines that omit it: the most
// recent year that does not put the date more than a day into the future.
// "total N" lines, blank lines, "." and ".." give nothing.
std::optional<TFtpListEntry> ParseListLine(std::string_view line, TDateTime nowUtc);

// A whole listing body (lines ending in CR LF or LF).
std::vector<TFtpListEntry> ParseListing(std::string_view body, bool mlsd, TDateTime nowUtc);

}  // namespace Platform
