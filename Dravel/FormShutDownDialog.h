// TFormShutDownDialog ("Transferts en cours..."): before drives are unmounted,
// the program left or the session ended while uploads are queued, one page per
// drive that still uploads shows its queue's live progress; the user waits
// (the dialog goes ahead by itself once nothing is pending), acts now or
// cancels. In mode 0 it only shows the synchronisation state.
#pragma once

#include <QDialog>
#include <QTimer>
#include <functional>

#include "Dravel/UnitDialogServices.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QVBoxLayout;

namespace Dravel {

// One moment of a write queue (a drive's, or the part of it before a node).
struct TQueueSample {
  std::string CurrentPath;  // server path, "/" separators
  int32_t Count = 0;
  int64_t Volume = 0;
  int64_t Progress = 0;
  int32_t Speed = 0;
};

// The progress of a write queue against a reference total that never shrinks,
// so the bar never goes back above what is left nor beyond 100 %.
class TShutDownFrame : public QWidget {
  Q_OBJECT
 public:
  TShutDownFrame(int32_t Slot, int64_t Total, const TLocalizer& Texts, QWidget* Parent = nullptr);
  void Refresh(const TQueueSample& Sample);

  int32_t Slot() const { return slot_; }
  int64_t Total() const { return total_; }
  double SmoothedSpeed() const { return smoothed_; }
  int Percent() const;
  QString ProgressText() const;
  QString SpeedText() const;
  QString TimeLeftText() const;
  QString FilesLeftText() const;

 protected:
  // Subclasses put their heading first.
  QVBoxLayout* layout_;

 private:
  const TLocalizer& texts_;
  int32_t slot_;
  int64_t total_;
  double smoothed_ = 0;
  std::string currentPath_;
  QLabel *file_, *left_, *progress_, *speed_, *time_;
  QProgressBar* bar_;
};

struct TShutDownActions {
  // The AskForExitConfirmation setting.
  std::function<bool()> AskForExitConfirmation;
  // Answers an open write-error question with a retry.
  std::function<void()> CloseWriteErrorDialog;
  IBackupLibrary* Backup = nullptr;
  ISessionManager* Session = nullptr;
  // Ends the program (the usual exit path unmounts again and stops the backup).
  std::function<void()> Terminate;
};

class TFormShutDownDialog : public QDialog {
  Q_OBJECT
 public:
  // The act-now button's result: go ahead.
  static constexpr int kGoAheadResult = 3;

  TFormShutDownDialog(TDialogServices Services, TShutDownActions Actions, QWidget* Parent = nullptr);

  // Shows the dialog for Mode and Slot (-1: all drives) when uploads are
  // pending, then does what the mode says unless the user cancelled. True
  // when it went ahead.
  bool Show(int Mode, int32_t Slot);

  // The session asks whether it may end (LogOff: a log-off rather than a
  // shutdown; Critical: it ends whatever the answer). False refuses it: the
  // dialog then opens by itself (mode 3 for a log-off, 4 for a shutdown) for
  // the pending uploads, and ends the session once they are done or skipped.
  bool QueryEndSession(bool LogOff, bool Critical);

  bool SessionEnding() const { return sessionEnding_; }
  QTabWidget& Pages() { return *pages_; }
  TShutDownFrame* FrameOf(int32_t Slot);
  QTimer& Timer() { return timer_; }

 private:
  bool Pending(int32_t Slot);
  // The offline drives of the dialog's slots that still hold uploads, as
  // "alice@Selvo (3 fichier(s), 1,20 Mo)", joined by ", "; empty when none.
  std::string OfflineUploads();
  void TimerTick();
  void RemovePages();
  void SetUpButtons();

  TDialogServices s_;
  TShutDownActions a_;
  int mode_ = 0;
  int32_t slot_ = -1;
  bool sessionEnding_ = false;
  QTimer timer_;
  QTabWidget* pages_;
  QPushButton *cancel_, *now_, *help_, *close_;
};

// Reads the queue of Slot between Lock and Unlock.
TQueueSample SampleQueue(IDriveLibrary& Drives, int32_t Slot);

}  // namespace Dravel
