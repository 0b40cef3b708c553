// "Nettoyage du cache...": the account caches in the cache folder, with their
// size and whether their drive is active. OK empties the checked ones: an
// active drive's through the drive library, an inactive account's folder
// removed from the disk after a confirmation (its pending uploads are lost).
#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "Dravel/Seams.h"
#include "Dravel/UnitDriveCache.h"
#include "Dravel/UnitLocalize.h"

class QTreeWidget;

namespace Dravel {

class TFormCacheCleanerDialog : public QDialog {
  Q_OBJECT
 public:
  TFormCacheCleanerDialog(TLocalizer& Localizer, QWidget* Parent = nullptr);

  IDialogs* Dialogs = nullptr;  // the dialog itself and the confirmation
  IDriveLibrary* Drives = nullptr;

  // Lists the caches of CacheFolder and, when there is one, shows the dialog
  // and empties what was checked. False when there was nothing to list or the
  // dialog was cancelled. Failures to remove a folder are shown in one box.
  bool Run(const std::string& CacheFolder);
  QTreeWidget* List() const { return list_; }
  const std::vector<TCacheEntry>& Entries() const { return entries_; }

 private:
  void Fill();
  TLocalizer& localizer_;
  QTreeWidget* list_;
  std::vector<TCacheEntry> entries_;
};

}  // namespace Dravel
