/*
 * Shows the cache-conflict question modally and sends the user's decision back to the drive
 * library. Answer reads the file name and dates from the library's request and the drive letter
 * and user name from the slot, then calls Ask, which fills the label from the localized
 * "SyncConflictText" template and runs the dialog through the dialog services. The remembered
 * choice lives in remembered_ and the checkbox state in the widget, so skipping the question needs
 * the same dialog object to be reused for later conflicts.
 */
#include "Dravel/FormWriteSynchronizeDialog.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "Common/Format.h"
#include "Dravel/FormSupport.h"
#include "Dravel/UnitPublish.h"

namespace Dravel {
namespace {

// A TDateTime is already the local wall clock: read it without a zone shift.
QDateTime LocalDateTime(TDateTime Value) {
  // Rounds to the nearest second (+0.5, then truncation: 12.6 s gives 13.1, so 13) and tags the
  // result as UTC, so Qt applies no zone offset and the date and time read back are the stored
  // wall-clock values.
  return QDateTime::fromSecsSinceEpoch(qint64(Platform::DateTimeToUnix(Value) + 0.5), Qt::UTC);
}

std::string DateText(TDateTime Value) {
  return QLocale().toString(LocalDateTime(Value).date(), QLocale::ShortFormat).toStdString();
}

std::string TimeText(TDateTime Value) {
  return LocalDateTime(Value).time().toString(LongTimeFormat(QLocale())).toStdString();
}

}  // namespace

TFormWriteSynchronizeDialog::TFormWriteSynchronizeDialog(TDialogServices Services, QWidget* Parent)
    : QDialog(Parent), s_(std::move(Services)) {
  setObjectName("FormWriteSynchronizeDialog");
  setWindowTitle("Conflit de synchronisation du cache");
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(32, 32));
  icon->setAlignment(Qt::AlignTop);
  row->addWidget(icon);
  text_ = new QLabel(this);
  text_->setObjectName("LabelText");
  text_->setWordWrap(true);
  text_->setMinimumWidth(440);
  row->addWidget(text_, 1);
  layout->addLayout(row);
  remember_ = new QCheckBox(QString::fromUtf8("Toujours appliquer cette décision pour le reste de la session"), this);
  remember_->setObjectName("CheckBoxRemember");
  layout->addWidget(remember_);
  auto* buttons = new QHBoxLayout;
  auto* newer = new QPushButton(QString::fromUtf8("Conserver la version plus récente"), this);
  newer->setObjectName("ButtonNewer");
  newer->setDefault(true);
  auto* older = new QPushButton("Revenir à la version plus ancienne", this);
  older->setObjectName("ButtonOlder");
  buttons->addStretch();
  buttons->addWidget(newer);
  buttons->addWidget(older);
  layout->addLayout(buttons);
  connect(newer, &QPushButton::clicked, this, [this] { done(QDialogButtonBox::Yes); });
  connect(older, &QPushButton::clicked, this, [this] { done(QDialogButtonBox::No); });
}

std::string TFormWriteSynchronizeDialog::QuestionText(const std::string& File, const std::string& User,
                                                      TDateTime ServerDate, TDateTime LocalDate) const {
  // The template's placeholders take these values by position: file, user, local date, local time,
  // server date, server time.
  return Common::Format(s_.Localizer->Text("SyncConflictText"), {File, User, DateText(LocalDate), TimeText(LocalDate),
                                                                  DateText(ServerDate), TimeText(ServerDate)});
}

bool TFormWriteSynchronizeDialog::Ask(const std::string& File, const std::string& User, TDateTime ServerDate,
                                      TDateTime LocalDate) {
  // The stored answer is reused only while the box is still checked; unchecking it later brings
  // the question back, and the next choice overwrites remembered_.
  if (!(remember_->isChecked() && remembered_ != 0)) {
    QString text = QString::fromStdString(QuestionText(File, User, ServerDate, LocalDate));
    // Localized texts may contain "\r\n"; the label gets plain "\n" breaks instead.
    text_->setText(text.replace("\r\n", "\n"));
    // Only an explicit choice answers; the box counts only with a choice.
    for (;;) {
      bool closed = false;
      // finished fires when the dialog is ended through done, so closed tells a user's close apart
      // from a run that returned without finishing. The lambda holds a reference to a local, so
      // the connection is removed right after each run.
      const auto watch = connect(this, &QDialog::finished, this, [&closed] { closed = true; });
      const int result = s_.Dialogs->ShowModal(this);
      disconnect(watch);
      // Only the two buttons produce Yes or No; any other result, such as closing with Escape,
      // shows the question again.
      if (result == QDialogButtonBox::Yes || result == QDialogButtonBox::No) {
        remembered_ = result;
        break;
      }
      // Not closed by the user: the program is leaving and its loop ends every
      // dialog at once. Nobody can choose; this computer's change, which exists
      // nowhere else, is kept, and nothing is remembered.
      if (!closed) return false;
    }
  }
  // Yes is "keep the newer version", so true means the other change wins.
  return remembered_ == QDialogButtonBox::Yes;
}

void TFormWriteSynchronizeDialog::Answer(void* Request, int32_t Slot) {
  IDriveLibrary& drives = *s_.Drives;
  // The drive letter comes back as an int32_t and is narrowed to char to build the path on the
  // mounted drive.
  const std::string file = DriveFilePath(char(drives.GetDriveLetter(Slot)), drives.GetSyncWriteFileName(Request));
  // The request's second date is the server's change and the first is this computer's.
  const bool newest = Ask(file, drives.GetUsername(Slot), drives.GetSyncWriteDate2(Request),
                          drives.GetSyncWriteDate1(Request));
  // 0: the local change is given up; 1: the local file overwrites the server's.
  drives.SetSyncWriteStatus(Request, newest ? 0 : 1);
}

}  // namespace Dravel
