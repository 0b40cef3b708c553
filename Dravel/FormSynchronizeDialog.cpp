/*
 * Follows the items the user asked to publish or share. Each item gets a TSynchronizeFrame tab
 * showing the part of its drive's write queue that lies under the item's node. Request checks the
 * file manager's message and path and passes them to Follow, which adds or reuses a tab, shows the
 * dialog without modality and starts a one-second timer. Each TimerTick refreshes every page
 * through RefreshFrame. When a node's status is no longer 2, its page goes and either the item's
 * web page opens or a message says it is gone; the dialog hides when no page is left.
 */
#include "Dravel/FormSynchronizeDialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <sys/stat.h>

#include "Common/Constants.h"
#include "Common/Error.h"

namespace Dravel {

TSynchronizeFrame::TSynchronizeFrame(TItemPage Kind, const TDriveItem& Item, std::string FullPath, int64_t Total,
                                     const TLocalizer& Texts, QWidget* Parent)
    : TShutDownFrame(Item.Slot, Total, Texts, Parent), kind_(Kind), item_(Item), fullPath_(std::move(FullPath)) {
  auto* header = new QLabel(
      QString::fromStdString(Texts.Text(Kind == ipPublication ? "SynchronizePublication" : "SynchronizeSharing")),
      this);
  header->setObjectName("LabelHeader");
  header->setWordWrap(true);
  // Inserting at index 0 puts the header above the rows the base frame laid out.
  layout_->insertWidget(0, header);
}

TFormSynchronizeDialog::TFormSynchronizeDialog(TDialogServices Services, QWidget* Parent)
    : QDialog(Parent), s_(std::move(Services)) {
  setObjectName("FormSynchronizeDialog");
  setWindowTitle("Synchronisation en cours...");
  auto* layout = new QVBoxLayout(this);
  pages_ = new QTabWidget(this);
  pages_->setObjectName("PageControl");
  layout->addWidget(pages_);
  auto* buttons = new QHBoxLayout;
  help_ = new QPushButton("Aide", this);
  help_->setObjectName("ButtonHelp");
  help_->setVisible(bool(s_.OpenHelp));  // no manual, no button
  cancelItem_ = new QPushButton(this);
  cancelItem_->setObjectName("ButtonCancelItem");
  cancelAll_ = new QPushButton("Annuler tout", this);
  cancelAll_->setObjectName("ButtonCancelAll");
  buttons->addWidget(help_);
  buttons->addStretch();
  buttons->addWidget(cancelItem_);
  buttons->addWidget(cancelAll_);
  layout->addLayout(buttons);
  connect(cancelItem_, &QPushButton::clicked, this, [this] {
    // Cancelling an item only stops following it; the queue itself is left alone. The dialog hides
    // when the last page goes.
    if (QWidget* page = pages_->currentWidget()) RemovePage(page);
    if (pages_->count() == 0) hide();
  });
  connect(cancelAll_, &QPushButton::clicked, this, [this] {
    // The timer stops first, and then every page is removed.
    timer_.stop();
    hide();
    while (pages_->count() > 0) RemovePage(pages_->widget(0));
  });
  connect(help_, &QPushButton::clicked, this, [this] {
    if (s_.OpenHelp) s_.OpenHelp("subsection.3.4");
  });
  // Switching tabs re-captions the cancel-item button for the current page's kind.
  connect(pages_, &QTabWidget::currentChanged, this, &TFormSynchronizeDialog::UpdateButtons);
  timer_.setInterval(1000);
  connect(&timer_, &QTimer::timeout, this, &TFormSynchronizeDialog::TimerTick);
  resize(520, 280);
}

void TFormSynchronizeDialog::UpdateButtons() {
  auto* frame = qobject_cast<TSynchronizeFrame*>(pages_->currentWidget());
  cancelItem_->setEnabled(frame != nullptr);
  if (frame)
    cancelItem_->setText(QString::fromStdString(
        s_.Localizer->Text(frame->Kind() == ipPublication ? "CancelPublication" : "CancelSharing")));
}

void TFormSynchronizeDialog::RemovePage(QWidget* Page) {
  pages_->removeTab(pages_->indexOf(Page));
  // deleteLater deletes the frame once control is back in the event loop. A caller still holding
  // the frame, such as RefreshFrame or TimerTick's list, keeps a valid object for the rest of the
  // current call.
  Page->deleteLater();
}

bool TFormSynchronizeDialog::Request(uint32_t Message, const std::string& Path) {
  // Any other message, or a path that is not on a drive, is refused.
  if (Message != kPublishMessage && Message != kShareMessage) return false;
  TDriveItem item;
  if (!FindDriveItem(*s_.Drives, Path, item)) return false;
  // Sharing is offered for folders only.
  struct stat st {};
  // For sharing, the node's local file must exist and be a directory; a failed stat refuses the
  // request too.
  if (Message == kShareMessage &&
      !(::stat(DriveFilePath(item.Letter, item.NodePath).c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
    return false;
  Follow(Message == kPublishMessage ? ipPublication : ipSharing, item, Path);
  return true;
}

void TFormSynchronizeDialog::Follow(TItemPage Kind, const TDriveItem& Item, const std::string& FullPath) {
  TSynchronizeFrame* frame = nullptr;
  // A page is the same item only when kind, slot and full path all match, so publishing and
  // sharing one item give two pages.
  for (int i = 0; i < pages_->count() && !frame; ++i) {
    auto* f = qobject_cast<TSynchronizeFrame*>(pages_->widget(i));
    if (f && f->Kind() == Kind && f->Item().Slot == Item.Slot && f->FullPath() == FullPath) frame = f;
  }
  if (!frame) {
    // The frame's total is the node's queue volume at this moment. The tab shows the last segment
    // of the node path, so "docs/report" gives "report".
    frame = new TSynchronizeFrame(Kind, Item, FullPath, s_.Drives->GetNodeWriteQueueVolume(Item.Slot, Item.NodePath),
                                  *s_.Localizer);
    const size_t slash = Item.NodePath.find_last_of('/');
    pages_->addTab(frame, QString::fromStdString(slash == std::string::npos ? Item.NodePath
                                                                            : Item.NodePath.substr(slash + 1)));
  }
  // This first refresh can already remove the page; then the count is 0 and nothing is shown.
  RefreshFrame(frame);
  if (pages_->count() == 0) return;
  UpdateButtons();
  show();
  timer_.start();
  raise();
  activateWindow();
}

void TFormSynchronizeDialog::TimerTick() {
  // The timer stops for the whole tick, because a message box in RefreshFrame runs a nested event
  // loop and a running timer would start further ticks meanwhile.
  timer_.stop();
  // A box shown for one page runs the loop: a request that comes meanwhile may
  // add, refresh or drop pages, so each page is looked at only while it is there.
  std::vector<QPointer<TSynchronizeFrame>> frames;
  for (int i = 0; i < pages_->count(); ++i)
    if (auto* f = qobject_cast<TSynchronizeFrame*>(pages_->widget(i))) frames.push_back(f);
  for (const QPointer<TSynchronizeFrame>& f : frames)
    if (f && pages_->indexOf(f) >= 0) RefreshFrame(f);
  if (pages_->count() == 0) {
    hide();
    return;
  }
  UpdateButtons();
  timer_.start();
}

bool TFormSynchronizeDialog::RefreshFrame(TSynchronizeFrame* Frame) {
  IDriveLibrary& d = *s_.Drives;
  const TDriveItem& item = Frame->Item();
  d.Lock(item.Slot);
  // The status and the queue figures are read under the slot's lock so they match. Only status 2
  // keeps the page.
  const int32_t status = d.GetNodeStatus(item.Slot, item.NodePath);
  TQueueSample sample;
  if (status == 2) {
    sample.CurrentPath = d.GetWriteQueueCurrentPath(item.Slot);
    sample.Count = d.GetNodeWriteQueueCount(item.Slot, item.NodePath);
    sample.Volume = d.GetNodeWriteQueueVolume(item.Slot, item.NodePath);
    sample.Progress = d.GetWriteQueueCurrentProgress(item.Slot);
    sample.Speed = d.GetWriteQueueSpeed(item.Slot);
  }
  d.Unlock(item.Slot);
  if (status == 2) {
    Frame->Refresh(sample);
    return true;
  }
  // The page goes first: nothing can refresh it again while a box is open.
  const TItemPage kind = Frame->Kind();
  const std::string fullPath = Frame->FullPath();
  // These values are copied out of the frame before RemovePage, so nothing below depends on the
  // frame.
  const TDriveItem done = item;
  RemovePage(Frame);
  if (status == 1) {
    // The URL is built from the service base, the kind, the drive's credentials, the node path and
    // a new web session. Whether it opened is not checked.
    const std::string url = ItemPageUrl(Common::ServiceWebBase(), kind, d.GetUsername(done.Slot),
                                        d.GetPassword(done.Slot), done.NodePath, NewWebSession());
    s_.Opener->OpenUrl(url);  // a page that cannot be opened is let go
  } else {
    s_.Dialogs->MessageBox(nullptr, Common::FillText(s_.Localizer->Text("ItemDeletedErrorText"), fullPath), "Dravel",
                           bkInformation, bbOk);
  }
  return false;
}

}  // namespace Dravel
