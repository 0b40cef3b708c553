/*
 * Watches the drives' write queues before they are unmounted. Show runs TimerTick once; it adds a
 * TShutDownFrame tab for each slot with pending uploads and drops tabs whose slot is done. If tabs
 * remain and confirmation is wanted, the dialog runs modally while a one-second timer repeats the
 * tick and ends the dialog by itself once nothing is pending. Afterwards the pages are deleted,
 * the drives are unmounted and the mode's action runs (exit, log-off, shutdown or reboot).
 * QueryEndSession refuses a session end while files are queued and posts a Show for it.
 */
#include "Dravel/FormShutDownDialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cmath>

#include "Common/Error.h"
#include "Common/Format.h"
#include "Dravel/UnitLocalizeForms.h"

namespace Dravel {

TQueueSample SampleQueue(IDriveLibrary& Drives, int32_t Slot) {
  TQueueSample s;
  // All five figures are read under one lock of the slot, so they come from the same moment of the
  // queue.
  Drives.Lock(Slot);
  s.CurrentPath = Drives.GetWriteQueueCurrentPath(Slot);
  s.Count = Drives.GetWriteQueueCount(Slot);
  s.Volume = Drives.GetWriteQueueVolume(Slot);
  s.Progress = Drives.GetWriteQueueCurrentProgress(Slot);
  s.Speed = Drives.GetWriteQueueSpeed(Slot);
  Drives.Unlock(Slot);
  return s;
}

// ---- the frame ----

TShutDownFrame::TShutDownFrame(int32_t Slot, int64_t Total, const TLocalizer& Texts, QWidget* Parent)
    : QWidget(Parent), texts_(Texts), slot_(Slot), total_(std::max<int64_t>(Total, 1)) {
  // The initializer raises total_ to at least 1, so Refresh's percentage never divides by zero; an
  // empty queue passed as 0 counts as 1.
  setObjectName("ShutDownFrame");
  layout_ = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  // Each row gets a named caption label and a value label. The value's minimum width also serves
  // as the eliding room before the frame has been laid out.
  auto add = [&](const char* captionName, const char* caption, const char* valueName) {
    auto* c = new QLabel(QString::fromUtf8(caption), this);
    c->setObjectName(captionName);
    auto* v = new QLabel(this);
    v->setObjectName(valueName);
    v->setMinimumWidth(300);
    form->addRow(c, v);
    return v;
  };
  file_ = add("LabelCurrentFileCaption", "Fichier en cours :", "LabelCurrentFile");
  left_ = add("LabelFilesLeftCaption", "Fichiers restants :", "LabelFilesLeft");
  progress_ = add("LabelProgressCaption", "Progression :", "LabelProgress");
  speed_ = add("LabelSpeedCaption", "Vitesse :", "LabelSpeed");
  time_ = add("LabelTimeLeftCaption", "Temps restant :", "LabelTimeLeft");
  layout_->addLayout(form);
  bar_ = new QProgressBar(this);
  bar_->setObjectName("ProgressBar");
  bar_->setRange(0, 100);
  layout_->addWidget(bar_);
  layout_->addStretch();
  // Frames are made while the program runs: they take the current language
  // themselves, from their own sections.
  if (Texts.Applied() >= 0) ApplyLanguageToOwner(this, Texts.LanguageFile());
}

void TShutDownFrame::Refresh(const TQueueSample& Sample) {
  std::string path = Sample.CurrentPath;
  currentPath_ = path;
  // Before the first layout the label can be narrow, so 300 is the floor for eliding. A longer
  // path is cut in the middle, and the tooltip keeps it whole.
  const int room = std::max(file_->width(), file_->minimumWidth());
  file_->setText(fontMetrics().elidedText(QString::fromStdString(path), Qt::ElideMiddle, room));
  file_->setToolTip(QString::fromStdString(path));
  left_->setText(QString::number(Sample.Count));
  // A queue that grew raises the total: the bar never passes 100 %.
  if (Sample.Volume > total_) total_ = Sample.Volume;
  // done counts what left the queue since the frame was made, plus the current file's sent part.
  // Example: total_ 1000, Volume 600, Progress 100 give done = 1000 - (600 - 100) = 500, shown as
  // 500 of 1000.
  const int64_t done = total_ - (Sample.Volume - Sample.Progress);
  progress_->setText(QString::fromStdString(Common::SizeText(done) + " / " + Common::SizeText(total_)));
  // This is an exponential average, 80 % old and 20 % new: smoothed 1000 with a sample of 2000
  // gives 1200. A sample of 0 leaves the average as it is, and the first non-zero sample is taken
  // as it comes.
  if (Sample.Speed != 0) smoothed_ = smoothed_ == 0 ? Sample.Speed : 0.8 * smoothed_ + 0.2 * Sample.Speed;
  if (smoothed_ != 0) {
    speed_->setText(QString::fromStdString(
        Common::FillText(texts_.Text("PerSecond"), Common::SizeText(int64_t(std::llround(smoothed_))))));
    // The +1 keeps the division finite. Example: 500 bytes left at 100 per second gives 500 / 101,
    // which rounds to 5 seconds.
    const double left = double(Sample.Volume - Sample.Progress) / (smoothed_ + 1);
    time_->setText(QString::fromStdString(Common::DurationText(int64_t(std::llround(std::max(left, 0.0))))));
  } else {
    speed_->clear();
    time_->clear();
  }
  // This is the same ratio as done over total_, so 500 of 1000 gives 50. The clamp keeps the value
  // within the bar's 0..100 range.
  const double percent = 100.0 * double(total_ + Sample.Progress - Sample.Volume) / double(total_);
  bar_->setValue(int(std::lround(std::clamp(percent, 0.0, 100.0))));
}

int TShutDownFrame::Percent() const { return bar_->value(); }
QString TShutDownFrame::ProgressText() const { return progress_->text(); }
QString TShutDownFrame::SpeedText() const { return speed_->text(); }
QString TShutDownFrame::TimeLeftText() const { return time_->text(); }
QString TShutDownFrame::FilesLeftText() const { return left_->text(); }

// ---- the dialog ----

TFormShutDownDialog::TFormShutDownDialog(TDialogServices Services, TShutDownActions Actions, QWidget* Parent)
    : QDialog(Parent), s_(std::move(Services)), a_(std::move(Actions)) {
  setObjectName("FormShutDownDialog");
  setWindowTitle("Transferts en cours...");
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  pages_ = new QTabWidget(this);
  pages_->setObjectName("PageControl");
  layout->addWidget(pages_);
  auto* buttons = new QHBoxLayout;
  cancel_ = new QPushButton("Annuler", this);
  cancel_->setObjectName("ButtonCancel");
  cancel_->setToolTip(QString::fromUtf8("Annuler et rester connecté."));
  // now_ has no fixed caption; SetUpButtons sets it from the mode each time Show runs.
  now_ = new QPushButton(this);
  now_->setObjectName("ButtonNow");
  now_->setToolTip(QString::fromUtf8("Les transferts reprendront à la prochaine connection sur ce compte."));
  help_ = new QPushButton("Aide", this);
  help_->setObjectName("ButtonHelp");
  help_->setVisible(bool(s_.OpenHelp));  // no manual, no button
  close_ = new QPushButton("Fermer", this);
  close_->setObjectName("ButtonClose");
  buttons->addWidget(help_);
  buttons->addStretch();
  for (QPushButton* b : {now_, cancel_, close_}) buttons->addWidget(b);
  layout->addLayout(buttons);
  // The result code steers Show: Cancel rejects, the act-now button returns kGoAheadResult, and
  // Close, shown only in the state mode, accepts.
  connect(cancel_, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  connect(now_, &QPushButton::clicked, this, [this] { done(kGoAheadResult); });
  connect(close_, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
  connect(help_, &QPushButton::clicked, this, [this] {
    if (s_.OpenHelp) s_.OpenHelp("subsection.3.5");
  });
  // The timer runs only while Show holds the dialog modal, and each timeout samples the queues
  // again.
  timer_.setInterval(1000);
  connect(&timer_, &QTimer::timeout, this, &TFormShutDownDialog::TimerTick);
  resize(520, 260);
}

// Only drives in mount state 2 that are offline are listed. Pending skips them, so they never get
// a page; they are named here with their file count and queue size instead.
std::string TFormShutDownDialog::OfflineUploads() {
  IDriveLibrary& d = *s_.Drives;
  std::string list;
  for (int32_t slot = 0; slot < kDriveSlots; ++slot) {
    // When slot_ is -1 every slot is listed; otherwise only the chosen one is.
    if (slot_ >= 0 && slot != slot_) continue;
    if (d.GetMountState(slot) != 2 || !d.GetOffline(slot)) continue;
    d.Lock(slot);
    const int32_t count = d.GetWriteQueueCount(slot);
    const int64_t volume = d.GetWriteQueueVolume(slot);
    d.Unlock(slot);
    if (count <= 0) continue;
    if (!list.empty()) list += ", ";
    list += Common::Format(s_.Localizer->Text("OfflineUploadsItem"),
                           {d.GetUsername(slot) + "@Selvo", count, Common::SizeText(volume)});
  }
  return list;
}

bool TFormShutDownDialog::Pending(int32_t Slot) {
  IDriveLibrary& d = *s_.Drives;
  // A slot is waited for only while its queue is non-empty, its mount state is 2 and it is online.
  return d.GetWriteQueueCount(Slot) > 0 && d.GetMountState(Slot) == 2 && d.GetOffline(Slot) == 0;
}

TShutDownFrame* TFormShutDownDialog::FrameOf(int32_t Slot) {
  // The tabs are scanned one by one, and qobject_cast skips any page that is not a frame. The
  // result is nullptr when the slot has no page.
  for (int i = 0; i < pages_->count(); ++i)
    if (auto* f = qobject_cast<TShutDownFrame*>(pages_->widget(i)); f && f->Slot() == Slot) return f;
  return nullptr;
}

void TFormShutDownDialog::TimerTick() {
  bool anyPending = false;
  // When slot_ is -1 the loop runs from the last slot down to 0. With a chosen slot it runs once,
  // because slot == slot_ fails after the decrement. New tabs therefore come in descending slot
  // order.
  for (int32_t slot = slot_ < 0 ? kDriveSlots - 1 : slot_; slot_ < 0 ? slot >= 0 : slot == slot_; --slot) {
    TShutDownFrame* frame = FrameOf(slot);
    const bool pending = Pending(slot);
    if (pending && !frame) {
      // A frame's reference total is the queue volume at the moment its page appears; Refresh
      // raises it if the queue grows.
      frame = new TShutDownFrame(slot, s_.Drives->GetWriteQueueVolume(slot), *s_.Localizer);
      pages_->addTab(frame, QString::fromStdString(s_.Drives->GetUsername(slot) + "@Selvo"));
    } else if (!pending && frame) {
      // A finished slot's tab is removed and its frame deleted at once. frame is nulled so the
      // frame is not refreshed below.
      pages_->removeTab(pages_->indexOf(frame));
      delete frame;
      frame = nullptr;
    }
    if (frame) frame->Refresh(SampleQueue(*s_.Drives, slot));
    anyPending = anyPending || pending;
  }
  // Nothing left to wait for: go ahead as if asked.
  if (!anyPending && isVisible()) done(kGoAheadResult);
}

// Pages are taken from the front and deleted, so a later Show starts with fresh frames and fresh
// totals.
void TFormShutDownDialog::RemovePages() {
  while (pages_->count() > 0) {
    QWidget* page = pages_->widget(0);
    pages_->removeTab(0);
    delete page;
  }
}

void TFormShutDownDialog::SetUpButtons() {
  // mode_ indexes keys, so it must stay within 0..5, as Show's clamp ensures. In the state mode
  // only Close shows and no caption is looked up.
  static const char* const keys[] = {"", "DisconnectDriveNow", "ExitNow", "CloseWindowsSessionNow",
                                     "ShutDownComputerNow", "RebootNow"};
  const bool showOnly = mode_ == smShowState;
  now_->setVisible(!showOnly);
  cancel_->setVisible(!showOnly);
  close_->setVisible(showOnly);
  if (!showOnly) now_->setText(QString::fromStdString(s_.Localizer->Text(keys[mode_])));
  (showOnly ? close_ : cancel_)->setDefault(true);
}

bool TFormShutDownDialog::Show(int Mode, int32_t Slot) {
  // Already open (an end of session came meanwhile): asked again once it has closed.
  if (isVisible()) {
    QTimer::singleShot(100, this, [this, Mode, Slot] { Show(Mode, Slot); });
    return false;
  }
  // An out-of-range mode is clamped, so 7 becomes 5. A slot outside 0..kDriveSlots-1 becomes -1,
  // meaning all drives.
  mode_ = std::clamp(Mode, 0, 5);
  slot_ = Slot < 0 || Slot >= kDriveSlots ? -1 : Slot;
  // One tick before showing builds the pages, so no pages means nothing is pending. The tick
  // cannot end the dialog here because the dialog is not yet visible.
  TimerTick();
  // The offline list is taken now, before the drives are unmounted below.
  const std::string offline = OfflineUploads();
  // In the state mode with nothing to show, a box reports either the no-synchronization text or
  // the offline list.
  if (mode_ == smShowState && pages_->count() == 0)
    s_.Dialogs->MessageBox(nullptr,
                           offline.empty() ? s_.Localizer->Text("NoSynchronizationText")
                                           : Common::FillText(s_.Localizer->Text("OfflineUploadsText"), offline),
                           s_.Localizer->Text("NoSynchronizationTitle"), bkInformation, bbOk);
  bool goAhead = true;
  // The state window shows whatever the confirmation setting says.
  const bool ask = mode_ == smShowState || !a_.AskForExitConfirmation || a_.AskForExitConfirmation();
  // Once a log-off or shutdown has started, sessionEnding_ skips the dialog. When there are no
  // pages, or the user is not to be asked, goAhead stays true.
  if (!sessionEnding_ && pages_->count() > 0 && ask) {
    SetUpButtons();
    timer_.start();
    const int result = s_.Dialogs->ShowModal(this);
    timer_.stop();
    // Only the act-now button and the self-ending tick give kGoAheadResult. Cancel, Close and
    // closing the window all leave goAhead false.
    goAhead = result == kGoAheadResult;
  }
  RemovePages();
  // The state mode never unmounts anything or ends anything; it only reports whether the dialog
  // went ahead.
  if (!goAhead || mode_ == smShowState) return goAhead;
  // An offline drive cannot send its changes now: the user hears what stays
  // on this computer, and that it is sent at the next start.
  if (!sessionEnding_ && ask && !offline.empty())
    s_.Dialogs->MessageBox(nullptr, Common::FillText(s_.Localizer->Text("OfflineUploadsKeptText"), offline),
                           s_.Localizer->Text("NoSynchronizationTitle"), bkInformation, bbOk);
  // An open write-error question is answered before any drive goes.
  if (a_.CloseWriteErrorDialog) a_.CloseWriteErrorDialog();
  // With slot_ at -1 every drive is unmounted; otherwise only the chosen one is.
  if (slot_ < 0) s_.Drives->UnmountAll();
  else s_.Drives->Unmount(slot_);
  switch (mode_) {
    case smExit:
      if (a_.Backup) a_.Backup->Stop();
      if (a_.Terminate) a_.Terminate();
      break;
    case smLogOff:
      // sessionEnding_ is set before the session manager is called. A QueryEndSession that follows
      // then agrees at once, and a repeated Show skips the dialog.
      sessionEnding_ = true;
      if (a_.Session) a_.Session->Logout();
      break;
    case smShutDown:
    case smReboot:
      sessionEnding_ = true;
      if (a_.Session) mode_ == smShutDown ? a_.Session->Shutdown() : a_.Session->Reboot();
      break;
    default:
      break;
  }
  return true;
}

bool TFormShutDownDialog::QueryEndSession(bool LogOff, bool Critical) {
  // The session end is agreed to at once when one is already under way, when it is critical, or
  // when confirmation is turned off.
  if (sessionEnding_ || Critical || (a_.AskForExitConfirmation && !a_.AskForExitConfirmation())) return true;
  int64_t queued = 0;
  // Queued files are counted over every slot, whatever its mount state.
  for (int32_t slot = 0; slot < kDriveSlots; ++slot) queued += s_.Drives->GetWriteQueueCount(slot);
  if (queued == 0) return true;
  // An open dialog is rejected first, so its own Show returns false without acting.
  if (isVisible()) done(QDialog::Rejected);
  const int mode = LogOff ? smLogOff : smShutDown;
  // Show is posted rather than called, so the refusal returns to the session first. The mode is
  // smLogOff for a log-off and smShutDown otherwise, over all drives.
  QTimer::singleShot(0, this, [this, mode] { Show(mode, -1); });
  return false;
}

}  // namespace Dravel
