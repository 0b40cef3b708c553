/*
 * Builds the file names of drive and backup-task logs and writes text lines to one open log file.
 * TLogFile keeps a descriptor and its name under one mutex. Open creates or empties the file and
 * writes a dated separator; every later line goes through WriteLine, which adds CR LF and writes
 * under the lock. Log, LogFmt and LogSeparator all end in WriteLine, so after Close their lines
 * are simply dropped.
 */
#include "Common/Log.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "Common/Error.h"
#include "Common/Utils.h"

namespace Common {
namespace {

// Cuts the name at its first NUL (find returns npos when there is none, and substr then keeps the
// whole name) and turns every '/' into '_', so "a/b" yields "a_b" and the name stays one path
// component.
std::string SafeNamePart(const std::string& name) {
  std::string out = name.substr(0, name.find('\0'));
  for (char& c : out)
    if (c == '/') c = '_';
  return out;
}

// An empty folder stays empty, so the log name is then relative to the current directory.
std::string FolderWithSeparator(const std::string& folder) {
  if (folder.empty() || folder.back() == '/') return folder;
  return folder + "/";
}

}  // namespace

std::string DriveLogFileName(const std::string& LogFolder, const std::string& Username, Platform::TDateTime Time) {
  return FolderWithSeparator(LogFolder) + SafeNamePart(Username) + "-" + FormatTimestamp(Time) + ".log";
}

std::string BackupLogFileName(const std::string& LogFolder, const std::string& AccountName, Platform::TDateTime Time) {
  return FolderWithSeparator(LogFolder) + "Backup-" + SafeNamePart(AccountName) + "-" + FormatTimestamp(Time) + ".log";
}

std::string LogSeparatorText(Platform::TDateTime Time) {
  return Format("======================== %s ========================", {Platform::ShortDateTimeText(Time)});
}

TLogFile::~TLogFile() { Close(); }

bool TLogFile::Open(const std::string& FileName, int32_t& Code, std::string& Message) {
  Close();
  // O_TRUNC empties an existing log, 0600 gives access to the owner only, and O_CLOEXEC keeps the
  // descriptor out of child processes.
  int fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    CheckLastError(false, Code, errOpenLogFile.Code, errOpenLogFile.Text, Message);
    return false;
  }
  {
    // The descriptor and the name change together under the lock, so LogOpen and WriteLine never
    // see one without the other.
    std::lock_guard<std::mutex> lock(mutex_);
    fd_.Reset(fd);
    fileName_ = FileName;
  }
  // Written after the lock is released, because WriteLine takes the same non-recursive mutex.
  LogSeparator();
  return true;
}

void TLogFile::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  fd_.Reset();  // closing errors are of no use to anyone here
}

bool TLogFile::LogOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_.Valid();
}

void TLogFile::WriteLine(const std::string& Text) {
  std::string line = Text + "\r\n";
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fd_.Valid()) return;
  const char* p = line.data();
  size_t left = line.size();
  // write may accept fewer bytes than asked, so p advances until the whole line is out; EINTR
  // retries, and any other error throws with part of the line already written.
  while (left > 0) {
    ssize_t n = ::write(fd_.Get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EInOutError(errno);
    }
    p += n;
    left -= size_t(n);
  }
}

void TLogFile::Log(const std::string& Text) { WriteLine(Text); }

void TLogFile::LogFmt(std::string_view Fmt, std::initializer_list<TFormatArg> Args) {
  // Checked first so that a closed log skips the formatting; WriteLine checks again under the lock
  // in case Close runs in between.
  if (!LogOpen()) return;
  WriteLine(Format(Fmt, Args));
}

void TLogFile::LogSeparator() {
  if (!LogOpen()) return;
  WriteLine(LogSeparatorText(Platform::Now()));
}

}  // namespace Common
