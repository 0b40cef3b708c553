/*
 * Builds the small dialogs used around backups. They cover a progress window polled once a second,
 * a read-only list of errors, an error box whose text can be copied, the restore destination and
 * overwrite choices, a picker over station names, and a checklist of file-extension exclusion
 * masks. Each dialog creates, names and lays out its widgets in its constructor. It is then filled
 * by a Fill or SetText call and read back through an accessor such as Options, Chosen or Mask. The
 * progress window reads the backup engine only between Lock and Unlock, counts its total each time
 * it is shown, and stops polling when hidden.
 */
#include "Dravel/FormBackupDialogs.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeDatabase>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

#include "Common/Format.h"
#include "Dravel/FormSupport.h"
#include "Dravel/WideStrings.h"

namespace Dravel {

// Returns Path unchanged when it fits in Width. Otherwise it drops one more leading folder behind
// ".../" at each try and returns the first candidate that fits, or only the last component when
// none does. Example: a too-wide "a/b/c" tries ".../b/c", then ".../c", then returns "c".
QString ShortenedPath(const QString& Path, const QFontMetrics& Metrics, int Width) {
  if (Metrics.horizontalAdvance(Path) <= Width) return Path;
  QStringList parts = Path.split('/');
  // parts[0] is empty for an absolute path: the leading "/" stays, as a drive would.
  const bool absolute = !parts.isEmpty() && parts.first().isEmpty();
  // For "/home/u/f" the parts are "", "home", "u" and "f", so the loop starts at 1 and first tries
  // "/.../u/f". Because cut stays below size()-1, the last component always survives inside the
  // loop.
  int first = absolute ? 1 : 0;
  for (int cut = first; cut < parts.size() - 1; ++cut) {
    QString text = (absolute ? "/" : "") + QString(".../") + parts.mid(cut + 1).join('/');
    if (Metrics.horizontalAdvance(text) <= Width) return text;
  }
  return parts.last();
}

// --- Progress

TFormBackupProgressDialog::TFormBackupProgressDialog(IBackupLibrary& Backup, const TLocalizer& Texts,
                                                     QWidget* Parent)
    : QDialog(Parent), backup_(Backup), texts_(Texts) {
  setObjectName("FormBackupProgressDialog");
  setWindowTitle(QString::fromUtf8("Dravel backup"));
  auto* title = Named(new QLabel(QString::fromUtf8("Transferts en cours :"), this), "LabelTitle");
  current_ = Named(new QLabel(this), "LabelCurrent");
  current_->setMinimumWidth(420);
  items_ = Named(new QLabel(this), "LabelItems");
  volume_ = Named(new QLabel(this), "LabelVolume");
  speed_ = Named(new QLabel(this), "LabelSpeed");
  left_ = Named(new QLabel(this), "LabelTimeLeft");
  bar_ = Named(new QProgressBar(this), "ProgressBar");
  bar_->setRange(0, 100);
  auto* stop = Named(new QPushButton(QString::fromUtf8("Stopper les transferts"), this), "ButtonStop");
  auto* hide = Named(new QPushButton(QString::fromUtf8("Masquer"), this), "ButtonHide");
  // Stop asks the engine to end the transfers and then closes the window, whereas Masquer only
  // closes it and leaves the transfers running.
  connect(stop, &QPushButton::clicked, this, [this] {
    backup_.Stop();
    reject();
  });
  connect(hide, &QPushButton::clicked, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(title);
  layout->addWidget(current_);
  auto* grid = new QGridLayout;
  grid->addWidget(items_, 0, 0);
  grid->addWidget(volume_, 0, 1);
  grid->addWidget(speed_, 1, 0);
  grid->addWidget(left_, 1, 1);
  layout->addLayout(grid);
  layout->addWidget(bar_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(hide);
  buttons->addWidget(stop);
  layout->addLayout(buttons);
  // Ticks once a second. showEvent starts the timer and hideEvent stops it, so a hidden window
  // never polls the engine.
  timer_.setInterval(1000);
  connect(&timer_, &QTimer::timeout, this, &TFormBackupProgressDialog::Tick);
}

// The total mixes the item count and the volume, the same mix that Tick subtracts to compute the
// bar. For example, 10 items and a volume of 1,000 give 1,010.
void TFormBackupProgressDialog::Start() {
  backup_.Lock();
  total_ = backup_.JobCount() + backup_.JobVolume();
  backup_.Unlock();
  Tick();
}

// Every show recounts the total, so a window hidden and shown again measures progress from what is
// left at that moment.
void TFormBackupProgressDialog::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  Start();
  timer_.start();
}

void TFormBackupProgressDialog::hideEvent(QHideEvent* Event) {
  timer_.stop();
  QDialog::hideEvent(Event);
}

void TFormBackupProgressDialog::Tick() {
  // When State returns 0, a visible window closes itself with accept and a hidden one does
  // nothing; in both cases the counters are not read.
  if (backup_.State() == 0) {
    if (isVisible()) accept();
    return;
  }
  // All five counters come from a single locked read, so they describe the same moment of the
  // engine.
  backup_.Lock();
  const int64_t volume = backup_.JobVolume();
  const int32_t count = backup_.JobCount();
  const std::string current = backup_.CurrentJob();
  const int64_t progress = backup_.CurrentJobProgress();
  const int32_t speed = backup_.Speed();
  backup_.Unlock();
  // When more volume remains than the stored total, the total is raised to it, so the done part
  // below is never taken from a total smaller than what is left.
  if (volume > total_) total_ = volume;
  current_->setText(ShortenedPath(QString::fromStdString(current), current_->fontMetrics(), current_->width()));
  items_->setText(Q(Common::Format(texts_.Text("ItemsLeft"), {count})));
  // This is the volume not yet transferred. It is clamped so that progress ahead of the volume
  // shows zero rather than a negative size.
  const int64_t remaining = std::max<int64_t>(0, volume - progress);
  volume_->setText(Q(Common::Format(texts_.Text("VolumeLeft"), {Common::SizeText(remaining)})));
  std::string perSecond = Common::Format(texts_.Text("PerSecond"), {Common::SizeText(speed)});
  speed_->setText(Q(Common::Format(texts_.Text("TransferSpeed"), {perSecond})));
  // The time left is the remaining volume divided by speed plus one, and it is shown only while
  // the speed is positive. For example, 1,000,000 remaining at speed 9,999 gives 100.
  left_->setText(speed > 0 ? Q(Common::Format(texts_.Text("TimeLeft"),
                                              {Common::DurationText(remaining / (int64_t(speed) + 1))}))
                           : QString());
  // The done part is the total minus what is left: the remaining volume less the current job's
  // progress, plus one unit per remaining item. Example: total 1,010, with 5 items and 400 of
  // volume left, 100 of it in progress, gives 100 × 705 / 1,011 ≈ 69.7, shown as 70. The +1 in the
  // divisor keeps a zero total from dividing by zero.
  double percent = 100.0 * double(total_ + progress - volume - count) / double(total_ + 1);
  bar_->setValue(int(std::lround(std::clamp(percent, 0.0, 100.0))));
}

// --- Results

TFormBackupResultsDialog::TFormBackupResultsDialog(QWidget* Parent) : QDialog(Parent) {
  setObjectName("FormBackupResultsDialog");
  setWindowTitle(QString::fromUtf8("Résultats de la sauvegarde"));
  auto* label = Named(new QLabel(QString::fromUtf8("Certains éléments n'ont pas pu être traités :"), this),
                      "LabelTitle");
  memo_ = Named(new QPlainTextEdit(this), "MemoErrors");
  memo_->setReadOnly(true);
  // Without wrapping, each error stays on one line of the list.
  memo_->setLineWrapMode(QPlainTextEdit::NoWrap);
  auto* close = Named(new QPushButton(QString::fromUtf8("Fermer"), this), "ButtonClose");
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label);
  layout->addWidget(memo_);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(close);
  layout->addLayout(row);
  resize(560, 360);
}

// Replaces the whole list; each line break in Text starts a new line.
void TFormBackupResultsDialog::SetText(const std::string& Text) { memo_->setPlainText(Q(Text)); }

// --- Error details

TFormBackupErrorDialog::TFormBackupErrorDialog(QWidget* Parent) : QDialog(Parent) {
  setObjectName("FormBackupErrorDialog");
  setWindowTitle(QString::fromUtf8("Détails de l'erreur"));
  heading_ = Named(new QLabel(this), "LabelHeading");
  heading_->setWordWrap(true);
  QFont bold = heading_->font();
  bold.setBold(true);
  heading_->setFont(bold);
  memo_ = Named(new QPlainTextEdit(this), "MemoDetails");
  memo_->setReadOnly(true);
  auto* copy = Named(new QPushButton(QString::fromUtf8("Copier dans le presse-papier"), this), "ButtonCopy");
  auto* close = Named(new QPushButton(QString::fromUtf8("Fermer"), this), "ButtonClose");
  // Copies the memo's details only, not the bold heading.
  connect(copy, &QPushButton::clicked, this, [this] { QApplication::clipboard()->setText(memo_->toPlainText()); });
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(heading_);
  layout->addWidget(memo_);
  auto* row = new QHBoxLayout;
  row->addWidget(copy);
  row->addStretch();
  row->addWidget(close);
  layout->addLayout(row);
  resize(480, 240);
}

void TFormBackupErrorDialog::Fill(const std::string& Heading, int32_t Code, const std::string& Text,
                                  const TLocalizer& Texts) {
  heading_->setText(Q(Heading));
  // The details are the localized "ErrorDetails" pattern filled with the code, then the text.
  // content_ lets HasContent tell a filled box from a cleared one.
  memo_->setPlainText(Q(Common::Format(Texts.Text("ErrorDetails"), {Code, Text})));
  content_ = true;
}

// Empties both fields and resets the flag, so the same box can be reused for the next failure.
void TFormBackupErrorDialog::ClearContent() {
  heading_->clear();
  memo_->clear();
  content_ = false;
}

// --- Restore options

TFormRestoreDialog::TFormRestoreDialog(IDialogs* Dialogs, const TLocalizer& Texts, QWidget* Parent)
    : QDialog(Parent), dialogs_(Dialogs), texts_(Texts) {
  setObjectName("FormRestoreDialog");
  setWindowTitle(QString::fromUtf8("Paramètres de restauration de cliché"));
  auto* where = Named(new QGroupBox(QString::fromUtf8("Destination"), this), "GroupBoxDestination");
  original_ = Named(new QRadioButton(QString::fromUtf8("Restaurer à l'emplacement initial"), where),
                    "RadioButtonOriginal");
  other_ = Named(new QRadioButton(QString::fromUtf8("Restaurer à un autre emplacement :"), where), "RadioButtonOther");
  // The original location is chosen by default, and the folder edit stays disabled until the other
  // location is picked.
  original_->setChecked(true);
  folder_ = Named(new QLineEdit(where), "EditFolder");
  auto* browse = Named(new QPushButton(QString::fromUtf8("Parcourir..."), where), "ButtonBrowse");
  auto* w = new QGridLayout(where);
  w->addWidget(original_, 0, 0, 1, 2);
  w->addWidget(other_, 1, 0, 1, 2);
  w->addWidget(folder_, 2, 0);
  w->addWidget(browse, 2, 1);
  auto* existingLabel = Named(new QLabel(QString::fromUtf8("Fichier existant :"), this), "LabelExisting");
  auto* missingLabel = Named(new QLabel(QString::fromUtf8("Fichier inexistant :"), this), "LabelMissing");
  existing_ = Named(new QComboBox(this), "ComboBoxExisting");
  missing_ = Named(new QComboBox(this), "ComboBoxMissing");
  auto* form = new QFormLayout;
  form->addRow(existingLabel, existing_);
  form->addRow(missingLabel, missing_);
  auto* buttons = new QDialogButtonBox(this);
  Named(buttons->addButton(QString::fromUtf8("OK"), QDialogButtonBox::AcceptRole), "ButtonOK")->setDefault(true);
  Named(buttons->addButton(QString::fromUtf8("Annuler"), QDialogButtonBox::RejectRole), "ButtonCancel");
  connect(buttons, &QDialogButtonBox::accepted, this, &TFormRestoreDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(where);
  layout->addLayout(form);
  layout->addWidget(buttons);
  connect(browse, &QPushButton::clicked, this, &TFormRestoreDialog::Browse);
  // Choosing the other location enables the edit and, while the edit is still empty, opens the
  // folder browser at once.
  connect(other_, &QRadioButton::toggled, this, [this](bool on) {
    folder_->setEnabled(on);
    if (on && folder_->text().isEmpty()) Browse();
  });
  folder_->setEnabled(false);
  BrowseFolder = [this](const std::string& title, const std::string& start) {
    return QFileDialog::getExistingDirectory(this, QString::fromStdString(title), QString::fromStdString(start))
        .toStdString();
  };
  LanguageApplied();
  setMinimumWidth(460);
}

void TFormRestoreDialog::LanguageApplied() {
  const auto& existing = texts_.List("RestoreExisting");
  const auto& missing = texts_.List("RestoreMissing");
  // The current choices are saved before the lists are cleared, so a language switch keeps them.
  // On the first fill both indexes are -1 and fall back to 1 and 0, the same defaults as
  // TRestoreOptions.
  int e = existing_->currentIndex(), m = missing_->currentIndex();
  existing_->clear();
  for (const std::string& s : existing) existing_->addItem(QString::fromStdString(s));
  missing_->clear();
  for (const std::string& s : missing) missing_->addItem(QString::fromStdString(s));
  existing_->setCurrentIndex(e >= 0 ? e : 1);
  missing_->setCurrentIndex(m >= 0 ? m : 0);
}

void TFormRestoreDialog::Browse() {
  // The browser starts at the folder already typed. A non-empty choice fills the edit and checks
  // the other-location button; the button's toggled handler then finds the edit filled and does
  // not browse a second time. A cancelled browse leaves everything unchanged.
  std::string chosen = BrowseFolder(texts_.Text("BrowseForRestorePath"), folder_->text().toStdString());
  if (!chosen.empty()) {
    folder_->setText(QString::fromStdString(chosen));
    other_->setChecked(true);
  }
}

// Destination stays empty for the original location; otherwise it is the trimmed folder without
// its trailing slash. An index of -1, meaning an empty list, is read as 0.
TRestoreOptions TFormRestoreDialog::Options() const {
  TRestoreOptions o;
  if (other_->isChecked()) {
    o.Destination = WithoutTrailingSlash(folder_->text().trimmed().toStdString());
  }
  o.Existing = std::max(0, existing_->currentIndex());
  o.Missing = std::max(0, missing_->currentIndex());
  return o;
}

void TFormRestoreDialog::accept() {
  // Only the other-location choice is checked. An empty or non-existent folder brings a Yes/No
  // warning instead of closing the dialog.
  if (other_->isChecked()) {
    QString folder = folder_->text().trimmed();
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
      // Without a dialogs service the answer counts as No, so the whole dialog is rejected.
      TBoxResult r = dialogs_ ? dialogs_->MessageBox(this, texts_.Text("InvalidPath"), "Dravel", bkWarning, bbYesNo)
                              : brNo;
      // "OK" (yes) returns to the dialog; "Cancel" gives the restore up.
      if (r != brYes) QDialog::reject();
      return;
    }
  }
  QDialog::accept();
}

// --- Station names

TFormServerBackupName::TFormServerBackupName(QWidget* Parent) : QDialog(Parent) {
  setObjectName("FormServerBackupName");
  setWindowTitle(QString::fromUtf8("Choisir un nom de poste existant..."));
  list_ = Named(new QListWidget(this), "ListBoxNames");
  auto* buttons = new QDialogButtonBox(this);
  Named(buttons->addButton(QString::fromUtf8("OK"), QDialogButtonBox::AcceptRole), "ButtonOK")->setDefault(true);
  Named(buttons->addButton(QString::fromUtf8("Annuler"), QDialogButtonBox::RejectRole), "ButtonCancel");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // A double click accepts the dialog with the clicked row as the current one.
  connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(list_);
  layout->addWidget(buttons);
  resize(340, 280);
}

// Splits on CRLF, CR or LF. Each line becomes a row that shows NoName for an empty line but stores
// the raw line as UserRole data, so Chosen returns "" for that row. An empty last line is skipped
// once a row exists: "alpha\nbeta\n" gives two rows, while "" gives a single NoName row.
void TFormServerBackupName::Fill(const std::string& Names, const std::string& NoName) {
  list_->clear();
  QStringList lines = QString::fromStdString(Names).split(QRegularExpression("\r\n|\r|\n"));
  bool any = false;
  for (const QString& line : lines) {
    if (line.isEmpty() && &line == &lines.last() && any) continue;
    auto* item = new QListWidgetItem(line.isEmpty() ? QString::fromStdString(NoName) : line, list_);
    item->setData(Qt::UserRole, line);
    any = true;
  }
  // Preselects the first row so that OK works without a click.
  if (list_->count()) list_->setCurrentRow(0);
}

bool TFormServerBackupName::Chosen(std::string& Name) const {
  QListWidgetItem* item = list_->currentItem();
  // Returns false only when no row is current.
  if (!item) return false;
  Name = item->data(Qt::UserRole).toString().toStdString();
  return true;
}

// --- Exclusion masks

TFormIgnoreMaskDialog::TFormIgnoreMaskDialog(QWidget* Parent) : QDialog(Parent) {
  setObjectName("FormIgnoreMaskDialog");
  setWindowTitle(QString::fromUtf8("Fichiers à exclure..."));
  tree_ = Named(new QTreeWidget(this), "ListViewMasks");
  tree_->setColumnCount(2);
  tree_->setHeaderLabels({QString::fromUtf8("Masque"), QString::fromUtf8("Description")});
  tree_->setRootIsDecorated(false);
  tree_->setUniformRowHeights(true);
  tree_->header()->resizeSection(0, 140);
  auto* label = Named(new QLabel(QString::fromUtf8("Masque d'exclusion supplémentaire :"), this), "LabelAdditional");
  additional_ = Named(new QLineEdit(this), "EditAdditional");
  label->setBuddy(additional_);
  auto* buttons = new QDialogButtonBox(this);
  Named(buttons->addButton(QString::fromUtf8("OK"), QDialogButtonBox::AcceptRole), "ButtonOK")->setDefault(true);
  Named(buttons->addButton(QString::fromUtf8("Annuler"), QDialogButtonBox::RejectRole), "ButtonCancel");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tree_);
  layout->addWidget(label);
  layout->addWidget(additional_);
  layout->addWidget(buttons);
  resize(560, 460);
}

void TFormIgnoreMaskDialog::Fill(const std::string& Mask) {
  // One row per extension, sorted without regard to case; the first type
  // that claims an extension gives its description.
  std::map<QString, std::pair<QString, QString>> rows;  // folded mask -> mask, description
  // Every suffix of every type known to QMimeDatabase becomes a "*.suffix" row. Rows are keyed by
  // the case-folded mask, so "*.TXT" and "*.txt" share one row.
  QMimeDatabase mime;
  for (const QMimeType& type : mime.allMimeTypes())
    for (const QString& suffix : type.suffixes()) {
      QString mask = "*." + suffix;
      rows.emplace(mask.toCaseFolded(), std::make_pair(mask, type.comment()));
    }
  // Splits the stored mask on ";", skipping empty parts and trimming each one. For example,
  // "*.TXT; *.foo" gives "*.TXT" and "*.foo".
  QStringList wanted = QString::fromStdString(Mask).split(';', Qt::SkipEmptyParts);
  for (QString& w : wanted) w = w.trimmed();
  tree_->clear();
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  QList<QTreeWidgetItem*> items;
  for (const auto& [folded, row] : rows) {
    auto* item = new QTreeWidgetItem({row.first, row.second});
    item->setFont(0, fixed);
    bool on = false;
    // Matching ignores case and removes every matching copy from wanted. The loop walks backwards
    // so removeAt never shifts an entry not yet visited. In the example above, the "*.txt" row is
    // checked and "*.foo", matching no row, is left over.
    for (int i = int(wanted.size()) - 1; i >= 0; --i)
      if (wanted[i].compare(row.first, Qt::CaseInsensitive) == 0) {
        on = true;
        wanted.removeAt(i);
      }
    item->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
    items << item;
  }
  tree_->addTopLevelItems(items);
  // Masks that match no row go to the extra edit, joined by ";", so nothing from the stored mask
  // is lost.
  additional_->setText(wanted.join(';'));
}

// Checked rows come first, in the tree's sorted order and with their own spelling. A round trip of
// "*.TXT; *.foo" through Fill therefore comes back as "*.txt;*.foo" when the row reads "*.txt".
std::string TFormIgnoreMaskDialog::Mask() const {
  QStringList parts;
  for (int i = 0; i < tree_->topLevelItemCount(); ++i)
    if (tree_->topLevelItem(i)->checkState(0) == Qt::Checked) parts << tree_->topLevelItem(i)->text(0);
  QString extra = additional_->text().trimmed();
  if (!extra.isEmpty()) parts << extra;
  return parts.join(';').toStdString();
}

}  // namespace Dravel
