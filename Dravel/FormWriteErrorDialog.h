// TFormWriteErrorDialog: a queued server operation of a drive failed twice and
// the drive's writer waits. The user retries, abandons the change (keeping a
// copy of a file that could not be sent, if wanted) or disconnects the drive.
// The answer goes back to the drive library once, whatever happens here.
#pragma once

#include <QDialog>

#include "Dravel/UnitDialogServices.h"

class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace Dravel {

// The statuses of the drive library's write-error answer.
enum TWriteErrorStatus { wsDisconnect = 0, wsAbandon = 1, wsRetry = 2 };

class TFormWriteErrorDialog : public QDialog {
  Q_OBJECT
 public:
  // The dialog's results (QDialog::done) for its answers; any other result
  // (the window closed) disconnects the drive.
  static constexpr int kRetryResult = 1002;
  static constexpr int kAbandonResult = 1001;

  explicit TFormWriteErrorDialog(TDialogServices Services, QWidget* Parent = nullptr);

  // Shows the question of Request (a write request posted by the drive
  // library) modally and answers it through the library. Returns the status given.
  int32_t Answer(void* Request);
  // The drive came back online, or every drive is being unmounted: an open
  // question is answered with a retry.
  void CloseWithRetry();

  void SetDetailsShown(bool Shown);
  bool DetailsShown() const;
  // Whether the failure shown is a full account (the question then says so
  // rather than blaming the connection).
  bool AccountFull() const { return accountFull_; }

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  int32_t Ask(void* Request);
  void Prepare(void* Request);
  void Abandon();
  // Copies the content that could not be sent to a place the user picks;
  // false when nothing was copied (no place chosen, or the copy failed).
  bool PreserveData();

  TDialogServices s_;
  int32_t type_ = 0;
  std::string path_, localFile_;
  QLabel* heading_;
  QGroupBox* details_;
  QPlainTextEdit* errorText_;
  QPushButton* toggle_;
  QLabel* question_;
  bool accountFull_ = false;
  // Keeps the window inside the screen's free area (it may be 640 pixels high).
  void FitScreen();
};

// Whether a write error is the account's quota: the transfer library's code
// for it, or a server reply that says so.
bool IsAccountFullError(int32_t Code, const std::string& Text);

// The name a path's last element has on this computer ("/a/b.txt" -> "b.txt").
std::string PreservedFileName(const std::string& ServerPath);

}  // namespace Dravel
