// Dates and times.
//
// The whole system passes dates as TDateTime: a double counting days since
// 1899-12-30 00:00, the fraction being the time of day. Inside the program a
// TDateTime is local time unless a name says otherwise (the service states UTC
// in every reply; those values are kept as the server states them and the
// functions that handle them say so). This unit is the one place where
// TDateTime meets Unix time, calendar fields and Windows file times.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace Platform {

using TDateTime = double;

constexpr double kSecondsPerDay = 86400.0;
constexpr double kMsPerDay = 86400000.0;
// Days from 1899-12-30 to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;
// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

// A Windows FILETIME: 100 ns intervals since 1601-01-01 UTC.
struct TFileTime {
  uint32_t LowDateTime = 0;
  uint32_t HighDateTime = 0;
  uint64_t Value() const { return (uint64_t(HighDateTime) << 32) | LowDateTime; }
  static TFileTime From(uint64_t v) { return {uint32_t(v), uint32_t(v >> 32)}; }
};

struct TDateTimeFields {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

// Calendar arithmetic, no time zone involved.
bool IsValidDate(int year, int month, int day);
bool TryEncodeDateTime(const TDateTimeFields& f, TDateTime& out);
TDateTimeFields DecodeDateTime(TDateTime t);

// Seconds since the Unix epoch <-> TDateTime of the same wall clock (no zone shift).
// Milliseconds are rounded to the nearest.
TDateTime UnixToDateTime(double unixSeconds);
double DateTimeToUnix(TDateTime t);

// Unix time <-> local TDateTime, with the zone rules that apply at that date.
TDateTime UnixToLocalDateTime(double unixSeconds);
double LocalDateTimeToUnix(TDateTime local);

// The current local date and time.
TDateTime Now();

// The date and time in the system's short date and long time formats, as logs
// and reports show them: the user's LC_TIME conventions (the environment's
// locale, not the program's C locale); "%d/%m/%Y %H:%M:%S" when the
// environment names no locale or the C locale.
std::string ShortDateTimeText(TDateTime t);
// The strftime format it uses.
std::string ShortDateTimeFormat();

// Offset of the local standard time (no daylight saving) in seconds, with the
// Windows sign: UTC = local standard time + bias. 0 when the system has no zone.
long StandardBiasSeconds();

// Offset of local time at the given Unix instant in seconds east of UTC.
long LocalUtcOffsetAt(time_t t);

TFileTime UnixToFileTime(double unixSeconds);
double FileTimeToUnix(TFileTime ft);

}  // namespace Platform
