// The backup report: a French plain-text account of a btWrite task, handed to
// the tray program and posted to the service together with the task log,
// compressed as one gzip member.
//
// The engine fills a TReportInput at the end of the task (after the task log is
// closed), builds the text, and, unless the task was cancelled, hands it to the
// tray program and sends it:
//
//   TReportInput in = ...;                       // from the job monitor and the lists
//   std::string text = BuildReportText(in);
//   SendReportAsync(PrepareReportPost(text, in.ClientKind, in.AccountName,
//                                     logFileName, in.Password));
//
// Passwords: neither the report nor the log it carries may hold the account's
// password. TReportInput::Password and the password given to PrepareReportPost
// and GzipFile are replaced by "********" wherever they occur, in the text and
// in the compressed copy of the log (the log file itself is left as it is). An
// empty password scrubs nothing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "Platform/Time.h"

namespace dvbkp {

// Paths grouped by Windows error code, groups in code order.
using TErrorGroups = std::map<int32_t, std::set<std::string>>;

inline constexpr int kStatisticsKinds = 4;  // 0 scanned, 1 new, 2 modified, 3 deleted
inline constexpr int kLastPhase = 4;        // the index was rewritten: the task went through
inline constexpr int32_t kUsbClientKind = 3;
inline constexpr int32_t kWebClientKind = 1;

struct TReportInput {
  // The job monitor at the end of the task.
  uint8_t Phase = 0;  // 0..4
  int64_t QuotaTotal = 0;
  int64_t QuotaUsed = 0;
  int64_t RepositorySize = 0;
  int64_t QuotaUsedAtStart = 0;
  int64_t RepositorySizeAtStart = 0;
  int32_t SnapshotsBefore = 0;
  int32_t SnapshotsCreated = 0;
  int32_t SnapshotsDeleted = 0;
  int64_t BytesUploaded = 0;
  int64_t BytesDeleted = 0;
  int32_t FilesScanned = 0;
  int32_t FilesNew = 0;
  int32_t FilesModified = 0;
  int32_t FilesDeleted = 0;
  std::array<int32_t, kStatisticsKinds> CountByKind{};
  int64_t VolumeScanned = 0;
  int64_t VolumeNew = 0;
  int64_t VolumeModified = 0;
  int64_t VolumeDeleted = 0;
  std::array<int64_t, kStatisticsKinds> VolumeByKind{};
  Platform::TDateTime StartDate = 0;
  // When the report is composed (Platform::Now() in the engine).
  Platform::TDateTime EndDate = 0;

  // The engine's last error.
  int32_t ErrorCode = 0;
  std::string ErrorText;

  // From the parameters.
  int32_t ClientKind = 0;
  std::string AccountName;
  std::string Password;  // scrubbed from the text, never shown
  std::string Station;
  int32_t UploadLimit = 0;  // bytes per second, 0: none

  // The program's file version "major.minor.release.build"; empty: "N/A".
  std::string ProgramVersion;
  // The "OS:" text; empty: SystemDescription().
  std::string System;
  // Empty: the system's (DecimalSeparator()).
  std::string DecimalSeparator;

  // The folder error list, and per statistics kind the error list and the list
  // of paths done.
  TErrorGroups FolderErrors;
  std::array<TErrorGroups, kStatisticsKinds> ErrorsByKind;
  std::array<std::set<std::string>, kStatisticsKinds> PathsByKind;
};

// The report, lines joined by CR LF.
std::string BuildReportText(const TReportInput& Input);

// Pieces of the text, exposed for the tests and the tray program.
// The decimal separator of the LC_NUMERIC conventions the environment asks for
// (LC_ALL, LC_NUMERIC, LANG); "." when they name none or an unknown locale.
std::string DecimalSeparator();
// "0.###" of |Value| / 1 MiB + " Mo".
std::string SizeText(int64_t Value, const std::string& Separator);
// The same + " (" + "0.000" of |Value| * 100 / (QuotaTotal + 1) + "%)"; with
// Signed, preceded by "-" for a negative value and "+" otherwise.
std::string SizeShareText(int64_t Value, int64_t QuotaTotal, bool Signed, const std::string& Separator);
// The time of day of End - Start as "hh:nn:ss" (a day or more wraps around).
std::string DurationText(Platform::TDateTime Start, Platform::TDateTime End);
// "Linux 6.1.0 (x86_64)": system name, release and machine from uname.
std::string SystemDescription();
// Every occurrence of Password replaced by "********".
std::string ScrubPassword(const std::string& Text, const std::string& Password);

// Compresses Source into Target as one gzip member (header 1F 8B 08 00
// 00000000 00 00, raw deflate at the default level with a 32 KiB window,
// trailer CRC-32 and length of the input), Password scrubbed on the way. On
// failure Target is removed and the result is false.
bool GzipFile(const std::string& Source, const std::string& Target, const std::string& Password = {});

// What the report thread posts.
struct TReportPost {
  std::string Url;        // ReportAddress()
  std::string User;       // ReportUser()
  std::string Report;     // the text, password scrubbed
  std::string LogGzFile;  // the compressed log; empty: the form goes without it
};

// Web base + "/DravelZLibBackupReportv2.php".
std::string ReportAddress();
// The account name for web accounts (client kind 1), "Packer" otherwise.
std::string ReportUser(int32_t ClientKind, const std::string& AccountName);
// The form for a report: the text scrubbed, and the log (when LogFileName is not
// empty) compressed into LogFileName + ".gz"; a failed compression leaves the
// log out.
TReportPost PrepareReportPost(const std::string& ReportText, int32_t ClientKind, const std::string& AccountName,
                              const std::string& LogFileName, const std::string& Password);

// Posts the form ("User", "Report", and "Log" as application/x-gzip when there
// is a compressed log), then deletes the compressed log. True when the service
// answered with a 2xx status; callers ignore the result.
bool PostReport(const TReportPost& Post);
// The same on a detached thread of its own, which may outlive the task.
void SendReportAsync(TReportPost Post);

}  // namespace dvbkp
