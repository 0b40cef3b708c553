// The rules of the automatic backups: schedule states of a moment, the backup
// days, what a tick decides with and without the user's idle time, the lines
// of the schedule page and the missed-backup question.
#include <gtest/gtest.h>

#include "Dravel/UnitBackupSchedule.h"
#include "Platform/Time.h"

using namespace Dravel;

namespace {

// Encodes calendar fields into a TDateTime through the platform encoder. A date that does not
// encode fails the current test and leaves the result at 0, so a mistyped row shows up as a
// failure.
TDateTime At(int Y, int M, int D, int H = 0, int N = 0, int S = 0) {
  TDateTime t = 0;
  Platform::TDateTimeFields f;
  f.Year = Y, f.Month = M, f.Day = D, f.Hour = H, f.Minute = N, f.Second = S;
  EXPECT_TRUE(Platform::TryEncodeDateTime(f, t));
  return t;
}
// Gives a time of day as a fraction of a day, as TDateTime stores it: Time(12, 30) is 750 / 1440,
// about 0.5208. Adding it to a whole date gives that moment.
TDateTime Time(int H, int N) { return (H * 60 + N) / 1440.0; }

// Builds a daily configuration (DateScheme 1) with idle waiting off, so a row sees only the
// schedule. With the defaults (TimeScheme 0, zero bounds) it is the any-time-of-day case. The
// bounds matter only in rows that pass TimeScheme 1.
TBackupConfiguration Daily(int TimeScheme = 0, TDateTime Low = 0, TDateTime High = 0) {
  TBackupConfiguration b;
  b.DateScheme = 1;
  b.TimeScheme = TimeScheme;
  b.TimeLow = Low;
  b.TimeHigh = High;
  b.WaitForIdle = false;
  return b;
}

// Formats a moment as zero-padded day/month/year, the shape of the expected French lines: 9 March
// 2026 becomes 09/03/2026. The 16 bytes hold the 10 characters and the terminator.
std::string Dates(TDateTime T) {
  Platform::TDateTimeFields f = Platform::DecodeDateTime(T);
  char s[16];
  std::snprintf(s, sizeof s, "%02d/%02d/%04d", f.Day, f.Month, f.Year);
  return s;
}

// Checks ScheduleState against a table of moments. A window whose end comes before its start
// (22:00 to 02:00) wraps over midnight. The window's end minute stays open until 13:00:58. The
// any-time day closes at 23:59:01. At noon, outside the wrapped window, the state is ssNoBackupDay
// rather than before or after.
TEST(BackupSchedule, States) {
  TBackupConfiguration night = Daily(1, Time(22, 0), Time(2, 0));
  TBackupConfiguration noon = Daily(1, Time(12, 0), Time(13, 0));
  TBackupConfiguration monday = Daily(1, Time(12, 0), Time(13, 0));
  // DateScheme 2 picks days from DaysOfWeek, where index 0 is Monday: 2 March 2026 is in, Sunday 1
  // March is out.
  monday.DateScheme = 2;
  monday.DaysOfWeek[0] = 1;
  TBackupConfiguration day28 = Daily();
  // DateScheme 3 picks days from DaysOfMonth: index 27 is the 28th, so 29 February 2028 is not a
  // backup day.
  day28.DateScheme = 3;
  day28.DaysOfMonth[27] = 1;
  TBackupConfiguration never = Daily();
  never.DateScheme = 0;
  struct TCase {
    const char* Name;
    const TBackupConfiguration& B;
    TDateTime X;
    TScheduleState State;
  };
  const TCase cases[] = {
      {"across midnight, before midnight", night, At(2026, 3, 4, 23, 30), ssInWindow},
      {"across midnight, after midnight", night, At(2026, 3, 5, 1, 30), ssInWindow},
      {"across midnight, at noon", night, At(2026, 3, 5, 12, 0), ssNoBackupDay},
      {"across midnight, at 23:59:01", night, At(2026, 3, 5, 23, 59, 1), ssAfterWindow},
      {"before the window", noon, At(2026, 3, 5, 11, 59), ssBeforeWindow},
      {"the window's last minute is held open", noon, At(2026, 3, 5, 13, 0, 58), ssInWindow},
      {"after the window", noon, At(2026, 3, 5, 13, 1), ssAfterWindow},
      {"any time of the day", Daily(), At(2026, 3, 5, 0, 0, 1), ssInWindow},
      {"any time of the day, until 23:59:00", Daily(), At(2026, 3, 5, 23, 59, 0), ssInWindow},
      {"any time of the day, 23:59:01 closes it", Daily(), At(2026, 3, 5, 23, 59, 1), ssAfterWindow},
      {"Monday", monday, At(2026, 3, 2, 12, 30), ssInWindow},
      {"Sunday", monday, At(2026, 3, 1, 12, 30), ssNoBackupDay},
      {"day 28 of February", day28, At(2026, 2, 28, 9, 0), ssInWindow},
      {"day 28 of a leap February", day28, At(2028, 2, 28, 9, 0), ssInWindow},
      {"day 29 of a leap February", day28, At(2028, 2, 29, 9, 0), ssNoBackupDay},
      {"day 28 of December", day28, At(2026, 12, 28, 9, 0), ssInWindow},
      {"day 27", day28, At(2026, 12, 27, 9, 0), ssNoBackupDay},
      {"never", never, At(2026, 12, 28, 9, 0), ssNoBackupDay},
  };
  // Streaming the row name into the failure message tells which row broke.
  for (const TCase& c : cases) EXPECT_EQ(ScheduleState(c.B, c.X), c.State) << c.Name;
}

// Checks BackupDue against rows of idle milliseconds. Inside the window it waits for strictly more
// than 300000 ms of idle, and -1 means there is no idle source, so there is no wait. After the
// window it goes ahead even when the user is busy; before the window it never does. Any attempt
// already made today blocks another, whatever its result. With any time of day it waits for idle
// until 23:59:01.
TEST(BackupSchedule, WhenATickWantsABackup) {
  TBackupConfiguration noon = Daily(1, Time(12, 0), Time(13, 0));
  noon.WaitForIdle = true;
  TBackupConfiguration anyTime = Daily();
  anyTime.WaitForIdle = true;
  // Midnight of 5 March 2026. A LastBackup of today - 1 is the previous day, so it does not block
  // today's backup.
  const TDateTime today = At(2026, 3, 5);
  struct TCase {
    const char* Name;
    const TBackupConfiguration& B;
    TDateTime Last, Now;
    int64_t IdleMs;
    bool Due;
  };
  const TCase cases[] = {
      {"busy user inside the window", noon, today - 1, today + Time(12, 30), 1000, false},
      {"idle user inside the window", noon, today - 1, today + Time(12, 30), 300001, true},
      {"five minutes exactly is not idle yet", noon, today - 1, today + Time(12, 30), 300000, false},
      {"no idle source: no wait", noon, today - 1, today + Time(12, 30), -1, true},
      {"busy user after the window", noon, today - 1, today + Time(13, 1), 0, true},
      {"before the window", noon, today - 1, today + Time(11, 0), 999999, false},
      {"already attempted today, even if it failed", noon, today + Time(12, 10), today + Time(13, 30), 999999, false},
      {"any time: the first idle moment", anyTime, today - 3, today + Time(8, 0), 400000, true},
      {"any time: busy all day, 23:59:01 at the latest", anyTime, today - 3, today + Time(23, 59) + 1.0 / 86400, 0, true},
      {"any time: busy at 23:58", anyTime, today - 3, today + Time(23, 58), 0, false},
  };
  for (const TCase& c : cases) {
    // Copies the configuration so that each row sets its own LastBackup without touching the
    // configurations the table refers to.
    TBackupConfiguration b = c.B;
    b.LastBackup = c.Last;
    EXPECT_EQ(BackupDue(b, c.Now, c.IdleMs), c.Due) << c.Name;
  }
}

// Checks the schedule page's lines against a default TLocalizer. From Thursday 5 March with only
// Mondays chosen, the next backup is 9 March, 4 days on; the last success on 2 March is 3 days
// back.
TEST(BackupSchedule, Lines) {
  TLocalizer texts;
  // Passing the date formatter in keeps the lines in the fixed dd/mm/yyyy shape instead of a
  // locale's long date.
  auto longDate = [](TDateTime t) { return Dates(t); };
  const TDateTime now = At(2026, 3, 5, 10, 0);  // a Thursday
  TBackupConfiguration b = Daily();
  b.DateScheme = 2;
  b.DaysOfWeek[0] = 1;  // Mondays
  b.LastSuccessfulBackup = At(2026, 3, 2, 12, 0);
  EXPECT_EQ(NextBackupLine(texts, b, now, longDate), "Prochaine sauvegarde automatique prévue le 09/03/2026 (dans 4 jours)");
  EXPECT_EQ(LastBackupLine(texts, b, now, longDate), "Dernière sauvegarde effectuée le 02/03/2026 (il y a 3 jours)");
  b = Daily();
  b.LastBackup = now - Time(1, 0);  // attempted today: the next one is tomorrow
  EXPECT_EQ(NextBackupLine(texts, b, now, longDate), "Prochaine sauvegarde automatique prévue le 06/03/2026 (demain)");
  // LastBackup 0 means no attempt yet, so today at 10:00, still before the 23:59 close, is the
  // next backup.
  b.LastBackup = 0;
  EXPECT_EQ(NextBackupLine(texts, b, now, longDate), "Prochaine sauvegarde automatique prévue le 05/03/2026 (aujourd'hui)");
  b.DateScheme = 2;  // weekly with no day checked
  EXPECT_EQ(NextBackupLine(texts, b, now, longDate), "Aucune sauvegarde automatique n'a été programmée");
  // With no successful backup recorded, the last-backup line reports the date as unknown.
  b.LastSuccessfulBackup = 0;
  EXPECT_EQ(LastBackupLine(texts, b, now, longDate), "Dernière date de sauvegarde inconnue");
  // now - 1 is one calendar day earlier, worded "hier".
  EXPECT_EQ(RelativeDayText(texts, now - 1, now), "hier");
}

// Checks MissedBackupQuestion. The question names the earliest backup day after the last success
// that went by, and a failed attempt in LastBackup does not count as done. There is no question
// when today is itself a backup day, when nothing was ever backed up, or when no day is chosen.
TEST(BackupSchedule, MissedBackupQuestion) {
  TLocalizer texts;
  auto longDate = [](TDateTime t) { return Dates(t); };
  const TDateTime now = At(2026, 3, 5, 10, 0);  // Thursday
  struct TCase {
    const char* Name;
    int Scheme;
    std::vector<int> Weekdays;
    TDateTime LastSuccess, LastAttempt;
    const char* Missed;  // the date asked about, or "" for no question
  };
  const TCase cases[] = {
      {"daily, last success three days ago: today is a backup day", 1, {}, At(2026, 3, 2, 12), 0, ""},
      {"Mondays, last success two Mondays ago", 2, {0}, At(2026, 2, 23, 12), 0, "02/03/2026"},
      {"Mondays, last success on Monday", 2, {0}, At(2026, 3, 2, 12), 0, ""},
      {"a failed attempt on Monday does not count as done", 2, {0}, At(2026, 2, 23, 12), At(2026, 3, 2, 12),
       "02/03/2026"},
      {"Mondays and Tuesdays, missed both: the first is asked", 2, {0, 1}, At(2026, 2, 24, 12), 0, "02/03/2026"},
      {"no backup ever: nothing to ask", 2, {0}, 0, 0, ""},
      {"no backup day", 2, {}, At(2026, 2, 2, 12), 0, ""},
  };
  for (const TCase& c : cases) {
    TBackupConfiguration b = Daily();
    b.DateScheme = c.Scheme;
    for (int d : c.Weekdays) b.DaysOfWeek[size_t(d)] = 1;
    b.LastSuccessfulBackup = c.LastSuccess;
    b.LastBackup = c.LastAttempt;
    std::string q = MissedBackupQuestion(texts, b, now, longDate);
    // Rows without a date expect no question at all.
    if (!*c.Missed) {
      EXPECT_EQ(q, "") << c.Name;
      continue;
    }
    // Each asking row names 2 March, three days before now, so the elapsed text is the same for
    // all of them. The blank line, \r\n\r\n, separates the statement from the question.
    EXPECT_EQ(q, std::string("Une sauvegarde était prévue le ") + c.Missed +
                     " (il y a 3 jours) mais n'a pas été effectuée.\r\n\r\nSouhaitez-vous effectuer une sauvegarde "
                     "maintenant?")
        << c.Name;
  }
}

}  // namespace
