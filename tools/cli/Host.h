// The backup host: builds the engine's parameter record from the command line,
// starts a task through the BK_ exports and waits for its end, pumping the
// message endpoint named in the record and showing progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Common/Configuration.h"
#include "tools/common/ToolAccount.h"

namespace dvcli {

struct TBackupOptions {
  std::string Station;
  std::vector<std::string> Folders, Files;  // what to back up, absolute paths
  std::vector<std::string> ExcludedFolders, ExcludedFiles;
  std::string Mask;          // name masks separated by semicolons
  int32_t Keep = 10;         // snapshots kept
  int32_t MaxAgeDays = 0;    // 0: no age rule
  std::string LogFolder;     // keep the task log there; empty: no log
  int32_t MaxDiskErrors = 3;
  int32_t DelayAfterDiskError = 2000;       // milliseconds
  int32_t MaxNetworkErrors = 3;
  int32_t DelayAfterNetworkError = 10000;  // milliseconds
};

// The engine's parameter record and the strings it points to; the engine
// copies them at each call, so they need to live only during the call.
class TEngineParameters {
 public:
  TEngineParameters(const dvtools::TToolAccount& Account, const TBackupOptions& Options);
  Common::TBackupEngineConfiguration Record(void* NotifyWindow) const;

 private:
  const dvtools::TToolAccount& account_;
  TBackupOptions options_;
  std::u16string selection_[4];
  std::u16string mask_;
  std::string logFolder_, settingsText_;
};

enum TProgressMode { pmNone, pmTerminal, pmLines };

struct TTaskOutcome {
  int32_t Code = 0;
  std::string Text;
  int32_t ErrorGroups = 0;  // BK_GetErrorCount
};

// Starts a task with Start and returns when it has ended. Interrupt, when set
// by a signal, makes the host call BK_Stop once.
TTaskOutcome RunTask(const TEngineParameters& Parameters,
                     const std::function<void(const Common::TBackupEngineConfiguration&)>& Start,
                     TProgressMode Mode, const std::atomic<bool>* Interrupt);

// The first line of an error text and the server's last reply in it
// ("Response: ...", "sizeResponse: ...", "Response15: ...") when there is one.
std::string ErrorDetails(const std::string& Text);

// The error code and text, then the error lists, as the user reads them.
std::string OutcomeText(const TTaskOutcome& Outcome);

}  // namespace dvcli
