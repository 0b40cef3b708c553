/*
 * A Qt dialog that edits the backup settings on five tabs and drives the backup engine. Edits flow
 * from the widgets into a working copy through Changed and ReadControls, and reach the saved
 * configuration only in Apply. LoadControls writes the copy back under loading_, so the signals it
 * fires are ignored. Two timers run the dialog: SchedulerTick starts due backups, and
 * ProcessMessages passes engine messages to JobStarted and JobFinished. Refresh sets enabled
 * states and reads the snapshot list for the restore tab; a restore hands its selection to the
 * engine callbacks through a published choice.
 */
#include "Dravel/FormBackupConfigurationDialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimeEdit>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cmath>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "Common/Constants.h"
#include "Common/Format.h"
#include "Dravel/FormSupport.h"
#include "Dravel/FormLoginDialog.h"
#include "Dravel/UnitWeb.h"
#include "Platform/Http.h"
#include "Dravel/UnitBackupSchedule.h"
#include "Dravel/UnitMainMenu.h"
#include "Platform/Text.h"

namespace Dravel {
namespace {

// The integer part of T counts days from 1899-12-30; floor puts a negative value on the earlier
// day.
QDate DateOf(TDateTime T) { return QDate(1899, 12, 30).addDays(qint64(std::floor(T))); }
// The date and time of T to the millisecond, as the local wall clock it is.
QDateTime DateTimeOf(TDateTime T) {
  // The fraction of the day, rounded to milliseconds; % 86400000 turns a fraction that rounds to a
  // full day into midnight of the same date instead of overflowing QTime.
  return QDateTime(DateOf(T), QTime(0, 0).addMSecs(int(std::lround((T - std::floor(T)) * 86400000)) % 86400000));
}

// The choice is published under choiceLock and read as a shared_ptr copy, so each reader keeps its
// own reference even if a new choice is published meanwhile.
std::mutex choiceLock;
std::shared_ptr<const TRestoreChoice> publishedChoice;

std::shared_ptr<const TRestoreChoice> CurrentChoice() {
  std::lock_guard<std::mutex> lock(choiceLock);
  return publishedChoice;
}

// Item data roles of the content tree: rNode holds the engine node as an integer, and rListed
// marks a folder whose children have already been added.
enum { rNode = Qt::UserRole + 1, rListed };

}  // namespace

void PublishRestoreChoice(std::shared_ptr<const TRestoreChoice> Choice) {
  std::lock_guard<std::mutex> lock(choiceLock);
  publishedChoice = std::move(Choice);
}

uint8_t RestoreFolderTest(int32_t Snapshot, TBackupNode Folder) {
  auto c = CurrentChoice();
  // A folder passes only when a choice exists, is for this snapshot and holds the folder, either
  // as checked or as partly checked.
  return c && Snapshot == c->Snapshot && c->Selected.count(Folder) ? 1 : 0;
}

uint8_t RestoreFileTest(int32_t Snapshot, TBackupNode File, double ExistingDate, double StoredDate,
                        int64_t ExistingSize, int64_t StoredSize) {
  auto c = CurrentChoice();
  // A file outside the choice, or any file of another snapshot, is never restored.
  if (!c || Snapshot != c->Snapshot || !c->Selected.count(File)) return 0;
  constexpr double kMs = 1.0 / 86400000;
  // An ExistingDate of 0 is decided by Options.Missing alone: the file is restored only when
  // Missing is 0.
  if (ExistingDate == 0) return c->Options.Missing == 0 ? 1 : 0;
  // Existing 0 never overwrites. Existing 1 overwrites only when the existing copy is more than a
  // millisecond older than the stored one. Any other value overwrites unless both the date (to
  // within 1 ms) and the size match.
  switch (c->Options.Existing) {
    case 0:
      return 0;
    case 1:
      return ExistingDate < StoredDate - kMs ? 1 : 0;
    default:
      return std::fabs(ExistingDate - StoredDate) <= kMs && ExistingSize == StoredSize ? 0 : 1;
  }
}

TFormBackupConfigurationDialog::TFormBackupConfigurationDialog(TBackupPanelServices Services, QWidget* Parent)
    : QDialog(Parent), s_(std::move(Services)) {
  setObjectName("FormBackupConfigurationDialog");
  setWindowTitle(QString::fromUtf8("Panneau de contrôle Dravel backup"));
  // Each service the caller leaves empty gets a Qt-based default; a service that is given is kept
  // as it is.
  if (!s_.LongDate)
    s_.LongDate = [](TDateTime t) { return QLocale().toString(DateOf(t), QLocale::LongFormat).toStdString(); };
  if (!s_.BrowseFolder)
    s_.BrowseFolder = [this](const std::string& title) {
      return QFileDialog::getExistingDirectory(this, Q(title), QString(), QFileDialog::ShowDirsOnly).toStdString();
    };
  if (!s_.BrowseFiles)
    s_.BrowseFiles = [this](const std::string& title) {
      std::vector<std::string> r;
      for (const QString& f : QFileDialog::getOpenFileNames(this, Q(title), QString(), Q(Text("AllFilesFilter"))))
        r.push_back(f.toStdString());
      return r;
    };
  if (!s_.InputText)
    s_.InputText = [this](const std::string& title, const std::string& prompt, std::string& value) {
      bool ok = false;
      QString v = QInputDialog::getText(this, Q(title), Q(prompt), QLineEdit::Normal, Q(value), &ok);
      if (ok) value = v.toStdString();
      return ok;
    };
  if (!s_.SendPageRequest)
    s_.SendPageRequest = [](const std::string& url) {
      // The GET runs on a detached thread and every exception is swallowed, so the request neither
      // blocks the dialog nor reports a failure.
      std::thread([url] {
        try {
          Platform::THttpOptions options;
          options.ExtraCaFile = Common::ServiceExtraCaFile();
          Platform::HttpGet(url, options);
        } catch (...) {
        }
      }).detach();
    };
  // The dialog edits a copy; the configuration itself changes only in Apply, BackupLogin and the
  // date updates of the scheduler and job handlers.
  working_ = s_.Configuration->Backup;
  // The restore tab starts on the station name saved for this machine.
  restoreStationValue_ = working_.Station;

  pages_ = Named(new QTabWidget(this), "PageControl");
  // The build order sets the tab indexes that the bp page constants are compared with, so it must
  // follow those constants.
  BuildAccountPage();
  BuildPathsPage();
  BuildSchedulePage();
  BuildAdvancedPage();
  BuildRestorePage();
  auto* buttons = new QDialogButtonBox(this);
  okButton_ = Named(buttons->addButton(QString::fromUtf8("OK"), QDialogButtonBox::AcceptRole), "ButtonOK");
  cancelButton_ = Named(buttons->addButton(QString::fromUtf8("Annuler"), QDialogButtonBox::RejectRole), "ButtonCancel");
  applyButton_ = Named(buttons->addButton(QString::fromUtf8("Appliquer"), QDialogButtonBox::ApplyRole), "ButtonApply");
  // OK saves and then only hides the dialog; the object stays alive for later Open calls and for
  // its timers.
  connect(okButton_, &QPushButton::clicked, this, [this] {
    Apply();
    hide();
  });
  connect(cancelButton_, &QPushButton::clicked, this, [this] { hide(); });
  connect(applyButton_, &QPushButton::clicked, this, [this] { Apply(); });
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(pages_);
  layout->addWidget(buttons);
  // Showing the paths tab activates the tree and focuses it; every tab switch refreshes, which on
  // the restore tab can start reading the snapshot list.
  connect(pages_, &QTabWidget::currentChanged, this, [this](int page) {
    if (page == bpPaths) {
      tree_->SetActive(true);
      tree_->setFocus();
    }
    Refresh();
  });
  resize(820, 600);

  // The side dialogs are created once here and reused for every task.
  progress_ = std::make_unique<TFormBackupProgressDialog>(*s_.Backup, *s_.Localizer);
  results_ = std::make_unique<TFormBackupResultsDialog>();
  error_ = std::make_unique<TFormBackupErrorDialog>();
  restore_ = std::make_unique<TFormRestoreDialog>(s_.Dialogs, *s_.Localizer);
  stations_ = std::make_unique<TFormServerBackupName>();
  masks_ = std::make_unique<TFormIgnoreMaskDialog>();

  // The panel's icon: shown while a task runs or a result waits to be seen.
  backupIcons_.Load(s_.IconFolder, "Backup");
  errorIcons_.Load(s_.IconFolder, "Error");
  successIcons_.Load(s_.IconFolder, "BackupSuccess");
  tray_ = std::make_unique<TTrayIcon>(*s_.TrayHost, ApplicationIcon(), this);
  tray_->AnimationTimer().setInterval(200);
  connect(tray_.get(), &TTrayIcon::BalloonHidden, this, [this] { BalloonHidden(); });

  // The controls are filled before the timers start, so the first tick sees loaded widgets.
  LoadControls();
  connect(&scheduler_, &QTimer::timeout, this, &TFormBackupConfigurationDialog::SchedulerTick);
  // SchedulerTick runs every 300 ms, and pending engine messages are handled every 50 ms.
  scheduler_.start(300);
  connect(&pump_, &QTimer::timeout, this, &TFormBackupConfigurationDialog::ProcessMessages);
  pump_.start(50);
}

TFormBackupConfigurationDialog::~TFormBackupConfigurationDialog() {
  scheduler_.stop();
  pump_.stop();
  // The published choice is dropped, so RestoreFolderTest and RestoreFileTest answer 0 once the
  // dialog is gone.
  PublishRestoreChoice(nullptr);
}

void TFormBackupConfigurationDialog::closeEvent(QCloseEvent* Event) {
  // Closing the window only hides it, like Cancel; the dialog and its timers keep running.
  Event->ignore();
  hide();
}

std::string TFormBackupConfigurationDialog::LongDate(TDateTime T) const { return s_.LongDate(T); }

// ---------------------------------------------------------------- pages

void TFormBackupConfigurationDialog::BuildAccountPage() {
  auto* page = Named(new QWidget, "TabSheetAccount");
  active_ = Named(new QCheckBox(QString::fromUtf8("Activer le module Dravel backup"), page), "CheckBoxActive");
  useDrive_ = Named(new QCheckBox(QString::fromUtf8("Utiliser les paramètres de connection de Dravel drive"), page),
                    "CheckBoxUseDriveParameters");
  accountBox_ = Named(new QGroupBox(QString::fromUtf8("Compte Selvo"), page), "GroupBoxAccount");
  user_ = Named(new QComboBox(accountBox_), "ComboBoxUsername");
  user_->setEditable(true);
  password_ = Named(new QLineEdit(accountBox_), "EditPassword");
  password_->setEchoMode(QLineEdit::Password);
  remember_ = Named(new QCheckBox(QString::fromUtf8("Retenir"), accountBox_), "CheckBoxRememberPassword");
  station_ = Named(new QLineEdit(accountBox_), "EditStation");
  station_->setReadOnly(true);
  stationButton_ = Named(new QPushButton(QString::fromUtf8("Modifier ..."), accountBox_), "ButtonStation");
  stationMenu_ = Named(new QMenu(stationButton_), "PopupMenuStation");
  // Adds a menu entry with its object name and connects it to f.
  auto addStation = [this](const char* name, const char* caption, std::function<void()> f) {
    QAction* a = stationMenu_->addAction(QString::fromUtf8(caption));
    a->setObjectName(name);
    connect(a, &QAction::triggered, this, f);
  };
  addStation("MenuItemNoName", "Aucun nom", [this] { station_->setText(""); Changed(); });
  addStation("MenuItemComputerName", "Nom de la machine", [this] {
    station_->setText(Q(ComputerName()));
    Changed();
  });
  addStation("MenuItemUserName", "Nom de l'utilisateur", [this] {
    std::string user = s_.Configuration->Environment().UserName;
    // An empty user name falls back to the word "Unknown".
    station_->setText(Q(user.empty() ? "Unknown" : user));
    Changed();
  });
  addStation("MenuItemImportName", "Importer un nom depuis le serveur...", [this] { ChooseStationFromServer(); });
  // The current name is offered for editing; Cancel leaves the field as it was.
  addStation("MenuItemNewName", "Définir un nouveau nom...", [this] {
    std::string value = station_->text().toStdString();
    if (s_.InputText(Text("StationNameTitle"), Text("StationNamePrompt"), value)) {
      station_->setText(Q(value));
      Changed();
    }
  });
  connect(stationButton_, &QPushButton::clicked, this,
          [this] { stationMenu_->popup(stationButton_->mapToGlobal(QPoint(0, stationButton_->height()))); });
  auto* a = new QGridLayout(accountBox_);
  a->addWidget(Named(new QLabel(QString::fromUtf8("Nom d'utilisateur :"), accountBox_), "LabelUsername"), 0, 0);
  a->addWidget(user_, 0, 1, 1, 2);
  a->addWidget(Named(new QLabel(QString::fromUtf8("Mot de passe :"), accountBox_), "LabelPassword"), 1, 0);
  a->addWidget(password_, 1, 1);
  a->addWidget(remember_, 1, 2);
  a->addWidget(Named(new QLabel(QString::fromUtf8("Nom du poste :"), accountBox_), "LabelStation"), 2, 0);
  a->addWidget(station_, 2, 1);
  a->addWidget(stationButton_, 2, 2);

  connectionBox_ = Named(new QGroupBox(QString::fromUtf8("Connexion"), page), "GroupBoxConnection");
  encryption_ = Named(new QComboBox(connectionBox_), "ComboBoxEncryption");
  encryption_->addItems({QString::fromUtf8("Aucun"), QString::fromUtf8("TLS explicite"), QString::fromUtf8("TLS implicite")});
  passive_ = Named(new QComboBox(connectionBox_), "ComboBoxPassive");
  passive_->addItems({QString::fromUtf8("Actif"), QString::fromUtf8("Passif")});
  upload_ = Named(new QComboBox(connectionBox_), "ComboBoxUploadLimit");
  download_ = Named(new QComboBox(connectionBox_), "ComboBoxDownloadLimit");
  // One entry per bandwidth step in both boxes; the box index is the step index that
  // BandwidthIndex and BandwidthValue convert.
  for (int i = 0; i < int(kBandwidthSteps.size()); ++i) {
    upload_->addItem(BandwidthCaption(*s_.Localizer, i));
    download_->addItem(BandwidthCaption(*s_.Localizer, i));
  }
  fastDetection_ = Named(new QCheckBox(QString::fromUtf8("Détection rapide du réseau"), connectionBox_),
                         "CheckBoxFastNetworkDetection");
  compression_ = Named(new QCheckBox(QString::fromUtf8("Compression"), connectionBox_), "CheckBoxCompression");
  saveLogs_ = Named(new QCheckBox(QString::fromUtf8("Conserver les journaux de connexion"), connectionBox_),
                    "CheckBoxSaveConnectionLogs");
  integrity_ = Named(new QCheckBox(QString::fromUtf8("Vérifier l'intégrité des données"), connectionBox_),
                     "CheckBoxCheckDataIntegrity");
  auto* c = new QGridLayout(connectionBox_);
  c->addWidget(Named(new QLabel(QString::fromUtf8("Chiffrement :"), connectionBox_), "LabelEncryption"), 0, 0);
  c->addWidget(encryption_, 0, 1);
  c->addWidget(Named(new QLabel(QString::fromUtf8("Mode :"), connectionBox_), "LabelPassive"), 1, 0);
  c->addWidget(passive_, 1, 1);
  c->addWidget(Named(new QLabel(QString::fromUtf8("Envoi :"), connectionBox_), "LabelUploadLimit"), 2, 0);
  c->addWidget(upload_, 2, 1);
  c->addWidget(Named(new QLabel(QString::fromUtf8("Réception :"), connectionBox_), "LabelDownloadLimit"), 3, 0);
  c->addWidget(download_, 3, 1);
  c->addWidget(fastDetection_, 0, 2);
  c->addWidget(compression_, 1, 2);
  c->addWidget(saveLogs_, 2, 2);
  c->addWidget(integrity_, 3, 2);

  proxyBox_ = Named(new QGroupBox(QString::fromUtf8("Proxy"), page), "GroupBoxProxy");
  proxyType_ = Named(new QComboBox(proxyBox_), "ComboBoxProxyType");
  proxyType_->addItems({QString::fromUtf8("Aucun"), QString::fromUtf8("Paramètres du système"), QString::fromUtf8("Manuel")});
  proxyProtocol_ = Named(new QComboBox(proxyBox_), "ComboBoxProxyProtocol");
  proxyProtocol_->addItems({"HTTP", "SOCKS 4", "SOCKS 4A", "SOCKS 5"});
  proxyUrl_ = Named(new QLineEdit(proxyBox_), "EditProxyURL");
  proxyPort_ = Named(new QSpinBox(proxyBox_), "EditProxyPort");
  // The port range matches the clamp applied in LoadControls.
  proxyPort_->setRange(1, 100000);
  proxyUser_ = Named(new QLineEdit(proxyBox_), "EditProxyUsername");
  proxyPassword_ = Named(new QLineEdit(proxyBox_), "EditProxyPassword");
  proxyPassword_->setEchoMode(QLineEdit::Password);
  auto* p = new QGridLayout(proxyBox_);
  p->addWidget(proxyType_, 0, 0);
  p->addWidget(proxyProtocol_, 0, 1);
  p->addWidget(Named(new QLabel(QString::fromUtf8("Adresse :"), proxyBox_), "LabelProxyURL"), 1, 0);
  p->addWidget(proxyUrl_, 1, 1);
  p->addWidget(Named(new QLabel(QString::fromUtf8("Port :"), proxyBox_), "LabelProxyPort"), 1, 2);
  p->addWidget(proxyPort_, 1, 3);
  p->addWidget(Named(new QLabel(QString::fromUtf8("Utilisateur :"), proxyBox_), "LabelProxyUsername"), 2, 0);
  p->addWidget(proxyUser_, 2, 1);
  p->addWidget(Named(new QLabel(QString::fromUtf8("Mot de passe :"), proxyBox_), "LabelProxyPassword"), 2, 2);
  p->addWidget(proxyPassword_, 2, 3);

  retentionBox_ = Named(new QGroupBox(QString::fromUtf8("Conservation des clichés"), page), "GroupBoxRetention");
  maxBackups_ = Named(new QSpinBox(retentionBox_), "EditMaxBackups");
  maxBackups_->setRange(1, 100000);
  maxAgeActive_ = Named(new QCheckBox(QString::fromUtf8("Supprimer les sauvegardes vieilles de plus de"), retentionBox_),
                        "CheckBoxMaxBackupAge");
  maxAge_ = Named(new QSpinBox(retentionBox_), "EditMaxBackupAge");
  maxAge_->setRange(5, 1000);
  auto* r = new QGridLayout(retentionBox_);
  r->addWidget(Named(new QLabel(QString::fromUtf8("Conserver au plus"), retentionBox_), "LabelMaxBackups"), 0, 0);
  r->addWidget(maxBackups_, 0, 1);
  r->addWidget(Named(new QLabel(QString::fromUtf8("sauvegardes successives"), retentionBox_), "LabelMaxBackupsUnit"), 0, 2);
  r->addWidget(maxAgeActive_, 1, 0);
  r->addWidget(maxAge_, 1, 1);
  r->addWidget(Named(new QLabel(QString::fromUtf8("jours"), retentionBox_), "LabelMaxBackupAgeUnit"), 1, 2);
  r->setColumnStretch(3, 1);

  auto* layout = new QVBoxLayout(page);
  layout->addWidget(active_);
  layout->addWidget(useDrive_);
  layout->addWidget(accountBox_);
  layout->addWidget(connectionBox_);
  layout->addWidget(proxyBox_);
  layout->addWidget(retentionBox_);
  layout->addStretch();
  pages_->addTab(page, QString::fromUtf8("Paramètres du compte"));

  // Every control reports edits through Changed, which copies all controls into the working copy;
  // loading_ mutes these calls while LoadControls sets the widgets.
  for (QCheckBox* b : {active_, useDrive_, remember_, fastDetection_, compression_, saveLogs_, integrity_, maxAgeActive_})
    connect(b, &QCheckBox::toggled, this, &TFormBackupConfigurationDialog::Changed);
  for (QComboBox* b : {encryption_, passive_, upload_, download_, proxyType_, proxyProtocol_})
    connect(b, &QComboBox::currentIndexChanged, this, &TFormBackupConfigurationDialog::Changed);
  // textEdited fires only on user edits, so setText in LoadControls does not count as a change.
  for (QLineEdit* e : {password_, proxyUrl_, proxyUser_, proxyPassword_})
    connect(e, &QLineEdit::textEdited, this, &TFormBackupConfigurationDialog::Changed);
  // editTextChanged also fires on setEditText; loading_ keeps that call from reading the controls.
  connect(user_, &QComboBox::editTextChanged, this, &TFormBackupConfigurationDialog::Changed);
  // A drive account chosen in the list brings its password and remember flag.
  connect(user_, &QComboBox::activated, this, [this](int index) {
    QString name = user_->itemText(index);
    const TDriveConfiguration& d = s_.Configuration->Drive;
    // Scans every account slot up to kMaxAccountIndex for the first non-empty name equal to the
    // chosen text; with no match, the password and remember flag stay as they were.
    for (int i = 0; i < kMaxAccountIndex + 1; ++i)
      if (!d.Account(i).Username.empty() && Q(d.Account(i).Username) == name) {
        password_->setText(Q(d.Account(i).Password));
        remember_->setChecked(d.Account(i).RememberPassword);
        break;
      }
    Changed();
  });
  for (QSpinBox* b : {proxyPort_, maxBackups_, maxAge_})
    connect(b, &QSpinBox::valueChanged, this, &TFormBackupConfigurationDialog::Changed);
}

void TFormBackupConfigurationDialog::BuildPathsPage() {
  auto* page = Named(new QWidget, "TabSheetPaths");
  tree_ = new TFileSystemSelectionTreeView(page);
  // The roots are replaced only when a provider is given; otherwise the tree keeps its own.
  if (s_.Roots) tree_->Roots = s_.Roots;
  // Selection changes made while loading are the loaded values, so only later ones mark the
  // settings changed.
  tree_->OnSelectionChanged = [this] {
    if (!loading_) Changed();
  };
  tree_->OnSelectionAdd = [this](TFileSystemSelectionListView* sender, TSelectionType type) { SelectionAdd(sender, type); };
  listsArea_ = Named(new QWidget(page), "PanelLists");
  auto* grid = new QGridLayout(listsArea_);
  grid->setContentsMargins(0, 0, 0, 0);
  const char* boxNames[4] = {"GroupBoxEnabledFolders", "GroupBoxEnabledFiles", "GroupBoxDisabledFolders",
                             "GroupBoxDisabledFiles"};
  const char* captions[4] = {"Répertoires à inclure", "Fichiers à inclure", "Répertoires à exclure", "Fichiers à exclure"};
  const char* viewNames[4] = {"ListViewEnabledFolders", "ListViewEnabledFiles", "ListViewDisabledFolders",
                              "ListViewDisabledFiles"};
  // The four views follow the order of TSelectionType: included folders, included files, excluded
  // folders, excluded files. The 2x2 grid takes t / 2 as the row and t % 2 as the column.
  for (int t = 0; t < 4; ++t) {
    auto* box = Named(new QGroupBox(QString::fromUtf8(captions[t]), listsArea_), boxNames[t]);
    auto* l = new QVBoxLayout(box);
    l->setContentsMargins(4, 4, 4, 4);
    views_[t] = Named(new TFileSystemSelectionListView(box), viewNames[t]);
    l->addWidget(views_[t]);
    grid->addWidget(box, t / 2, t % 2);
    tree_->SetListView(TSelectionType(t), views_[t]);
  }
  auto* splitter = new QSplitter(Qt::Vertical, page);
  splitter->addWidget(tree_);
  splitter->addWidget(listsArea_);
  splitter->setStretchFactor(0, 3);
  splitter->setStretchFactor(1, 2);
  showLists_ = Named(new QCheckBox(QString::fromUtf8("Emplacements"), page), "CheckBoxShowLists");
  showFiles_ = Named(new QCheckBox(QString::fromUtf8("Fichiers"), page), "CheckBoxShowFiles");
  showLists_->setChecked(true);
  connect(showLists_, &QCheckBox::toggled, listsArea_, &QWidget::setVisible);
  connect(showFiles_, &QCheckBox::toggled, this, [this](bool on) { tree_->SetShowFiles(on); });
  volumeLine_ = Named(new QLabel(page), "LabelVolume");
  auto* recount = Named(new QPushButton(QString::fromUtf8("Actualiser"), page), "ButtonRecount");
  // Restarts the size count of the selected locations that volumeLine_ reports.
  connect(recount, &QPushButton::clicked, this, [this] { tree_->RestartCount(); });
  auto* top = new QHBoxLayout;
  top->addWidget(showLists_);
  top->addWidget(showFiles_);
  top->addStretch();
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(volumeLine_, 1);
  bottom->addWidget(recount);
  auto* layout = new QVBoxLayout(page);
  layout->addLayout(top);
  layout->addWidget(splitter, 1);
  layout->addLayout(bottom);
  pages_->addTab(page, QString::fromUtf8("Emplacements à sauvegarder"));
}

void TFormBackupConfigurationDialog::BuildSchedulePage() {
  auto* page = Named(new QWidget, "TabSheetSchedule");
  auto* dates = Named(new QGroupBox(QString::fromUtf8("Fréquence"), page), "GroupBoxDateScheme");
  dateScheme_ = new QButtonGroup(this);
  const char* schemes[4] = {"Jamais", "Quotidienne", "Hebdomadaire", "Mensuelle"};
  const char* schemeNames[4] = {"RadioButtonNever", "RadioButtonDaily", "RadioButtonWeekly", "RadioButtonMonthly"};
  auto* d = new QGridLayout(dates);
  for (int i = 0; i < 4; ++i) {
    auto* b = Named(new QRadioButton(QString::fromUtf8(schemes[i]), dates), schemeNames[i]);
    // The button id is the value stored in DateScheme; Refresh enables the weekdays for 2 and the
    // days of the month for 3.
    dateScheme_->addButton(b, i);
    d->addWidget(b, i, 0, Qt::AlignTop);
  }
  auto* week = new QHBoxLayout;
  QLocale locale;
  for (int i = 0; i < 7; ++i) {
    // In Qt, dayName(1) is Monday, so DaysOfWeek[0] stands for Monday.
    daysOfWeek_[i] = new QCheckBox(locale.dayName(i + 1, QLocale::LongFormat), dates);
    daysOfWeek_[i]->setObjectName(QString("CheckBoxDay%1").arg(i));
    week->addWidget(daysOfWeek_[i]);
    connect(daysOfWeek_[i], &QCheckBox::toggled, this, &TFormBackupConfigurationDialog::Changed);
  }
  week->addStretch();
  d->addLayout(week, 2, 1);
  auto* month = new QGridLayout;
  // Only days 1 to 28 can be picked, 14 to a row in two rows.
  for (int i = 0; i < 28; ++i) {
    daysOfMonth_[i] = new QCheckBox(QString::number(i + 1), dates);
    daysOfMonth_[i]->setObjectName(QString("CheckBoxMonthDay%1").arg(i + 1));
    month->addWidget(daysOfMonth_[i], i / 14, i % 14);
    connect(daysOfMonth_[i], &QCheckBox::toggled, this, &TFormBackupConfigurationDialog::Changed);
  }
  d->addLayout(month, 3, 1);
  d->setColumnStretch(1, 1);

  auto* times = Named(new QGroupBox(QString::fromUtf8("Heure"), page), "GroupBoxTimeScheme");
  timeScheme_ = new QButtonGroup(this);
  auto* asap = Named(new QRadioButton(QString::fromUtf8("Dès que possible"), times), "RadioButtonAsSoonAsPossible");
  auto* between = Named(new QRadioButton(QString::fromUtf8("Démarrer entre"), times), "RadioButtonBetween");
  // Ids 0 and 1 are the TimeScheme values; Refresh enables the two time edits only for 1.
  timeScheme_->addButton(asap, 0);
  timeScheme_->addButton(between, 1);
  timeLow_ = Named(new QTimeEdit(times), "EditTimeLow");
  timeHigh_ = Named(new QTimeEdit(times), "EditTimeHigh");
  timeLow_->setDisplayFormat("HH:mm");
  timeHigh_->setDisplayFormat("HH:mm");
  waitForIdle_ = Named(new QCheckBox(QString::fromUtf8("Attendre que l'ordinateur soit inactif"), times),
                       "CheckBoxWaitForIdle");
  auto* t = new QGridLayout(times);
  t->addWidget(asap, 0, 0);
  t->addWidget(between, 1, 0);
  t->addWidget(timeLow_, 1, 1);
  t->addWidget(Named(new QLabel(QString::fromUtf8("et"), times), "LabelAnd"), 1, 2);
  t->addWidget(timeHigh_, 1, 3);
  t->addWidget(waitForIdle_, 2, 0, 1, 4);
  t->setColumnStretch(4, 1);

  snapshotNow_ = Named(new QPushButton(QString::fromUtf8("Prendre un cliché maintenant"), page), "ButtonSnapshotNow");
  connect(snapshotNow_, &QPushButton::clicked, this, [this] { RequestBackupNow(); });
  nextLine_ = Named(new QLabel(page), "LabelNextBackup");
  lastLine_ = Named(new QLabel(page), "LabelLastBackup");
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(dates);
  layout->addWidget(times);
  layout->addWidget(nextLine_);
  layout->addWidget(lastLine_);
  auto* row = new QHBoxLayout;
  row->addWidget(snapshotNow_);
  row->addStretch();
  layout->addLayout(row);
  layout->addStretch();
  pages_->addTab(page, QString::fromUtf8("Sauvegardes automatiques"));
  // idToggled fires for the button turned off and for the one turned on; only the latter counts,
  // so a switch calls Changed once.
  connect(dateScheme_, &QButtonGroup::idToggled, this, [this](int, bool on) {
    if (on) Changed();
  });
  connect(timeScheme_, &QButtonGroup::idToggled, this, [this](int, bool on) {
    if (on) Changed();
  });
  connect(timeLow_, &QTimeEdit::timeChanged, this, &TFormBackupConfigurationDialog::Changed);
  connect(timeHigh_, &QTimeEdit::timeChanged, this, &TFormBackupConfigurationDialog::Changed);
  connect(waitForIdle_, &QCheckBox::toggled, this, &TFormBackupConfigurationDialog::Changed);
}

void TFormBackupConfigurationDialog::BuildAdvancedPage() {
  auto* page = Named(new QWidget, "TabSheetAdvanced");
  auto* ignore = Named(new QGroupBox(QString::fromUtf8("Fichiers ignorés"), page), "GroupBoxIgnore");
  ignoreTemp_ = Named(new QCheckBox(QString::fromUtf8("Ignorer les fichiers temporaires"), ignore), "CheckBoxIgnoreTemp");
  ignoreHidden_ = Named(new QCheckBox(QString::fromUtf8("Ignorer les fichiers cachés"), ignore), "CheckBoxIgnoreHidden");
  ignoreSystem_ = Named(new QCheckBox(QString::fromUtf8("Ignorer les fichiers système"), ignore), "CheckBoxIgnoreSystem");
  ignoreSizeActive_ = Named(new QCheckBox(QString::fromUtf8("Ignorer les fichiers de plus de"), ignore),
                            "CheckBoxIgnoreSize");
  ignoreSize_ = Named(new QSpinBox(ignore), "EditIgnoreSize");
  ignoreSize_->setRange(1, 10000);
  ignoreMask_ = Named(new QLineEdit(ignore), "EditIgnoreMask");
  auto* maskButton = Named(new QPushButton("...", ignore), "ButtonIgnoreMask");
  maskButton->setMaximumWidth(40);
  connect(maskButton, &QPushButton::clicked, this, [this] { EditMask(); });
  auto* g = new QGridLayout(ignore);
  g->addWidget(ignoreTemp_, 0, 0, 1, 3);
  g->addWidget(ignoreHidden_, 1, 0, 1, 3);
  g->addWidget(ignoreSystem_, 2, 0, 1, 3);
  g->addWidget(ignoreSizeActive_, 3, 0);
  g->addWidget(ignoreSize_, 3, 1);
  g->addWidget(Named(new QLabel(QString::fromUtf8("Mo"), ignore), "LabelIgnoreSizeUnit"), 3, 2);
  g->addWidget(Named(new QLabel(QString::fromUtf8("Masque d'exclusion :"), ignore), "LabelIgnoreMask"), 4, 0);
  auto* maskRow = new QHBoxLayout;
  maskRow->addWidget(ignoreMask_);
  maskRow->addWidget(maskButton);
  g->addLayout(maskRow, 4, 1, 1, 3);
  g->setColumnStretch(3, 1);

  // Builds one retry group; row keeps the label object names apart, as in LabelRetry1 and
  // LabelRetry2.
  auto errorsBox = [&](const char* boxName, const char* caption, QSpinBox*& count, QSpinBox*& delay,
                       const char* countName, const char* delayName, int row) {
    auto* box = Named(new QGroupBox(QString::fromUtf8(caption), page), boxName);
    count = Named(new QSpinBox(box), countName);
    count->setRange(0, 10);
    delay = Named(new QSpinBox(box), delayName);
    delay->setRange(1, 30);
    auto* l = new QGridLayout(box);
    l->addWidget(Named(new QLabel(QString::fromUtf8("Réessayer"), box), (std::string("LabelRetry") + char('0' + row)).c_str()), 0, 0);
    l->addWidget(count, 0, 1);
    l->addWidget(Named(new QLabel(QString::fromUtf8("fois"), box), (std::string("LabelTimes") + char('0' + row)).c_str()), 0, 2);
    l->addWidget(Named(new QLabel(QString::fromUtf8("Attendre"), box), (std::string("LabelWait") + char('0' + row)).c_str()), 1, 0);
    l->addWidget(delay, 1, 1);
    l->addWidget(Named(new QLabel(QString::fromUtf8("minutes entre chaque essai"), box),
                       (std::string("LabelMinutes") + char('0' + row)).c_str()),
                 1, 2);
    l->setColumnStretch(3, 1);
    return box;
  };
  auto* disk = errorsBox("GroupBoxDiskErrors", "Erreurs de lecture sur le disque", maxDiskErrors_, diskDelay_,
                         "EditMaxDiskErrors", "EditDelayAfterDiskError", 1);
  auto* net = errorsBox("GroupBoxNetworkErrors", "Erreurs réseau", maxNetErrors_, netDelay_, "EditMaxNetworkErrors",
                        "EditDelayAfterNetworkError", 2);
  auto* transfers = Named(new QGroupBox(QString::fromUtf8("Transferts"), page), "GroupBoxTransfers");
  connections_ = Named(new QSpinBox(transfers), "EditConnections");
  // The upper bound is the same kMaxBackupConnections that LoadControls clamps the stored value
  // to.
  connections_->setRange(1, kMaxBackupConnections);
  auto* t = new QGridLayout(transfers);
  t->addWidget(Named(new QLabel(QString::fromUtf8("Connexions simultanées :"), transfers), "LabelConnections"), 0, 0);
  t->addWidget(connections_, 0, 1);
  t->setColumnStretch(2, 1);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(ignore);
  layout->addWidget(disk);
  layout->addWidget(net);
  layout->addWidget(transfers);
  layout->addStretch();
  pages_->addTab(page, QString::fromUtf8("Paramètres avancés"));
  for (QCheckBox* b : {ignoreTemp_, ignoreHidden_, ignoreSystem_, ignoreSizeActive_})
    connect(b, &QCheckBox::toggled, this, &TFormBackupConfigurationDialog::Changed);
  for (QSpinBox* b : {ignoreSize_, maxDiskErrors_, diskDelay_, maxNetErrors_, netDelay_, connections_})
    connect(b, &QSpinBox::valueChanged, this, &TFormBackupConfigurationDialog::Changed);
  connect(ignoreMask_, &QLineEdit::textEdited, this, &TFormBackupConfigurationDialog::Changed);
}

void TFormBackupConfigurationDialog::BuildRestorePage() {
  auto* page = Named(new QWidget, "TabSheetRestore");
  restoreStation_ = Named(new QComboBox(page), "ComboBoxRestoreStation");
  // A station chosen here changes only the restore side. The old list is dropped, and
  // identityChanged_ makes the next idle Refresh clear the engine and read the list of the new
  // station.
  connect(restoreStation_, &QComboBox::activated, this, [this](int index) {
    restoreStationValue_ = restoreStation_->itemData(index).toString().toStdString();
    identityChanged_ = true;
    ForgetBackups();
    Refresh();
  });
  backups_ = Named(new QListWidget(page), "ListBoxBackups");
  backups_->setMaximumHeight(120);
  // Choosing another snapshot drops the shown content, and Refresh rebuilds it from the engine;
  // FillBackupList sets loading_, so its own row changes are ignored.
  connect(backups_, &QListWidget::currentRowChanged, this, [this](int) {
    if (loading_) return;
    contentShown_ = false;
    Refresh();
  });
  restoreArea_ = Named(new QStackedWidget(page), "PanelRestoreArea");
  auto* statusPanel = Named(new QWidget, "PanelStatus");
  status_ = Named(new QLabel(statusPanel), "LabelStatus");
  status_->setAlignment(Qt::AlignCenter);
  status_->setWordWrap(true);
  busy_ = Named(new QProgressBar(statusPanel), "ProgressBarBusy");
  // A range of 0 to 0 turns the bar into an endless busy indicator.
  busy_->setRange(0, 0);
  busy_->setMaximumWidth(240);
  retry_ = Named(new QPushButton(QString::fromUtf8("Réessayer"), statusPanel), "ButtonRetry");
  interrupt_ = Named(new QPushButton(QString::fromUtf8("Interrompre"), statusPanel), "ButtonInterrupt");
  retry_->hide();  // shown after a failure only
  connect(retry_, &QPushButton::clicked, this, [this] { Retry(); });
  connect(interrupt_, &QPushButton::clicked, this, [this] { StopBackup(); });
  auto* sl = new QVBoxLayout(statusPanel);
  sl->addStretch();
  sl->addWidget(status_);
  auto* busyRow = new QHBoxLayout;
  busyRow->addStretch();
  busyRow->addWidget(busy_);
  busyRow->addStretch();
  sl->addLayout(busyRow);
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addStretch();
  buttonRow->addWidget(retry_);
  buttonRow->addWidget(interrupt_);
  buttonRow->addStretch();
  sl->addLayout(buttonRow);
  sl->addStretch();
  // Page 0 of restoreArea_ is the status panel and page 1 the content tree; Refresh picks between
  // them by contentShown_.
  content_ = Named(new QTreeWidget, "TreeViewContent");
  content_->setColumnCount(3);
  content_->setHeaderLabels({QString::fromUtf8("Nom"), QString::fromUtf8("Taille"), QString::fromUtf8("Date")});
  content_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  content_->header()->setStretchLastSection(false);
  content_->header()->resizeSection(1, 100);
  content_->header()->resizeSection(2, 150);
  content_->setUniformRowHeights(true);
  // The children of a folder are read from the engine only when it is first expanded.
  connect(content_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { AddContentChildren(item); });
  restoreArea_->addWidget(statusPanel);
  restoreArea_->addWidget(content_);
  restoreButton_ = Named(new QPushButton(QString::fromUtf8("Restaurer les éléments sélectionnés..."), page),
                         "ButtonRestore");
  deleteAll_ = Named(new QPushButton(QString::fromUtf8("Effacer tous les clichés du compte"), page), "ButtonDeleteAll");
  connect(restoreButton_, &QPushButton::clicked, this, [this] { AskRestore(); });
  connect(deleteAll_, &QPushButton::clicked, this, [this] { DeleteAllBackups(); });
  occupied_ = Named(new QLabel(page), "LabelOccupied");
  use_ = Named(new QProgressBar(page), "ProgressBarUse");
  use_->setRange(0, 100);
  use_->setMaximumWidth(200);
  auto* top = new QHBoxLayout;
  top->addWidget(Named(new QLabel(QString::fromUtf8("Poste :"), page), "LabelRestoreStation"));
  top->addWidget(restoreStation_, 1);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(restoreButton_);
  bottom->addWidget(deleteAll_);
  bottom->addStretch();
  auto* useRow = new QHBoxLayout;
  useRow->addWidget(occupied_, 1);
  useRow->addWidget(use_);
  auto* layout = new QVBoxLayout(page);
  layout->addLayout(top);
  layout->addWidget(backups_);
  layout->addWidget(restoreArea_, 1);
  layout->addLayout(bottom);
  layout->addLayout(useRow);
  pages_->addTab(page, QString::fromUtf8("Restauration"));
}

// ---------------------------------------------------------------- working copy

void TFormBackupConfigurationDialog::LoadControls() {
  // loading_ mutes Changed and the other handlers while the widgets are set, so the working copy
  // is not read back half-filled.
  loading_ = true;
  const TBackupConfiguration& b = working_;
  active_->setChecked(b.Active);
  useDrive_->setChecked(b.UseDriveConnectionParameters);
  user_->clear();
  std::vector<std::string> users;
  // The accounts come from the provider when one is given. Otherwise each drive account with a
  // non-empty name is listed, and slot 0 is looked at even when Accounts is 0.
  if (s_.DriveUsers) users = s_.DriveUsers();
  else {
    const TDriveConfiguration& d = s_.Configuration->Drive;
    for (int i = 0; i < std::max(1, d.Accounts) && i <= kMaxAccountIndex; ++i)
      if (!d.Account(i).Username.empty()) users.push_back(d.Account(i).Username);
  }
  for (const std::string& u : users) user_->addItem(Q(u));
  user_->setEditText(Q(b.Username));
  password_->setText(Q(b.Password));
  remember_->setChecked(b.RememberPassword);
  station_->setText(Q(b.Station));
  // Stored indexes are clamped into each box's range, so an out-of-range saved value shows the
  // nearest entry instead of no selection.
  encryption_->setCurrentIndex(std::clamp(b.Encryption, 0, 2));
  passive_->setCurrentIndex(std::clamp(b.Passive, 0, 1));
  upload_->setCurrentIndex(BandwidthIndex(b.UploadLimit));
  download_->setCurrentIndex(BandwidthIndex(b.DownloadLimit));
  fastDetection_->setChecked(b.FastNetworkDetection);
  compression_->setChecked(b.Compression);
  saveLogs_->setChecked(b.SaveConnectionLogs);
  integrity_->setChecked(b.CheckDataIntegrity);
  proxyType_->setCurrentIndex(std::clamp(b.ProxyType, 0, 2));
  proxyProtocol_->setCurrentIndex(std::clamp(b.ProxyProtocol, 0, 3));
  proxyUrl_->setText(Q(b.ProxyURL));
  proxyPort_->setValue(std::clamp(b.ProxyPort, 1, 100000));
  proxyUser_->setText(Q(b.ProxyUsername));
  proxyPassword_->setText(Q(b.ProxyPassword));
  maxBackups_->setValue(b.MaxBackups);
  maxAgeActive_->setChecked(b.MaxBackupAgeActive);
  maxAge_->setValue(b.MaxBackupAge);
  // The four selection lists are set inside one update block and normalized before it ends.
  tree_->BeginSelectionUpdate();
  // Selections are stored as UTF-16 and edited as UTF-8.
  for (int t = 0; t < 4; ++t) tree_->SelectionStrings(TSelectionType(t)).SetText(Platform::Utf16ToUtf8(b.Selection[size_t(t)]));
  tree_->NormalizeSelection();
  tree_->EndSelectionUpdate();
  if (QAbstractButton* r = dateScheme_->button(std::clamp(b.DateScheme, 0, 3))) r->setChecked(true);
  for (int i = 0; i < 7; ++i) daysOfWeek_[i]->setChecked(b.DaysOfWeek[size_t(i)] != 0);
  for (int i = 0; i < 28; ++i) daysOfMonth_[i]->setChecked(b.DaysOfMonth[size_t(i)] != 0);
  if (QAbstractButton* r = timeScheme_->button(std::clamp(b.TimeScheme, 0, 1))) r->setChecked(true);
  // Only the fraction of the day counts: 0.5 gives 12:00, and a value that rounds to 86400 seconds
  // wraps to 00:00.
  auto time = [](TDateTime t) { return QTime(0, 0).addSecs(int(std::lround((t - std::floor(t)) * 86400)) % 86400); };
  timeLow_->setTime(time(b.TimeLow));
  timeHigh_->setTime(time(b.TimeHigh));
  waitForIdle_->setChecked(b.WaitForIdle);
  ignoreTemp_->setChecked(b.IgnoreTemp);
  ignoreHidden_->setChecked(b.IgnoreHidden);
  ignoreSystem_->setChecked(b.IgnoreSystem);
  ignoreSizeActive_->setChecked(b.IgnoreSizeActive);
  ignoreSize_->setValue(b.IgnoreSize);
  ignoreMask_->setText(Q(b.IgnoreMask));
  maxDiskErrors_->setValue(b.MaxDiskErrors);
  diskDelay_->setValue(b.DelayAfterDiskError);
  maxNetErrors_->setValue(b.MaxNetworkErrors);
  netDelay_->setValue(b.DelayAfterNetworkError);
  connections_->setValue(std::clamp(b.Connections, 1, kMaxBackupConnections));
  // Refresh comes only after loading_ is cleared, since it returns at once while loading.
  loading_ = false;
  Refresh();
}

void TFormBackupConfigurationDialog::ReadControls() {
  TBackupConfiguration& b = working_;
  b.Active = active_->isChecked();
  b.UseDriveConnectionParameters = useDrive_->isChecked();
  // The user name is trimmed; the other texts are kept exactly as typed.
  b.Username = user_->currentText().trimmed().toStdString();
  b.Password = password_->text().toStdString();
  b.RememberPassword = remember_->isChecked();
  b.Station = station_->text().toStdString();
  b.Encryption = encryption_->currentIndex();
  b.Passive = passive_->currentIndex();
  b.UploadLimit = BandwidthValue(upload_->currentIndex());
  b.DownloadLimit = BandwidthValue(download_->currentIndex());
  b.FastNetworkDetection = fastDetection_->isChecked();
  b.Compression = compression_->isChecked();
  b.SaveConnectionLogs = saveLogs_->isChecked();
  b.CheckDataIntegrity = integrity_->isChecked();
  b.ProxyType = proxyType_->currentIndex();
  b.ProxyProtocol = proxyProtocol_->currentIndex();
  b.ProxyURL = proxyUrl_->text().toStdString();
  b.ProxyPort = proxyPort_->value();
  b.ProxyUsername = proxyUser_->text().toStdString();
  b.ProxyPassword = proxyPassword_->text().toStdString();
  b.MaxBackups = maxBackups_->value();
  b.MaxBackupAgeActive = maxAgeActive_->isChecked();
  b.MaxBackupAge = maxAge_->value();
  for (int t = 0; t < 4; ++t)
    b.Selection[size_t(t)] = Platform::Utf8ToUtf16(tree_->SelectionStrings(TSelectionType(t)).Text());
  // checkedId is -1 when no button is checked, which is stored as scheme 0.
  b.DateScheme = std::max(0, dateScheme_->checkedId());
  for (int i = 0; i < 7; ++i) b.DaysOfWeek[size_t(i)] = daysOfWeek_[i]->isChecked() ? 1 : 0;
  for (int i = 0; i < 28; ++i) b.DaysOfMonth[size_t(i)] = daysOfMonth_[i]->isChecked() ? 1 : 0;
  b.TimeScheme = std::max(0, timeScheme_->checkedId());
  // Times are stored as a fraction of a day: 06:00 gives 21600 / 86400 = 0.25.
  b.TimeLow = QTime(0, 0).secsTo(timeLow_->time()) / 86400.0;
  b.TimeHigh = QTime(0, 0).secsTo(timeHigh_->time()) / 86400.0;
  b.WaitForIdle = waitForIdle_->isChecked();
  b.IgnoreTemp = ignoreTemp_->isChecked();
  b.IgnoreHidden = ignoreHidden_->isChecked();
  b.IgnoreSystem = ignoreSystem_->isChecked();
  b.IgnoreSizeActive = ignoreSizeActive_->isChecked();
  b.IgnoreSize = ignoreSize_->value();
  b.IgnoreMask = ignoreMask_->text().toStdString();
  b.MaxDiskErrors = maxDiskErrors_->value();
  b.DelayAfterDiskError = diskDelay_->value();
  b.MaxNetworkErrors = maxNetErrors_->value();
  b.DelayAfterNetworkError = netDelay_->value();
  b.Connections = connections_->value();
}

void TFormBackupConfigurationDialog::Changed() {
  if (loading_) return;
  ReadControls();
  Refresh();
}

void TFormBackupConfigurationDialog::Open(TBackupPage Page) {
  // A hidden dialog reloads from the saved configuration, dropping edits that were not applied
  // before it was hidden; a visible one keeps them.
  if (isHidden()) {
    working_ = s_.Configuration->Backup;
    restoreStationValue_ = working_.Station;
    LoadControls();
  }
  pages_->setCurrentIndex(Page);
  if (Page == bpPaths) tree_->SetActive(true);
  // The station list is read from the server each time the restore tab is opened this way.
  if (Page == bpRestore) FillStations(restoreStation_, false);
  show();
  raise();
  activateWindow();
  Refresh();
  if (Page == bpRestore) backups_->setFocus();
}

bool TFormBackupConfigurationDialog::ApplyPendingChanges() {
  // While loading_ is set, the widgets are not read back into the working copy.
  if (!loading_) ReadControls();
  // Nothing is saved when the copy equals the configuration; the result is true either way.
  if (BackupConfigurationEqual(working_, s_.Configuration->Backup)) return true;
  Apply();
  return true;
}

void TFormBackupConfigurationDialog::Apply() {
  ReadControls();
  TConfiguration& c = *s_.Configuration;
  // When BackupIdentityEqual reports a difference, the shown list is dropped, the engine is
  // cleared on the next idle Refresh, and the restore tab follows the new station.
  if (!BackupIdentityEqual(working_, c.Backup)) {
    ForgetBackups();
    identityChanged_ = true;
    restoreStationValue_ = working_.Station;
  }
  // The dates belong to the scheduler: the working copy never moves them back.
  const TDateTime last = c.Backup.LastBackup, success = c.Backup.LastSuccessfulBackup;
  c.Backup = working_;
  c.Backup.LastBackup = last;
  c.Backup.LastSuccessfulBackup = success;
  try {
    c.SaveAll();
  } catch (const std::exception& e) {
    if (s_.Dialogs) s_.Dialogs->MessageBox(this, e.what(), "Dravel", bkError, bbOk);
  }
  // The copy is reloaded from the configuration, so it also takes the dates kept above.
  working_ = c.Backup;
  LoadControls();
  const bool fromDrive = c.Backup.UseDriveConnectionParameters;
  // The engine's limits come from the drive settings while those are used, and from the backup
  // settings otherwise.
  s_.Backup->AssignBandwidthLimits(fromDrive ? c.Drive.UploadLimit : c.Backup.UploadLimit,
                                   fromDrive ? c.Drive.DownloadLimit : c.Backup.DownloadLimit);
}

bool TFormBackupConfigurationDialog::BackupLogin(bool Force) {
  TBackupConfiguration& b = s_.Configuration->Backup;
  // Without Force, a stored name and password are enough and no dialog is shown.
  if (!Force && !b.Username.empty() && !b.Password.empty()) return true;
  TFormLoginDialog* login = s_.LoginDialog;
  // A login dialog that is already on screen is not reused; the call fails instead.
  if (!login || login->isVisible()) return false;
  std::string title = Force ? Text("InvalidPassword") + "\r\n" + Text("BackupLoginNeeded") : Text("BackupLoginNeeded");
  login->Prepare(title, Force, b.Username, true, b.Password, true, b.RememberPassword);
  if (!b.Username.empty()) login->PasswordEdit()->setFocus();  // the name is known: the password is asked
  if (!s_.Dialogs || s_.Dialogs->ShowModal(login) != QDialog::Accepted) return false;
  b.Username = login->Username();
  b.Password = login->Password();
  b.RememberPassword = login->Remember();
  // A failed save is ignored; the login still counts for this run.
  try {
    s_.Configuration->SaveAll();
  } catch (const std::exception&) {
  }
  // Only the account fields of the working copy are updated, so other edits not yet applied
  // survive.
  working_.Username = b.Username;
  working_.Password = b.Password;
  working_.RememberPassword = b.RememberPassword;
  return true;
}

Common::TBackupEngineConfiguration TFormBackupConfigurationDialog::Parameters(bool RestoreStation) {
  TBackupConfiguration& b = s_.Configuration->Backup;
  std::string station = b.Station;
  // For the restore side, the station chosen on the restore tab is put in for this one call, and
  // the saved one is put back after it.
  if (RestoreStation) b.Station = restoreStationValue_;
  Common::TBackupEngineConfiguration p = s_.Configuration->BackupParameters(endpoint_.Handle());
  b.Station = station;  // the record keeps its own copy of the texts
  // Every task starts with these parameters: the engine takes the connection
  // count saved in the settings with them.
  s_.Backup->SetConnections(b.Connections);
  return p;
}

// ---------------------------------------------------------------- scheduler

void TFormBackupConfigurationDialog::SchedulerTick() {
  TBackupConfiguration& b = s_.Configuration->Backup;
  const TDateTime now = s_.Clock->Now();
  // A due backup only sets pending_; it starts on a tick when the engine is idle (state 0), so a
  // due time that falls during another task is not lost.
  if (BackupDue(b, now, s_.Clock->IdleMs())) pending_ = true;
  nextLine_->setText(Q(NextBackupLine(*s_.Localizer, b, now, s_.LongDate)));
  lastLine_->setText(Q(LastBackupLine(*s_.Localizer, b, now, s_.LongDate)));
  const int state = s_.Backup->State();
  if (pending_ && state == 0) StartBackup();
  ++ticks_;
  // During a backup, every 60th tick (about 18 seconds at 300 ms) stamps LastBackup and saves that
  // value alone.
  if (s_.Backup->State() == btWrite && ticks_ % 60 == 0) {
    b.LastBackup = now;
    working_.LastBackup = now;
    try {
      s_.Configuration->SaveValue("LastBackup");
    } catch (const std::exception&) {
    }
  }
  // Shows the selected size with the file and folder counts; a note is added while the tree is
  // active and still counting.
  std::string volume = Common::Format(Text("SelectedVolume"), {Common::SizeText(tree_->SelectedVolume()),
                                                               tree_->FileCount(), tree_->FolderCount()});
  if (!tree_->CountDone() && tree_->Active()) volume += Text("CountInProgress");
  volumeLine_->setText(Q(volume));
  lastState_ = state;
}

void TFormBackupConfigurationDialog::StartBackup() {
  // pending_ is cleared first, so the next tick does not start the same backup again.
  pending_ = false;
  TBackupConfiguration& b = s_.Configuration->Backup;
  const TDateTime now = s_.Clock->Now();
  // LastBackup is stamped and saved before the engine starts; jobStart_ keeps the start time for
  // LastSuccessfulBackup.
  b.LastBackup = now;
  working_.LastBackup = now;
  jobStart_ = now;
  try {
    s_.Configuration->SaveValue("LastBackup");
  } catch (const std::exception&) {
  }
  s_.Backup->Write(Parameters(false));
}

void TFormBackupConfigurationDialog::RequestBackupNow() {
  pending_ = true;
  Refresh();
}

void TFormBackupConfigurationDialog::StopBackup() {
  if (s_.Backup->State() != 0) s_.Backup->Stop();
  // Pending engine messages are handled at once instead of on the next pump tick.
  ProcessMessages();
}

void TFormBackupConfigurationDialog::AskMissedBackup() {
  std::string text =
      MissedBackupQuestion(*s_.Localizer, s_.Configuration->Backup, s_.Clock->Now(), s_.LongDate);
  // Nothing is asked when MissedBackupQuestion returns no text; Yes sets pending_ for the next
  // scheduler tick.
  if (text.empty() || !s_.Dialogs) return;
  if (s_.Dialogs->MessageBox(nullptr, text, Text("MissedBackupTitle"), bkQuestion, bbYesNo) == brYes) pending_ = true;
}

// ---------------------------------------------------------------- engine messages

void TFormBackupConfigurationDialog::ProcessMessages() {
  if (handling_) return;  // a dialog opened by a message: the rest waits for it
  // handling_ is set around the pump, so a timer tick inside a modal dialog's event loop returns
  // at once.
  handling_ = true;
  endpoint_.Pump([this](const Platform::TMessage& m) { return HandleMessage(m); });
  handling_ = false;
}

intptr_t TFormBackupConfigurationDialog::HandleMessage(const Platform::TMessage& Message) {
  // WParam carries the job kind handed to JobStarted and JobFinished.
  switch (Message.Msg) {
    case 0x801:
      JobStarted(int(Message.WParam));
      return 0;
    case 0x803:
      JobFinished(int(Message.WParam));
      return 0;
    default:
      return 0;  // the report (0x805) and anything else: nothing of ours to do
  }
}

void TFormBackupConfigurationDialog::ShowBackupBalloon(const std::string& Text, const std::string& Title,
                                                       TBalloonKind Kind, int Ms) {
  tray_->SetShown(true);
  tray_->ShowBalloon(Q(Text), Q(Title), Kind, Ms);
}

void TFormBackupConfigurationDialog::JobStarted(int Kind) {
  lastKind_ = Kind;
  snapshotNow_->setEnabled(false);
  retry_->hide();
  error_->ClearContent();
  // A new read, write or delete drops the shown snapshot list; a restore, as the job or as the
  // engine state, keeps it.
  if (s_.Backup->State() != btRestore && Kind != btRestore) ForgetBackups();
  Refresh();
  tray_->SelectIconSet(&backupIcons_);
  tray_->SetToolTip(status_->text());
  tray_->SetShown(true);
  tray_->ShowBalloon("", "", bkNone, 0);
  interrupt_->show();
}

void TFormBackupConfigurationDialog::JobFinished(int Kind) {
  snapshotNow_->setEnabled(true);
  interrupt_->hide();
  tray_->SetShown(false);
  const int32_t code = s_.Backup->ErrorCode();
  // After a read, write or delete, the list is refilled when the engine is ready: for this
  // machine's station after a write, and for the restore tab's station otherwise.
  if (Kind == btRead || Kind == btWrite || Kind == btDelete) {
    if (Kind == btWrite) pending_ = false;
    if (s_.Backup->IsReady()) {
      FillBackupList(Kind == btWrite ? s_.Configuration->Backup.Station : restoreStationValue_);
    } else if (code != kLoginRefused) {
      pending_ = false;
    }
  }
  if (code == 0) {
    tray_->SelectIconSet(&successIcons_);
    tray_->SetToolTip(Q("Dravel backup\r\n" + Text("OperationComplete")));
    const bool errors = s_.Backup->ErrorCount() != 0;
    if (Kind == btWrite) {
      // Only a backup that ended well counts as made.
      TBackupConfiguration& b = s_.Configuration->Backup;
      // The start time recorded by StartBackup is used; without one, the current time.
      b.LastSuccessfulBackup = jobStart_ != 0 ? jobStart_ : s_.Clock->Now();
      working_.LastSuccessfulBackup = b.LastSuccessfulBackup;
      try {
        s_.Configuration->SaveValue("LastSuccessfulBackup");
      } catch (const std::exception&) {
      }
      // A balloon with errors stays for 15 seconds, a clean one for 5.
      ShowBackupBalloon(errors ? Text("BackupDone") + "\r\n" + Text("SomeErrorHappened") : Text("BackupDone"),
                        "Dravel backup", bkInfo, errors ? 15000 : 5000);
    } else if (Kind == btRestore) {
      ShowBackupBalloon(errors ? Text("RestoreDone") + "\r\n" + Text("SomeErrorHappened") : Text("RestoreDone"),
                        errors ? "Dravel backup" : "Dravel Backup", bkInfo, errors ? 15000 : 5000);
    }
  } else if (code == kLoginRefused) {
    // Pending edits are applied first, so the login dialog and the restarted task use the saved
    // account; a cancelled login drops pending_.
    if (!ApplyPendingChanges()) {
      pending_ = false;
    } else if (BackupLogin(true)) {
      // The restart uses the restore tab's station for every task except a backup write.
      s_.Backup->Restart(Parameters(Kind != btWrite));
      working_ = s_.Configuration->Backup;
      LoadControls();
    } else {
      pending_ = false;
    }
  } else {
    // The heading and the balloon name the task that failed.
    static const char* headings[5] = {"Error", "FailedToRetrieveBackupList", "FailedToSaveBackup",
                                      "FailedToRestoreBackup", "FailedToDeleteBackup"};
    // Kinds 1 to 4 each pick their own heading; any other kind uses the plain "Error" key.
    const std::string heading = Text(headings[Kind >= 1 && Kind <= 4 ? Kind : 0]);
    error_->Fill(heading, code, s_.Backup->ErrorText(), *s_.Localizer);
    tray_->SelectIconSet(&errorIcons_);
    tray_->SetToolTip(Q("Dravel backup\r\n" + Text("Error")));
    // A task cancelled by the user still gets its error details and the Retry button, but no
    // balloon.
    if (code != kCanceledByUser)
      ShowBackupBalloon(heading + "\r\n" + Text("ClickThereForMoreInfo"), "Dravel Backup", bkFail, 10000);
    retry_->show();
  }
  Refresh();
  // Done after Refresh, as the last step; SendPageRequest sends the request without waiting for
  // it.
  if (code == kMigrationNeeded) {
    // The account still holds backups of the old layout: the service is asked to move them.
    const TBackupConfiguration& b = s_.Configuration->Backup;
    s_.SendPageRequest(MigrationRequestUrl(Common::ServiceWebBase(), b.Station, b.Username, b.Password, NewWebSession()));
  }
}

void TFormBackupConfigurationDialog::IconClicked() {
  // Error details not yet seen are shown first. A running write or restore then opens the progress
  // dialog. An idle engine with file errors after a task without an error code opens the results.
  if (error_->HasContent() && !error_->isVisible() && s_.Dialogs) s_.Dialogs->ShowModal(error_.get());
  const int state = s_.Backup->State();
  tray_->SetShown(state != 0);
  if ((state == btWrite || state == btRestore) && s_.Dialogs) {
    s_.Dialogs->ShowModal(progress_.get());
  } else if (state == 0 && s_.Backup->ErrorCode() == 0 && s_.Backup->ErrorCount() > 0 && s_.Dialogs) {
    results_->SetText(s_.Backup->Errors(Text("FileErrorsHeader"), Text("FolderErrorsHeader"), Text("ErrorGroupFormat")));
    results_->raise();
    s_.Dialogs->ShowModal(results_.get());
  }
}

void TFormBackupConfigurationDialog::BalloonHidden() {
  // While a task runs, the icon stays; once the engine is idle, it goes away with the balloon.
  if (s_.Backup->State() == 0) tray_->SetShown(false);
}

// ---------------------------------------------------------------- restore page

void TFormBackupConfigurationDialog::ForgetBackups() {
  // loading_ keeps the row change caused by clear() from calling Refresh.
  loading_ = true;
  backups_->clear();
  content_->clear();
  contentShown_ = false;
  loading_ = false;
}

void TFormBackupConfigurationDialog::FillBackupList(const std::string& Station) {
  loading_ = true;
  backups_->clear();
  content_->clear();
  contentShown_ = false;
  // The engine is locked while its list and space figures are read, and unlocked before the row is
  // selected below.
  s_.Backup->Lock();
  const int count = s_.Backup->BackupCount();
  for (int i = 0; i < count; ++i) {
    const QDateTime when = DateTimeOf(s_.Backup->BackupDate(i));
    QLocale locale;
    // Items are numbered from 1, and a snapshot whose state lacks bit 0 is shown in red.
    std::string text = Common::Format(Text("BackupListItem"),
                                      {int32_t(i + 1), locale.toString(when.date(), QLocale::ShortFormat).toStdString(),
                                       locale.toString(when.time(), LongTimeFormat(locale)).toStdString()});
    auto* item = new QListWidgetItem(Q(text), backups_);
    if (!(s_.Backup->BackupState(i) & 1)) item->setForeground(Qt::red);
  }
  const int64_t used = s_.Backup->UsedSpace(), available = s_.Backup->AvailableSpace();
  s_.Backup->Unlock();
  // The last snapshot in the list is selected.
  if (count > 0) backups_->setCurrentRow(count - 1);
  // The + 1 avoids dividing by zero when nothing is available: 500 used of 1000 gives 49.95, shown
  // as 50.
  const double percent = 100.0 * double(used) / double(available + 1);
  occupied_->setText(Q(Common::Format(Text("BackupOccupiedSize"),
                                      {Common::SizeText(used), Common::SizeText(available), percent})));
  use_->setValue(int(std::lround(percent)));
  // The account and station the list was read for; Refresh compares them to decide whether the
  // list still matches.
  loadedUser_ = s_.Configuration->Backup.Username;
  loadedPassword_ = s_.Configuration->Backup.Password;
  loadedStation_ = Station;
  loadedKnown_ = true;
  loading_ = false;
}

void TFormBackupConfigurationDialog::ShowContent() {
  content_->clear();
  const int backup = backups_->currentRow();
  s_.Backup->Lock();
  // A row outside the engine's list (no selection gives -1) leaves the tree empty but still marks
  // the content as shown.
  if (backup >= 0 && backup < s_.Backup->BackupCount()) {
    const int roots = s_.Backup->BackupRootCount(backup);
    for (int r = 0; r < roots; ++r) {
      TBackupNode node = s_.Backup->BackupRoot(backup, r);
      auto* item = new QTreeWidgetItem(content_);
      item->setText(0, Q(s_.Backup->NodeName(node)));
      // The node handle is stored as an integer under rNode and turned back into a TBackupNode on
      // expansion and restore.
      item->setData(0, rNode, QVariant::fromValue<quintptr>(quintptr(node)));
      item->setIcon(0, TShellIcons::Instance().Folder(false));
      // ItemIsAutoTristate lets Qt derive a folder's check state from its children once they are
      // added.
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate);
      item->setCheckState(0, Qt::Unchecked);
      if (!(s_.Backup->NodeState(node) & 1)) item->setForeground(0, Qt::red);
      // The arrow is forced for folders that have sub-nodes, since their children are added only
      // on expansion.
      item->setChildIndicatorPolicy(s_.Backup->SubNodeCount(node) ? QTreeWidgetItem::ShowIndicator
                                                                  : QTreeWidgetItem::DontShowIndicator);
    }
  }
  s_.Backup->Unlock();
  contentShown_ = true;
}

void TFormBackupConfigurationDialog::AddContentChildren(QTreeWidgetItem* Item) {
  // rListed makes a second expansion add nothing.
  if (Item->data(0, rListed).toBool()) return;
  Item->setData(0, rListed, true);
  auto node = TBackupNode(Item->data(0, rNode).value<quintptr>());
  const Qt::CheckState parentState = Item->checkState(0);
  QLocale locale;
  QList<QTreeWidgetItem*> children;
  s_.Backup->Lock();
  const int count = s_.Backup->SubNodeCount(node);
  for (int i = 0; i < count; ++i) {
    TBackupNode sub = s_.Backup->SubNode(node, i);
    auto* child = new QTreeWidgetItem;
    const std::string name = s_.Backup->NodeName(sub);
    child->setText(0, Q(name));
    child->setData(0, rNode, QVariant::fromValue<quintptr>(quintptr(sub)));
    child->setFlags(child->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate);
    // New children take the state of a fully checked parent; under a partial or unchecked parent
    // they start unchecked.
    child->setCheckState(0, parentState == Qt::Checked ? Qt::Checked : Qt::Unchecked);
    // NodeType 1 is shown as a file with its size and date; every other type as a folder.
    if (s_.Backup->NodeType(sub) == 1) {
      child->setIcon(0, TShellIcons::Instance().File(name));
      child->setText(1, Q(Common::SizeText(s_.Backup->NodeSize(sub))));
      child->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
      child->setText(2, locale.toString(DateTimeOf(s_.Backup->NodeDate(sub)), QLocale::ShortFormat));
    } else {
      child->setIcon(0, TShellIcons::Instance().Folder(false));
      child->setChildIndicatorPolicy(s_.Backup->SubNodeCount(sub) ? QTreeWidgetItem::ShowIndicator
                                                                  : QTreeWidgetItem::DontShowIndicator);
    }
    if (!(s_.Backup->NodeState(sub) & 1)) child->setForeground(0, Qt::red);
    children << child;
  }
  s_.Backup->Unlock();
  // The children are added in one call, after the engine is unlocked.
  Item->addChildren(children);
}

void TFormBackupConfigurationDialog::AskRestore() {
  if (!s_.Dialogs || s_.Dialogs->ShowModal(restore_.get()) != QDialog::Accepted) return;
  RestoreSelected(restore_->Options());
}

void TFormBackupConfigurationDialog::RestoreSelected(const TRestoreOptions& Options) {
  // Only an idle engine starts a restore.
  if (s_.Backup->State() != 0) return;
  auto choice = std::make_shared<TRestoreChoice>();
  choice->Snapshot = backups_->currentRow();
  choice->Options = Options;
  // Everything held by a checked node, read from the engine now, once.
  std::function<void(TBackupNode)> all = [&](TBackupNode n) {
    choice->Selected.insert(n);
    const int count = s_.Backup->SubNodeCount(n);
    for (int i = 0; i < count; ++i) all(s_.Backup->SubNode(n, i));
  };
  // A checked item adds its whole subtree from the engine, including nodes never expanded in the
  // tree. A partly checked item adds only itself and goes on with its shown children. Unchecked
  // items add nothing but are still walked.
  std::function<void(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* item) {
    auto node = TBackupNode(item->data(0, rNode).value<quintptr>());
    if (item->checkState(0) == Qt::Checked) {
      all(node);
      return;
    }
    if (item->checkState(0) == Qt::PartiallyChecked) choice->Selected.insert(node);
    for (int i = 0; i < item->childCount(); ++i) walk(item->child(i));
  };
  // The engine stays locked for the whole walk, since all() reads its sub-nodes.
  s_.Backup->Lock();
  for (int i = 0; i < content_->topLevelItemCount(); ++i) walk(content_->topLevelItem(i));
  s_.Backup->Unlock();
  // Published before Restore, so the test callbacks see this choice from their first call.
  PublishRestoreChoice(choice);
  // The destination is handed to the engine as UTF-16.
  s_.Backup->Restore(Parameters(true), RestoreFolderTest, RestoreFileTest, Platform::Utf8ToUtf16(Options.Destination));
  ProcessMessages();
}

void TFormBackupConfigurationDialog::DeleteAllBackups() {
  // Asks for Yes before deleting; the delete uses the restore tab's station.
  if (!s_.Dialogs || s_.Backup->State() != 0) return;
  if (s_.Dialogs->MessageBox(this, Text("DeleteAllBackupText"), Text("DeleteAllBackupTitle"), bkWarning, bbYesNo) !=
      brYes)
    return;
  s_.Backup->Delete(Parameters(true));
  ProcessMessages();
}

void TFormBackupConfigurationDialog::Retry() {
  ApplyPendingChanges();
  // A refused login asks for the password again, and a cancel ends the retry.
  if (s_.Backup->ErrorCode() == kLoginRefused && !BackupLogin(true)) return;
  if (s_.Backup->State() != 0) return;
  // The engine is cleared and the list read again for the restore tab's station.
  s_.Backup->Clear();
  s_.Backup->Read(Parameters(true));
  working_ = s_.Configuration->Backup;
  LoadControls();
}

void TFormBackupConfigurationDialog::FillStations(QComboBox* Box, bool) {
  std::string names;
  int32_t code = 0;
  std::string text;
  // A failed enumeration leaves only the entries added below.
  if (!s_.Backup->EnumerateBackupNames(Parameters(false), names, code, text)) names.clear();
  Box->clear();
  // One name per line; blank lines are skipped and names trimmed.
  QStringList lines = Q(names).split('\n');
  std::vector<QString> entries;
  for (const QString& l : lines)
    if (!l.trimmed().isEmpty()) entries.push_back(l.trimmed());
  bool hasCurrent = false, hasEmpty = false;
  for (const QString& e : entries) {
    Box->addItem(e, e);
    hasCurrent = hasCurrent || e.toStdString() == restoreStationValue_;
  }
  // The no-station entry is put first, with an empty value as its data.
  if (!hasEmpty) Box->insertItem(0, Q(Text("NoStationName")), QString());
  // The current station is appended when the server does not list it, so it can still be chosen.
  if (!hasCurrent && !restoreStationValue_.empty()) Box->addItem(Q(restoreStationValue_), Q(restoreStationValue_));
  // findData returns -1 when the value is missing, which selects the first entry.
  Box->setCurrentIndex(std::max(0, Box->findData(Q(restoreStationValue_))));
}

bool TFormBackupConfigurationDialog::ChooseStationFromServer() {
  std::string names, text;
  int32_t code = 0;
  // Loops until the names are read: a refused login asks for credentials and tries again, while
  // any other failure is shown and ends the choice.
  while (true) {
    ApplyPendingChanges();
    if (s_.Backup->EnumerateBackupNames(Parameters(false), names, code, text)) break;
    if (code == kLoginRefused) {
      if (!BackupLogin(true)) return false;
      continue;
    }
    if (s_.Dialogs) s_.Dialogs->MessageBox(this, text, "Dravel", bkError, bbOk);
    return false;
  }
  stations_->Fill(names, Text("NoStationName"));
  if (!s_.Dialogs || s_.Dialogs->ShowModal(stations_.get()) != QDialog::Accepted) return false;
  std::string chosen;
  if (!stations_->Chosen(chosen)) return false;
  station_->setText(Q(chosen));
  Changed();
  return true;
}

void TFormBackupConfigurationDialog::EditMask() {
  masks_->Fill(ignoreMask_->text().toStdString());
  if (!s_.Dialogs || s_.Dialogs->ShowModal(masks_.get()) != QDialog::Accepted) return;
  ignoreMask_->setText(Q(masks_->Mask()));
  Changed();
}

void TFormBackupConfigurationDialog::SelectionAdd(TFileSystemSelectionListView*, TSelectionType Type) {
  static const char* titles[4] = {"BrowseForEnabledFolder", "BrowseForEnabledFiles", "BrowseForDisabledFolder",
                                  "BrowseForDisabledFiles"};
  std::vector<std::string> chosen;
  // Folder types ask for one folder and add nothing on an empty answer; file types ask for several
  // files.
  if (Type == stEnabledFolders || Type == stDisabledFolders) {
    std::string folder = s_.BrowseFolder(Text(titles[Type]));
    if (!folder.empty()) chosen.push_back(folder);
  } else {
    chosen = s_.BrowseFiles(Text(titles[Type]));
  }
  if (chosen.empty()) return;
  tree_->BeginSelectionUpdate();
  // The picked entries are added from last to first, each without a trailing slash, and normalized
  // before the update ends.
  for (auto it = chosen.rbegin(); it != chosen.rend(); ++it)
    tree_->SelectionStrings(Type).Add(WithoutTrailingSlash(*it));
  tree_->NormalizeSelection();
  tree_->EndSelectionUpdate();
}

// ---------------------------------------------------------------- refresh

void TFormBackupConfigurationDialog::Refresh() {
  // refreshing_ blocks nested calls, such as Apply's LoadControls reached through
  // ApplyPendingChanges below; while loading_ is set, Refresh waits for the call at the end of
  // LoadControls.
  if (refreshing_ || loading_) return;
  refreshing_ = true;
  const int state = s_.Backup->State();
  // An identity change clears the engine only when it is idle; until then the flag stays set for a
  // later Refresh.
  if (identityChanged_ && state == 0) {
    identityChanged_ = false;
    loadedKnown_ = false;
    s_.Backup->Clear();
  }
  const bool on = working_.Active;
  // Tabs bpPaths to bpRestore are visible only while the module is active.
  for (int p = bpPaths; p <= bpRestore; ++p) pages_->setTabVisible(p, on);
  connectionBox_->setVisible(!working_.UseDriveConnectionParameters);
  proxyBox_->setVisible(!working_.UseDriveConnectionParameters);
  const bool manual = working_.ProxyType == 2;
  for (QWidget* w : std::initializer_list<QWidget*>{proxyProtocol_, proxyUrl_, proxyPort_, proxyUser_, proxyPassword_})
    w->setEnabled(manual);
  for (QCheckBox* b : daysOfWeek_) b->setEnabled(working_.DateScheme == 2);
  for (QCheckBox* b : daysOfMonth_) b->setEnabled(working_.DateScheme == 3);
  maxAge_->setEnabled(working_.MaxBackupAgeActive);
  timeLow_->setEnabled(working_.TimeScheme == 1);
  timeHigh_->setEnabled(working_.TimeScheme == 1);
  ignoreSize_->setEnabled(working_.IgnoreSizeActive);
  // Apply is enabled only while the working copy differs from the saved configuration.
  applyButton_->setEnabled(!BackupConfigurationEqual(working_, s_.Configuration->Backup));
  static const char* statusKeys[5] = {"", "SearchInProgress", "SaveInProgress", "RestoreInProgress", "DeleteInProgress"};
  busy_->setVisible(state != 0);
  interrupt_->setVisible(state != 0);
  // States 1 to 4 pick a progress text; state 0 keeps the last text.
  if (state >= 1 && state <= 4) status_->setText(Q(Text(statusKeys[state])));
  snapshotNow_->setEnabled(state == 0);
  restoreButton_->setEnabled(state == 0 && contentShown_);
  deleteAll_->setEnabled(state == 0);
  // The snapshot list is handled only when the engine is idle and the restore tab is on screen.
  if (state == 0 && pages_->currentIndex() == bpRestore && isVisible()) {
    const TBackupConfiguration& b = s_.Configuration->Backup;
    // The list counts as current only if it was read for the saved user and password and for the
    // restore tab's station.
    const bool mine = loadedKnown_ && loadedUser_ == b.Username && loadedPassword_ == b.Password &&
                      loadedStation_ == restoreStationValue_;
    if (s_.Backup->IsReady() && mine) {
      if (backups_->count() > 0 && !contentShown_) ShowContent();
      else if (backups_->count() == 0) status_->setText(Q(Text("NoBackupAvailable")));
    } else if (s_.Backup->ErrorCode() != 0) {
      status_->setText(Q(Text("FailedToGetAvailableBackupsList")));
      retry_->show();
    } else if (ApplyPendingChanges() && BackupLogin(false)) {
      working_ = s_.Configuration->Backup;
      if (s_.Backup->State() == 0) {
        // A ready engine that holds another account's or station's list is cleared before the
        // read.
        if (s_.Backup->IsReady() && !mine) s_.Backup->Clear();
        s_.Backup->Read(Parameters(true));
      }
    } else {
      status_->setText(Q(Text("NoBackupAvailable")));
    }
  }
  restoreArea_->setCurrentIndex(contentShown_ ? 1 : 0);
  // Checked against the engine state again, since a read may have been started above.
  restoreButton_->setEnabled(s_.Backup->State() == 0 && contentShown_);
  refreshing_ = false;
}

void TFormBackupConfigurationDialog::LanguageApplied(const TLocalizer&) {
  restore_->LanguageApplied();
  // Captions are replaced in place, so the selected indexes stay.
  for (int i = 0; i < int(kBandwidthSteps.size()); ++i) {
    upload_->setItemText(i, BandwidthCaption(*s_.Localizer, i));
    download_->setItemText(i, BandwidthCaption(*s_.Localizer, i));
  }
  tree_->HeaderCaptions = {Q(Text("SelectionColumnName")), Q(Text("SelectionColumnSize"))};
  // The tree's header is updated only while files are shown; HeaderCaptions holds the texts either
  // way.
  if (tree_->ShowFiles()) tree_->setHeaderLabels(tree_->HeaderCaptions);
  QLocale locale;
  for (int i = 0; i < 7; ++i) daysOfWeek_[i]->setText(locale.dayName(i + 1, QLocale::LongFormat));
  Refresh();
}

}  // namespace Dravel
