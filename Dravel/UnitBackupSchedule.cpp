/*
 * Evaluates a backup schedule against TDateTime values, whose integer part counts days and whose
 * fraction is the time of day. IsBackupDay decides a single date from the weekly or monthly flags;
 * ScheduleState adds the daily time window; NextBackupDay scans forward with IsBackupDay;
 * BackupDue combines these with the last backup date and idle time. The text functions use the
 * same scan to build localized lines about the next, last and missed backups.
 */
#include "Dravel/UnitBackupSchedule.h"

#include <cmath>

#include "Common/Format.h"
#include "Platform/Time.h"

namespace Dravel {
namespace {

double DayOf(TDateTime X) { return std::floor(X); }
double TimeOf(TDateTime X) { return X - std::floor(X); }

// The ISO weekday less one (0 Monday .. 6 Sunday). Day 0 (30/12/1899) was a Saturday.
int WeekdayIndex(double Day) {
  long d = long(Day);
  // Day 0 gives (0+5)%7 = 5, Saturday. The second modulo keeps negative days in range: day -6
  // gives -1, then 6 (Sunday).
  return int(((d + 5) % 7 + 7) % 7);
}

// True when the scheme has at least one day flag set; scheme 1 is every day, and any unknown
// scheme returns false.
bool AnyDay(const TBackupConfiguration& B) {
  if (B.DateScheme == 1) return true;
  if (B.DateScheme == 2) {
    for (uint8_t f : B.DaysOfWeek)
      if (f) return true;
  }
  if (B.DateScheme == 3) {
    for (uint8_t f : B.DaysOfMonth)
      if (f) return true;
  }
  return false;
}

}  // namespace

bool IsBackupDay(const TBackupConfiguration& B, TDateTime X) {
  // The date is decoded at midday of X's day, away from either midnight.
  const double noon = DayOf(X) + 0.5;
  switch (B.DateScheme) {
    case 1:
      return true;
    case 2:
      return B.DaysOfWeek[size_t(WeekdayIndex(DayOf(noon)))] != 0;
    case 3: {
      // Days 29 to 31 are never backup days: the month's boxes stop at 28.
      int day = Platform::DecodeDateTime(noon).Day;
      return day >= 1 && day <= 28 && B.DaysOfMonth[size_t(day - 1)] != 0;
    }
    default:
      return false;
  }
}

TScheduleState ScheduleState(const TBackupConfiguration& B, TDateTime X) {
  if (!IsBackupDay(B, X)) return ssNoBackupDay;
  const double t = TimeOf(X);
  TScheduleState s;
  if (B.TimeScheme == 0) {
    s = ssInWindow;
  } else if (B.TimeScheme == 1) {
    // The window's end is extended by kScheduleMargin. When lo is not below hi, the window wraps
    // past midnight, and a time outside it counts as no backup day rather than before or after the
    // window.
    const double lo = TimeOf(B.TimeLow), hi = TimeOf(B.TimeHigh) + kScheduleMargin;
    if (lo < hi)
      s = t < lo ? ssBeforeWindow : t > hi ? ssAfterWindow : ssInWindow;
    else
      s = (t <= hi || t >= lo) ? ssInWindow : ssNoBackupDay;
  } else {
    return ssNoBackupDay;
  }
  // Within kScheduleMargin of midnight the window counts as over, whatever the scheme, so
  // BackupDue still starts a backup that was missed that day.
  if (t > 1 - kScheduleMargin) s = ssAfterWindow;
  return s;
}

bool NextBackupDay(const TBackupConfiguration& B, TDateTime From, TDateTime& Day) {
  if (!AnyDay(B)) return false;
  // Every flag set matches within a year: a day of the month within 31 days.
  for (int i = 0; i < 400; ++i) {
    double d = DayOf(From) + i;
    if (IsBackupDay(B, d)) {
      Day = d;
      return true;
    }
  }
  return false;
}

bool BackupDue(const TBackupConfiguration& B, TDateTime Now, int64_t IdleMs) {
  // At most one automatic backup per calendar day: a LastBackup dated today or later blocks it.
  if (DayOf(B.LastBackup) >= DayOf(Now)) return false;
  switch (ScheduleState(B, Now)) {
    case ssInWindow:
      // An idle time of -1, meaning unknown, does not hold the backup back.
      return !B.WaitForIdle || IdleMs < 0 || IdleMs > kIdleBeforeBackupMs;
    case ssAfterWindow:
      return true;  // the window ended without an idle moment
    default:
      return false;
  }
}

std::string RelativeDayText(const TLocalizer& Texts, TDateTime Day, TDateTime Today) {
  // Both values are floored first, so the time of day does not affect the count.
  long days = std::lround(DayOf(Day) - DayOf(Today));
  if (days == -1) return Texts.Text("Yesterday");
  if (days == 0) return Texts.Text("Today");
  if (days == 1) return Texts.Text("Tomorrow");
  if (days < -1) return Common::Format(Texts.Text("DaysAgo"), {int64_t(-days)});
  return Common::Format(Texts.Text("InDays"), {int64_t(days)});
}

std::string NextBackupLine(const TLocalizer& Texts, const TBackupConfiguration& B, TDateTime Now,
                           const TLongDate& LongDate) {
  // When a backup already ran today, the search starts tomorrow.
  double from = DayOf(Now) == DayOf(B.LastBackup) ? DayOf(Now) + 1 : DayOf(Now);
  TDateTime day;
  if (!NextBackupDay(B, from, day)) return Texts.Text("NoAutomaticBackup");
  return Common::Format(Texts.Text("NextAutomaticBackup"), {LongDate(day), RelativeDayText(Texts, day, Now)});
}

std::string LastBackupLine(const TLocalizer& Texts, const TBackupConfiguration& B, TDateTime Now,
                           const TLongDate& LongDate) {
  if (B.LastSuccessfulBackup == 0) return Texts.Text("LastBackupUnknown");
  return Common::Format(Texts.Text("LastBackupDone"),
                        {LongDate(B.LastSuccessfulBackup), RelativeDayText(Texts, B.LastSuccessfulBackup, Now)});
}

std::string MissedBackupQuestion(const TLocalizer& Texts, const TBackupConfiguration& B, TDateTime Now,
                                 const TLongDate& LongDate) {
  // A LastSuccessfulBackup of 0 means there is no known success, so no question is asked.
  if (B.LastSuccessfulBackup == 0) return "";
  TDateTime a, b;
  if (!NextBackupDay(B, DayOf(B.LastSuccessfulBackup) + 1, a)) return "";
  if (!NextBackupDay(B, DayOf(Now), b)) return "";
  // Asks only when the first scheduled day after the last success has already passed and today is
  // not a backup day. Example: Monday-only scheme, last success on the 1st, today Wednesday the
  // 10th: a is the 8th and b the 15th, so the 8th is reported as missed.
  if (!(DayOf(Now) > DayOf(a)) || DayOf(b) == DayOf(Now)) return "";
  return Common::Format(Texts.Text("MissedBackupText"), {LongDate(a), RelativeDayText(Texts, a, Now)});
}

}  // namespace Dravel
