/*
 * Lists the account caches found in a cache folder and lets the user tick which ones to empty. A
 * ticked cache is emptied through the drive library when its drive still holds it; otherwise its
 * folder is deleted after one confirmation. Run drives the whole sequence. Fill draws one row per
 * entry, in the same order as entries_, and Run maps rows back to entries by that index.
 */
#include "Dravel/FormCacheCleanerDialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <filesystem>

#include "Common/Format.h"
#include "Dravel/FormSupport.h"

namespace fs = std::filesystem;

namespace Dravel {

TFormCacheCleanerDialog::TFormCacheCleanerDialog(TLocalizer& Localizer, QWidget* Parent)
    : QDialog(Parent), localizer_(Localizer) {
  setObjectName("FormCacheCleanerDialog");
  setWindowTitle(QString::fromUtf8("Nettoyage du cache..."));
  auto* heading = Named(new QLabel(QString::fromUtf8("Cocher les comptes dont le cache doit être vidé :"), this),
                        "LabelHeading");
  list_ = Named(new QTreeWidget(this), "ListViewCaches");
  list_->setColumnCount(3);
  list_->setHeaderLabels({QString::fromUtf8("Nom du compte"), QString::fromUtf8("Taille du cache"),
                          QString::fromUtf8("État")});
  list_->setRootIsDecorated(false);
  list_->header()->setStretchLastSection(false);
  list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  auto* ok = Named(new QPushButton("OK", this), "ButtonOK");
  auto* cancel = Named(new QPushButton("Annuler", this), "ButtonCancel");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(heading);
  layout->addWidget(list_);
  layout->addLayout(buttons);
  resize(460, 260);
}

// Row i stands for entries_[i] because the tree is never sorted. Accounts with a drive slot read
// as Active and start checked.
void TFormCacheCleanerDialog::Fill() {
  list_->clear();
  for (const TCacheEntry& e : entries_) {
    auto* item = new QTreeWidgetItem(list_);
    item->setText(0, QString::fromStdString(e.Username));
    item->setText(1, QString::fromStdString(Common::SizeText(e.Size)));
    item->setText(2, Q(localizer_.Text(e.Slot >= 0 ? "Active" : "Inactive")));
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // An inactive account's cache may hold uploads still waiting: never checked unasked.
    item->setCheckState(0, e.Slot >= 0 ? Qt::Checked : Qt::Unchecked);
  }
  for (int c = 1; c < 3; ++c) list_->resizeColumnToContents(c);
}

bool TFormCacheCleanerDialog::Run(const std::string& CacheFolder) {
  entries_ = CacheEntries(CacheFolder, Drives);
  if (entries_.empty()) return false;
  Fill();
  // The modal run goes through the Dialogs service when one is set, else through plain exec.
  const int result = Dialogs ? Dialogs->ShowModal(this) : exec();
  if (result != QDialog::Accepted) return false;
  std::vector<std::string> folders;
  // Stops at the shorter of the row list and the entry list.
  for (int i = 0; i < list_->topLevelItemCount() && i < int(entries_.size()); ++i) {
    if (list_->topLevelItem(i)->checkState(0) != Qt::Checked) continue;
    const TCacheEntry& e = entries_[size_t(i)];
    // The drive may have ended since the list was made: ask again who holds the cache.
    if (e.Slot >= 0 && Drives && Drives->GetMountState(e.Slot) != 0 && Drives->GetUsername(e.Slot) == e.Username)
      Drives->ClearCache(e.Slot);
    else
      folders.push_back(e.Folder);
  }
  // Nothing is left to delete from disk, and the dialog still counts as accepted.
  if (folders.empty()) return true;
  // Without a Dialogs service, or on any answer but Yes, no folder is deleted, yet true is still
  // returned.
  if (!Dialogs || Dialogs->MessageBox(this, localizer_.Text("DeleteCacheConfirmationText"),
                                      localizer_.Text("DeleteCacheConfirmationTitle"), bkWarning, bbYesNo) != brYes)
    return true;
  std::string failures;
  for (const std::string& folder : folders) {
    std::error_code error;
    // The error_code form of remove_all does not throw. Each failure adds "folder: message" on its
    // own line, and all failures are shown in one box at the end.
    fs::remove_all(folder, error);
    if (error) failures += folder + ": " + error.message() + "\r\n";
  }
  if (!failures.empty()) Dialogs->MessageBox(this, failures, localizer_.Text("Error"), bkError, bbOk);
  return true;
}

}  // namespace Dravel
