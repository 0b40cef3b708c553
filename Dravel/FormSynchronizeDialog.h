// TFormSynchronizeDialog ("Synchronisation en cours..."): an item the user
// chose to publish or share in the file manager is followed, one page per
// item, until it and its content have reached the server; then its page on
// the service opens in the browser. Not modal.
#pragma once

#include <QDialog>
#include <QTimer>

#include "Dravel/FormShutDownDialog.h"
#include "Dravel/UnitPublish.h"
#include "Dravel/UnitWeb.h"

namespace Dravel {

class TSynchronizeFrame : public TShutDownFrame {
  Q_OBJECT
 public:
  TSynchronizeFrame(TItemPage Kind, const TDriveItem& Item, std::string FullPath, int64_t Total,
                    const TLocalizer& Texts, QWidget* Parent = nullptr);
  TItemPage Kind() const { return kind_; }
  const TDriveItem& Item() const { return item_; }
  const std::string& FullPath() const { return fullPath_; }

 private:
  TItemPage kind_;
  TDriveItem item_;
  std::string fullPath_;
};

class TFormSynchronizeDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TFormSynchronizeDialog(TDialogServices Services, QWidget* Parent = nullptr);

  // Follows the item (or refreshes its page when it is followed already).
  void Follow(TItemPage Kind, const TDriveItem& Item, const std::string& FullPath);
  // A publish (0x709) or share (0x70A) request of the file manager for Path:
  // refused (false) unless Path is an item of an active drive.
  bool Request(uint32_t Message, const std::string& Path);

  QTabWidget& Pages() { return *pages_; }
  QTimer& Timer() { return timer_; }
  void TimerTick();

 private:
  // False when the page went (the item is on the server, or gone).
  bool RefreshFrame(TSynchronizeFrame* Frame);
  void RemovePage(QWidget* Page);
  void UpdateButtons();

  TDialogServices s_;
  QTimer timer_;
  QTabWidget* pages_;
  QPushButton *cancelItem_, *cancelAll_, *help_;
};

}  // namespace Dravel
