/*
 * Runs one engine backup task for the command-line tool. It builds the engine's configuration
 * record from the account and options, starts the task, pumps engine messages while showing
 * progress, and finally gathers the outcome. TEngineParameters owns every string the record points
 * to, so it must outlive the task started with that record. RunTask loops until the task-finished
 * message arrives or the engine reports idle, passing an interrupt on to BK_Stop once. OutcomeText
 * then reduces the engine's error text to its key lines and appends the lists of per-file errors.
 */
#include "tools/cli/Host.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

#include "Common/Format.h"
#include "Common/Utils.h"
#include "Platform/Messages.h"
#include "Platform/Text.h"
#include "dvbkp/dvbkp.h"
#include "tools/cli/Progress.h"

namespace dvcli {
namespace {

using Common::Format;

// Joins the items with CRLF and converts them to UTF-16, the form the selection fields take; an
// empty list gives an empty string.
std::u16string Lines(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += "\r\n";
    text += item;
  }
  return Platform::Utf8ToUtf16(text);
}

size_t TerminalWidth() {
  struct winsize ws;
  // Falls back to 80 columns when stdout is not a terminal or reports a width of zero.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

TProgress ReadProgress() {
  TProgress p;
  // The job count, volume, progress and current job name are read under one lock so they agree
  // with each other. The name is copied before unlocking, and a null name becomes "". Speed is
  // read after the lock is released.
  BK_Lock();
  p.Jobs = BK_GetJobCount();
  p.Volume = BK_GetJobVolume();
  p.Done = BK_GetCurrentJobProgress();
  const char* current = BK_GetCurrentJob();
  p.Current = current ? current : "";
  BK_Unlock();
  p.Speed = BK_GetSpeed();
  return p;
}

std::string WithoutCarriageReturns(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

}  // namespace

std::string ErrorDetails(const std::string& text) {
  // The error's own words, then the server's last reply: the transfer library
  // appends the whole conversation, which buries the one line that matters.
  std::vector<std::string> lines = Common::SplitLines(WithoutCarriageReturns(text));
  if (lines.empty()) return {};
  std::string out = lines[0];
  for (size_t i = lines.size(); i-- > 1;) {
    const std::string& l = lines[i];
    const size_t colon = l.find(": ");
    const std::string tag = colon == std::string::npos ? std::string() : l.substr(0, colon);
    if (tag.find("Response") != std::string::npos && tag.find(' ') == std::string::npos) {
      out += "\nLast reply of the server: " + l.substr(colon + 2);
      break;
    }
  }
  return out;
}

TEngineParameters::TEngineParameters(const dvtools::TToolAccount& account, const TBackupOptions& options)
    : account_(account), options_(options) {
  selection_[Common::stEnabledFolders] = Lines(options.Folders);
  selection_[Common::stEnabledFiles] = Lines(options.Files);
  selection_[Common::stDisabledFolders] = Lines(options.ExcludedFolders);
  selection_[Common::stDisabledFiles] = Lines(options.ExcludedFiles);
  mask_ = Platform::Utf8ToUtf16(options.Mask);
  logFolder_ = options.LogFolder.empty() ? "/tmp/" : options.LogFolder;
  // The folder always ends in '/', with /tmp/ as the default. Connection logs are saved only when
  // a folder was actually given.
  if (logFolder_.back() != '/') logFolder_ += '/';
  // The head of the task log: what was asked, never the password.
  settingsText_ = "dravel-cli\r\nStation=" + options.Station + "\r\nAccount=" + dvtools::AccountText(account) +
                  "\r\nFolders=" + Platform::Utf16ToUtf8(selection_[0]) + "\r\nFiles=" +
                  Platform::Utf16ToUtf8(selection_[1]) + "\r\nExcludedFolders=" +
                  Platform::Utf16ToUtf8(selection_[2]) + "\r\nMask=" + options.Mask +
                  Format("\r\nMaxBackups=%d\r\nMaxBackupAge=%d", {options.Keep, options.MaxAgeDays});
}

// The record's string fields point into this object's members and into options_, so the record is
// valid only while this TEngineParameters lives unchanged. The memset zeroes every field not set
// below.
Common::TBackupEngineConfiguration TEngineParameters::Record(void* notifyWindow) const {
  Common::TBackupEngineConfiguration r;
  std::memset(&r, 0, sizeof r);
  r.NotifyWindow = notifyWindow;
  r.Station = options_.Station.c_str();
  r.SaveConnectionLogs = options_.LogFolder.empty() ? 0 : 1;
  r.LogFolder = logFolder_.c_str();
  r.MaxBackups = options_.Keep;
  r.MaxBackupAge = options_.MaxAgeDays;
  r.SendReport = 0;
  for (int i = 0; i < 4; ++i) r.Selection[i] = selection_[i].c_str();
  r.IgnoredAttributes = 0;
  r.IgnoreSize = 0;
  r.IgnoreMask = mask_.c_str();
  r.MaxDiskErrors = options_.MaxDiskErrors;
  r.DelayAfterDiskError = options_.DelayAfterDiskError;
  r.MaxNetworkErrors = options_.MaxNetworkErrors;
  r.DelayAfterNetworkError = options_.DelayAfterNetworkError;
  r.SettingsText = settingsText_.c_str();
  r.Client = dvtools::ClientConfiguration(account_);
  return r;
}

TTaskOutcome RunTask(const TEngineParameters& parameters,
                     const std::function<void(const Common::TBackupEngineConfiguration&)>& start, TProgressMode mode,
                     const std::atomic<bool>* interrupt) {
  using Clock = std::chrono::steady_clock;
  Platform::TMessageQueue queue;
  bool finished = false, stopAsked = false;
  // The handler only notes the task-finished message; progress is read directly from the engine
  // instead.
  auto handler = [&](const Platform::TMessage& m) -> intptr_t {
    if (m.Msg == BKM_TASKFINISHED) finished = true;
    return 0;
  };
  start(parameters.Record(queue.Handle()));

  std::string shown, lastCurrent;
  Clock::time_point lastLine{};
  while (!finished) {
    queue.WaitAndPump(handler, 250);
    // stopAsked sends BK_Stop and prints the notice only once, however long the flag stays set. In
    // terminal mode the progress line is cleared first so the notice starts on a clean line.
    if (interrupt && interrupt->load() && !stopAsked) {
      stopAsked = true;
      if (mode == pmTerminal) std::fputs("\r\033[K", stdout);
      std::puts("Arrêt demandé, fin de la tâche en cours...");
      std::fflush(stdout);
      BK_Stop();
    }
    if (!finished && BK_GetState() == btIdle) {
      // The engine clears its state, then posts 0x803: give it a moment to arrive.
      queue.WaitAndPump(handler, 500);
      finished = true;
    }
    // Once the task has finished, or when no progress is wanted, the loop goes straight back to
    // its condition.
    if (finished || mode == pmNone) continue;
    TProgress p = ReadProgress();
    if (mode == pmTerminal) {
      // Keeps the line one column short of the terminal width so it does not wrap, which the
      // carriage return could not redraw. The line is rewritten only when its text changes.
      std::string line = ProgressLine(p, TerminalWidth() - 1);
      if (line != shown) {
        std::fputs(("\r\033[K" + line).c_str(), stdout);
        std::fflush(stdout);
        shown = line;
      }
    } else if (p.Current != lastCurrent && Clock::now() - lastLine >= std::chrono::seconds(1)) {
      std::puts(ProgressLine(p, 0).c_str());
      std::fflush(stdout);
      lastCurrent = p.Current;
      lastLine = Clock::now();
    }
  }
  // Clears the last progress line so the outcome text starts on an empty line.
  if (mode == pmTerminal && !shown.empty()) {
    std::fputs("\r\033[K", stdout);
    std::fflush(stdout);
  }
  TTaskOutcome outcome;
  outcome.Code = BK_GetErrorCode();
  const char* text = BK_GetErrorText();
  outcome.Text = text ? text : "";
  outcome.ErrorGroups = BK_GetErrorCount();
  return outcome;
}

std::string OutcomeText(const TTaskOutcome& outcome) {
  std::string out;
  if (outcome.Code != 0)
    out += Format("Error code: 0x%.8x\nDetails: %s\n", {outcome.Code, ErrorDetails(outcome.Text)});
  // Per-file error lists are fetched only when there are error groups. They are freed of carriage
  // returns and given a final newline so the output ends cleanly.
  if (outcome.ErrorGroups > 0) {
    const char* errors = BK_GetErrors("-- ERREURS DE LECTURE DE FICHIERS --", "-- ERREURS DE PARCOURS DE REPERTOIRES --",
                                      "- Erreur de type \"%s\" (code %d):");
    std::string lists = WithoutCarriageReturns(errors ? errors : "");
    if (!lists.empty() && lists.back() != '\n') lists += '\n';
    out += lists;
  }
  return out;
}

}  // namespace dvcli
