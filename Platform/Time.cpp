#include "Platform/Time.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Platform {
namespace {

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Days from 0001-01-01 (proleptic Gregorian) to the given date.
long long DaysFromCivilStart(int y, int m, int d) {
  long long yy = y - 1;
  long long days = yy * 365 + yy / 4 - yy / 100 + yy / 400;
  for (int i = 1; i < m; ++i) days += DaysInMonth(y, i);
  return days + d - 1;
}

// 0001-01-01 is day -693593 of TDateTime.
constexpr long long kDateDelta = 693594;

}  // namespace

bool IsValidDate(int year, int month, int day) {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

bool TryEncodeDateTime(const TDateTimeFields& f, TDateTime& out) {
  if (!IsValidDate(f.Year, f.Month, f.Day)) return false;
  if (f.Hour < 0 || f.Hour > 23 || f.Minute < 0 || f.Minute > 59 || f.Second < 0 ||
      f.Second > 59 || f.Millisecond < 0 || f.Millisecond > 999)
    return false;
  double date = double(DaysFromCivilStart(f.Year, f.Month, f.Day) - kDateDelta + 1);
  double time = (f.Hour * 3600000.0 + f.Minute * 60000.0 + f.Second * 1000.0 + f.Millisecond) /
                kMsPerDay;
  // Before 1899-12-30 the time of day is added away from zero, as TDateTime does.
  out = date < 0 ? date - time : date + time;
  return true;
}

TDateTimeFields DecodeDateTime(TDateTime t) {
  TDateTimeFields f;
  // Whole milliseconds, rounded, keep 23:59:59.9996 from turning into 24:00.
  double dayPart = std::trunc(t);
  long long ms = std::llround(std::fabs(t - dayPart) * kMsPerDay);
  long long days = (long long)dayPart;
  if (ms >= 86400000LL) {
    ms -= 86400000LL;
    days += t < 0 ? -1 : 1;
  }
  long long n = days + kDateDelta - 1;  // days since 0001-01-01
  int y = int(n / 146097) * 400 + 1;
  n %= 146097;
  int c = int(n / 36524);
  if (c == 4) c = 3;
  y += c * 100;
  n -= c * 36524LL;
  y += int(n / 1461) * 4;
  n %= 1461;
  int i = int(n / 365);
  if (i == 4) i = 3;
  y += i;
  n -= i * 365LL;
  int m = 1;
  while (n >= DaysInMonth(y, m)) n -= DaysInMonth(y, m++);
  f.Year = y;
  f.Month = m;
  f.Day = int(n) + 1;
  f.Hour = int(ms / 3600000);
  f.Minute = int(ms / 60000 % 60);
  f.Second = int(ms / 1000 % 60);
  f.Millisecond = int(ms % 1000);
  return f;
}

TDateTime UnixToDateTime(double unixSeconds) {
  double ms = std::round(unixSeconds * 1000.0);
  return kUnixEpochDays + ms / kMsPerDay;
}

double DateTimeToUnix(TDateTime t) {
  return std::round((t - kUnixEpochDays) * kMsPerDay) / 1000.0;
}

long LocalUtcOffsetAt(time_t t) {
  struct tm tmv;
  if (!localtime_r(&t, &tmv)) return 0;
  return tmv.tm_gmtoff;
}

TDateTime UnixToLocalDateTime(double unixSeconds) {
  time_t whole = (time_t)std::floor(unixSeconds);
  return UnixToDateTime(unixSeconds + double(LocalUtcOffsetAt(whole)));
}

namespace {
struct tm CalendarOf(const TDateTimeFields& f) {
  struct tm tmv = {};
  tmv.tm_year = f.Year - 1900;
  tmv.tm_mon = f.Month - 1;
  tmv.tm_mday = f.Day;
  tmv.tm_hour = f.Hour;
  tmv.tm_min = f.Minute;
  tmv.tm_sec = f.Second;
  tmv.tm_isdst = -1;
  return tmv;
}
}  // namespace

double LocalDateTimeToUnix(TDateTime local) {
  // mktime reads the time zone file again on every call (a stat of
  // /etc/localtime at least), and a folder listing converts three times per
  // entry, most of them alike. Recent answers are kept for a second and for
  // the TZ setting they were made under, so a change of the zone shows at
  // once through TZ and within a second through the zone file.
  struct TEntry {
    TDateTime Local = 0;
    double Unix = 0;
    std::chrono::steady_clock::time_point At{};
    bool Valid = false;
  };
  constexpr size_t kSlots = 64;
  thread_local TEntry recent[kSlots];
  thread_local std::string zone;
  const char* tz = std::getenv("TZ");
  if (zone != (tz ? std::string("=") + tz : std::string())) {
    zone = tz ? std::string("=") + tz : std::string();
    for (TEntry& r : recent) r.Valid = false;
  }
  uint64_t bits;
  std::memcpy(&bits, &local, sizeof bits);
  TEntry& e = recent[(bits ^ (bits >> 29) ^ (bits >> 41)) % kSlots];
  const auto now = std::chrono::steady_clock::now();
  if (e.Valid && e.Local == local && now - e.At < std::chrono::seconds(1)) return e.Unix;
  TDateTimeFields f = DecodeDateTime(local);
  struct tm tmv = CalendarOf(f);
  time_t t = mktime(&tmv);
  const double unix = double(t) + f.Millisecond / 1000.0;
  e = TEntry{local, unix, now, true};
  return unix;
}

TDateTime Now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  double secs = duration_cast<milliseconds>(now.time_since_epoch()).count() / 1000.0;
  return UnixToLocalDateTime(secs);
}

long StandardBiasSeconds() {
  tzset();
  return timezone;  // seconds west of UTC for standard time: UTC = local + timezone
}

TFileTime UnixToFileTime(double unixSeconds) {
  long long ticks = std::llround(unixSeconds * 1e7);
  return TFileTime::From(uint64_t((long long)kFileTimeUnixEpoch + ticks));
}

double FileTimeToUnix(TFileTime ft) {
  return (double((long long)ft.Value() - (long long)kFileTimeUnixEpoch)) / 1e7;
}

namespace {
// The user's LC_TIME (LC_ALL, LC_TIME, LANG), read once without changing the
// program's own locale, and the format taken from it. The C locale's short
// date has a two-digit year in month/day order; without a real locale the
// dates read day first with the full year, as on the systems the texts are
// written for.
struct TUserDates {
  locale_t Locale;
  std::string Format = "%d/%m/%Y %H:%M:%S";
  TUserDates() {
    Locale = newlocale(LC_TIME_MASK, "", locale_t(0));
    if (!Locale) {
      Locale = newlocale(LC_TIME_MASK, "C", locale_t(0));
      return;
    }
    const char* name = getenv("LC_ALL");
    if (!name || !*name) name = getenv("LC_TIME");
    if (!name || !*name) name = getenv("LANG");
    std::string n = name ? name : "";
    if (n.empty() || n == "C" || n == "POSIX" || n.rfind("C.", 0) == 0) return;
    const char* date = nl_langinfo_l(D_FMT, Locale);
    const char* time = nl_langinfo_l(T_FMT, Locale);
    if (date && *date && time && *time) Format = std::string(date) + " " + time;
  }
};

const TUserDates& UserDates() {
  static const TUserDates dates;
  return dates;
}
}  // namespace

std::string ShortDateTimeFormat() { return UserDates().Format; }

std::string ShortDateTimeText(TDateTime t) {
  struct tm tmv = CalendarOf(DecodeDateTime(t));
  char stamp[128];
  if (strftime_l(stamp, sizeof stamp, UserDates().Format.c_str(), &tmv, UserDates().Locale) == 0) stamp[0] = 0;
  return stamp;
}

}  // namespace Platform
