/*
 * Asks the user what to do about a failed write of a drive. Answer passes the library's request to
 * Prepare, which fills the title, heading, error details and question. The modal result becomes
 * the status written back with SetWriteRequestStatus: Retry, Abandon and Disconnect map to
 * wsRetry, wsAbandon and wsDisconnect. Abandoning a type 1 request first offers to keep a copy of
 * the local file, made by CopyWhole. The details box folds in and out, and FitScreen keeps the
 * window within the screen after each change.
 */
#include "Dravel/FormWriteErrorDialog.h"

#include <QGroupBox>
#include <QGuiApplication>
#include <QScreen>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "Common/Error.h"
#include "Platform/Fd.h"
#include "Platform/Text.h"

namespace Dravel {

std::string PreservedFileName(const std::string& ServerPath) {
  const size_t slash = ServerPath.find_last_of("/\\");
  return slash == std::string::npos ? ServerPath : ServerPath.substr(slash + 1);
}

bool IsAccountFullError(int32_t Code, const std::string& Text) {
  // Besides the quota error code, the text is matched in lower case against a few phrases, so
  // "Disk Full" matches; "552 " is matched together with its trailing space.
  if (Code == Common::errQuotaExceeded.Code) return true;
  std::string lower;
  for (char c : Text) lower += char(std::tolower(static_cast<unsigned char>(c)));
  for (const char* sign : {"quota", "disk full", "no space", "552 ", "insufficient storage"})
    if (lower.find(sign) != std::string::npos) return true;
  return false;
}

namespace {

constexpr int kDetailsHeight = 110;

// Copies From to To through a temporary name beside To, so that a failed copy
// never leaves a shortened file under the chosen name. False with errno set.
bool CopyWhole(const std::string& From, const std::string& To) {
  Platform::TFd in(::open(From.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return false;
  // The temporary name is To plus a fixed suffix in the same directory, so the final rename stays
  // within one file system.
  const std::string temporary = To + ".dravel-copy";
  Platform::TFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.Valid()) {
    // errno is saved across closing the input, so the caller sees the open failure.
    int e = errno;
    in.Reset();
    errno = e;
    return false;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    // A read cut short by EINTR is retried. A read of 0 ends the copy successfully, and any other
    // failure ends it with ok false.
    ssize_t n = ::read(in.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // A write may take only part of the buffer, so the loop continues from done until all n bytes
    // are written. A write of 0 counts as a failure, so the loop cannot spin forever.
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out.Get(), buffer + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
    if (!ok) break;
  }
  // e keeps the first failure's errno; fsync, close and rename each replace it only when nothing
  // failed before.
  int e = errno;
  in.Reset();
  // fsync runs before the rename, so the data reaches the disk before the file appears under the
  // chosen name.
  if (::fsync(out.Get()) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!out.Close() && ok) {
    ok = false;
    e = errno;
  }
  if (ok && ::rename(temporary.c_str(), To.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  // On any failure the temporary file is removed and errno is restored for the caller's message.
  if (!ok) {
    ::unlink(temporary.c_str());
    errno = e;
  }
  return ok;
}

}  // namespace

TFormWriteErrorDialog::TFormWriteErrorDialog(TDialogServices Services, QWidget* Parent)
    : QDialog(Parent), s_(std::move(Services)) {
  setObjectName("FormWriteErrorDialog");
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  heading_ = new QLabel(this);
  heading_->setObjectName("LabelHeading");
  heading_->setWordWrap(true);
  QFont bold = heading_->font();
  bold.setBold(true);
  heading_->setFont(bold);
  layout->addWidget(heading_);

  details_ = new QGroupBox(QString::fromUtf8("Détails"), this);
  details_->setObjectName("GroupBoxDetails");
  auto* detailsLayout = new QVBoxLayout(details_);
  errorText_ = new QPlainTextEdit(details_);
  errorText_->setObjectName("MemoDetails");
  errorText_->setReadOnly(true);
  errorText_->setFixedHeight(kDetailsHeight);  // less on a short screen (FitScreen)
  detailsLayout->addWidget(errorText_);
  layout->addWidget(details_);

  question_ = new QLabel(
      QString::fromUtf8("Cela peut venir d'un problème de connectivité avec le serveur. Choisissez l'action à effectuer:"),
      this);
  question_->setObjectName("LabelQuestion");
  question_->setWordWrap(true);
  layout->addWidget(question_);

  auto* buttons = new QHBoxLayout;
  toggle_ = new QPushButton(">>", this);
  toggle_->setObjectName("ButtonDetails");
  auto* retry = new QPushButton(QString::fromUtf8("Réessayer"), this);
  retry->setObjectName("ButtonRetry");
  retry->setDefault(true);
  auto* abandon = new QPushButton("Abandonner", this);
  abandon->setObjectName("ButtonAbandon");
  auto* disconnect = new QPushButton(QString::fromUtf8("Déconnecter le disque"), this);
  disconnect->setObjectName("ButtonDisconnect");
  auto* help = new QPushButton("Aide", this);
  help->setObjectName("ButtonHelp");
  help->setVisible(bool(s_.OpenHelp));  // no manual, no button
  buttons->addWidget(toggle_);
  buttons->addStretch();
  for (QPushButton* b : {retry, abandon, disconnect, help}) buttons->addWidget(b);
  layout->addLayout(buttons);

  connect(toggle_, &QPushButton::clicked, this, [this] { SetDetailsShown(!DetailsShown()); });
  // Retry gives kRetryResult, and Disconnect rejects the dialog. Abandon gives kAbandonResult only
  // after its own question; Ask maps these results to statuses.
  connect(retry, &QPushButton::clicked, this, [this] { done(kRetryResult); });
  connect(abandon, &QPushButton::clicked, this, &TFormWriteErrorDialog::Abandon);
  connect(disconnect, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  connect(help, &QPushButton::clicked, this, [this] {
    if (s_.OpenHelp) s_.OpenHelp("subsection.3.6");
  });
  // The details start folded, and adjustSize then fits the window to the visible parts.
  details_->setVisible(false);
  // Wide enough that the heading and the question do not wrap into a tall column.
  setMinimumWidth(520);
  adjustSize();
}

void TFormWriteErrorDialog::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // FitScreen runs after the base show, once the window has its frame geometry.
  FitScreen();
}

void TFormWriteErrorDialog::FitScreen() {
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  // The frame's title bar and borders, where the window manager adds them.
  const int frame = std::max(0, frameGeometry().height() - geometry().height());
  // Sixteen pixels stay free. Example: an area 700 high with a 30-pixel frame gives room 654.
  const int room = area.height() - frame - 16;
  if (height() > room && DetailsShown()) {
    // The details give up what the screen lacks, down to a few lines.
    const int memo = std::max(48, errorText_->height() - (height() - room));
    errorText_->setFixedHeight(memo);
    resize(width(), std::max(minimumSizeHint().height(), room));
  }
  // Without details, or when shrinking the memo was not enough, the window is cut to room, but
  // never below its minimum size hint.
  if (height() > room) resize(width(), std::max(minimumSizeHint().height(), room));
  QRect g = frameGeometry();
  // A window running past the bottom or the top is moved so its bottom meets the area's bottom,
  // but its top never goes above the area's top.
  if (g.bottom() > area.bottom() || g.top() < area.top())
    move(x(), std::max(area.top(), area.bottom() - g.height() + 1));
}

bool TFormWriteErrorDialog::DetailsShown() const { return !details_->isHidden(); }

void TFormWriteErrorDialog::SetDetailsShown(bool Shown) {
  if (Shown == DetailsShown()) return;
  // The memo gets back its full height each time the details open, since FitScreen may have shrunk
  // it.
  if (Shown) errorText_->setFixedHeight(kDetailsHeight);
  details_->setVisible(Shown);
  toggle_->setText(Shown ? "<<" : ">>");
  // The window grows or shrinks by the box and its spacing: the height its
  // contents need at the present width (wrapped texts included).
  layout()->activate();
  const int natural = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width()) : sizeHint().height();
  resize(width(), std::max(minimumSizeHint().height(), natural));
  FitScreen();
}

void TFormWriteErrorDialog::Prepare(void* Request) {
  IDriveLibrary& drives = *s_.Drives;
  const TLocalizer& texts = *s_.Localizer;
  type_ = drives.GetWriteRequestType(Request);
  path_ = drives.GetWriteRequestPath(Request);
  localFile_ = drives.GetWriteRequestFileName(Request);
  const int32_t slot = drives.GetWriteRequestDriveIndex(Request);
  setWindowTitle(QString::fromStdString(Common::FillText(texts.Text("DriveWriteError"), drives.GetUsername(slot))));
  const auto& headings = texts.List("DriveWriteErrors");
  // type_ picks a heading by 1-based index, so type 2 uses the second entry. A type outside the
  // list shows the path alone through "%s".
  const std::string heading = type_ >= 1 && size_t(type_) <= headings.size() ? headings[size_t(type_ - 1)] : "%s";
  heading_->setText(QString::fromStdString(Common::FillText(heading, path_)));
  const std::string errorText = drives.GetWriteRequestErrorText(Request);
  QString error = QString::fromStdString(errorText);
  errorText_->setPlainText(error.replace("\r\n", "\n"));
  // A full account is no connection problem: the user is told what to do.
  accountFull_ = IsAccountFullError(drives.GetWriteRequestErrorCode(Request), errorText);
  question_->setText(QString::fromStdString(texts.Text(accountFull_ ? "DriveFullQuestion" : "DriveErrorQuestion")));
}

int32_t TFormWriteErrorDialog::Ask(void* Request) {
  try {
    Prepare(Request);
    const int result = s_.Dialogs->ShowModal(this);
    // Any other result, including closing the window, becomes wsDisconnect.
    return result == kAbandonResult ? wsAbandon : result == kRetryResult ? wsRetry : wsDisconnect;
  } catch (...) {
    // The writer must never wait for an answer that cannot come.
    return wsDisconnect;
  }
}

int32_t TFormWriteErrorDialog::Answer(void* Request) {
  // Ask's status is always written back to the request, even after a caught exception, and is also
  // returned.
  const int32_t status = Ask(Request);
  s_.Drives->SetWriteRequestStatus(Request, status);
  return status;
}

void TFormWriteErrorDialog::CloseWithRetry() {
  // Does nothing when the dialog is not open.
  if (isVisible()) done(kRetryResult);
}

void TFormWriteErrorDialog::Abandon() {
  // Only type 1 offers to keep the local file; other types are abandoned at once.
  if (type_ != 1) {
    done(kAbandonResult);
    return;
  }
  const TLocalizer& texts = *s_.Localizer;
  const TBoxResult answer =
      s_.Dialogs->MessageBox(this, Common::FillText(texts.Text("PreserveDataText"), PreservedFileName(path_)),
                             texts.Text("PreserveDataTitle"), bkWarning, bbYesNoCancel);
  // Cancel goes back to the question: the upload is given up only on Yes
  // (with a copy kept) or No.
  if (answer == brCancel) return;
  // Yes abandons only after the copy has succeeded. A cancelled save box or a failed copy leaves
  // the question open.
  if (answer == brYes && !PreserveData()) return;
  done(kAbandonResult);
}

bool TFormWriteErrorDialog::PreserveData() {
  const std::string target = s_.Dialogs->SaveFileName(this, s_.Localizer->Text("SaveFileAsTitle"),
                                                      "Tous les fichiers (*)", PreservedFileName(path_));
  // An empty name means the save box was cancelled.
  if (target.empty()) return false;
  if (CopyWhole(localFile_, target)) return true;
  // errno still holds the value CopyWhole left on failure. The message names the target and the
  // system's reason.
  const std::string reason = Platform::SystemErrorMessage(errno);
  s_.Dialogs->MessageBox(this, "\"" + target + "\": " + reason, s_.Localizer->Text("CopyPreserveData"), bkError, bbOk);
  return false;
}

}  // namespace Dravel
