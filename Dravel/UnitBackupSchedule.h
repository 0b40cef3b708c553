// The rules of the automatic backups: which days are backup days, where a
// moment stands against the day's time window, when the next backup is due,
// the relative day words, and the missed-backup question at start.
//
// Dates are local TDateTime values; the day of a moment is taken at its noon,
// so a change of daylight saving time never moves a day.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Settings/UnitConfiguration.h"
#include "Dravel/UnitLocalize.h"

namespace Dravel {

// Schedule states of a moment.
enum TScheduleState { ssNoBackupDay = 0, ssBeforeWindow = 1, ssInWindow = 2, ssAfterWindow = 3 };

// One day of a minute, less one second: the window's end is held open for the
// minute it names, and 23:59:01 closes every backup day.
inline constexpr double kScheduleMargin = 1.0 / 1464;
// The user counts as idle after five minutes without input.
inline constexpr int64_t kIdleBeforeBackupMs = 300000;

bool IsBackupDay(const TBackupConfiguration& B, TDateTime X);
TScheduleState ScheduleState(const TBackupConfiguration& B, TDateTime X);
// The first backup day from the day of From (included); false when no day
// can ever match (scheme 0, or no day checked in the scheme's set).
bool NextBackupDay(const TBackupConfiguration& B, TDateTime From, TDateTime& Day);

// What a scheduler tick decides: whether a backup is wanted now. Attempt is the
// stored start of the last backup (LastBackup); IdleMs the user's idle time,
// or -1 when the desktop cannot tell (then the backup does not wait).
bool BackupDue(const TBackupConfiguration& B, TDateTime Now, int64_t IdleMs);

// "hier", "aujourd'hui", "demain", "il y a %d jours", "dans %d jours" (keys
// Yesterday, Today, Tomorrow, DaysAgo, InDays).
std::string RelativeDayText(const TLocalizer& Texts, TDateTime Day, TDateTime Today);

using TLongDate = std::function<std::string(TDateTime)>;

// The lines of the automatic-backups page.
std::string NextBackupLine(const TLocalizer& Texts, const TBackupConfiguration& B, TDateTime Now,
                           const TLongDate& LongDate);
std::string LastBackupLine(const TLocalizer& Texts, const TBackupConfiguration& B, TDateTime Now,
                           const TLongDate& LongDate);

// The question asked at start when a backup day went by without a backup
// since the last successful one; empty when there is nothing to ask.
std::string MissedBackupQuestion(const TLocalizer& Texts, const TBackupConfiguration& B, TDateTime Now,
                                 const TLongDate& LongDate);

}  // namespace Dravel
