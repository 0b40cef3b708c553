/*
 * Implements the drive control panel, a tabbed dialog that edits working copies of the main and
 * drive settings (WorkingMain and WorkingDrive) and writes them to the shared TConfiguration only
 * on OK or Appliquer. Redraw copies the working copies into the widgets with redrawing_ raised, so
 * the change signals it triggers are ignored. Each user edit calls ReadControls, which reads every
 * widget back into the working copies and redraws. Apply runs Validate, copies the working copies
 * into the configuration, calls the OnApplying and OnApplied hooks, saves, then reloads. A
 * one-second timer refreshes the live figures of the visible page, and the panel owns an account
 * editor (with TLetterBox folder lists) and a cache cleaner that share its localizer.
 */
#include "Dravel/FormDriveConfigurationDialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QSlider>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/statvfs.h>
#include <thread>

#include "Common/Constants.h"
#include "Common/Error.h"
#include "Common/Format.h"
#include "Dravel/FormCacheCleanerDialog.h"
#include "Dravel/FormSupport.h"
#include "Dravel/UnitDriveCache.h"
#include "Dravel/UnitFuseReadiness.h"
#include "Dravel/UnitIntegration.h"
#include "Dravel/UnitMainMenu.h"
#include "Dravel/UnitPlatform.h"
#include "Dravel/UnitPublish.h"

#ifndef DRAVEL_VERSION
// This version text is shown on the About page when the build defines none.
#define DRAVEL_VERSION "0.1"
#endif

namespace Dravel {
namespace {

// Captions of the three access modes, registered as the localizer list "Drive.AccountMode". A
// caption's index is the stored AccountMode.
const std::vector<std::string> kAccountModes = {"Désactiver Dravel drive", "Configuration compte utilisateur unique",
                                                "Configuration comptes utilisateur multiples"};
// The manual's topic of each page, for "Aide".
const char* const kHelpTopics[] = {"subsubsection.3.3.2", "subsubsection.3.3.3", "subsubsection.3.3.4",
                                   "subsubsection.3.3.5", "subsubsection.3.3.6", "subsubsection.3.3.7", ""};

// Builds a label from UTF-8 text and names it; when a buddy is given, the label's shortcut moves
// focus to that widget.
QLabel* Label(QWidget* parent, const char* name, const char* text, QWidget* buddy = nullptr) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  l->setObjectName(name);
  if (buddy) l->setBuddy(buddy);
  return l;
}

QString U(const char* text) { return QString::fromUtf8(text); }

// Free space is f_bavail, the blocks an unprivileged user can still use, times the fragment size.
// When statvfs fails, the function returns false and leaves Total and Free untouched.
bool StatDriveSpace(const std::string& Folder, int64_t& Total, int64_t& Free) {
  struct statvfs st {};
  if (::statvfs(Folder.c_str(), &st) != 0) return false;
  Total = int64_t(st.f_blocks) * int64_t(st.f_frsize);
  Free = int64_t(st.f_bavail) * int64_t(st.f_frsize);
  return true;
}

// True when Path is Folder or inside it.
bool Inside(const std::string& Path, const std::string& Folder) {
  // The character right after the prefix must be "/", so "/mnt/ab" is not inside "/mnt/a".
  return Path == Folder || (Path.size() > Folder.size() && Path.compare(0, Folder.size(), Folder) == 0 &&
                            Path[Folder.size()] == '/');
}

}  // namespace

// BeforePopup runs first, so the list is refilled just before it opens.
void TLetterBox::showPopup() {
  if (BeforePopup) BeforePopup();
  QComboBox::showPopup();
}

// Item data holds the letter's character code, or 0 for the automatic entry; no selection also
// reads as 0.
int32_t TLetterBox::Letter() const { return currentIndex() < 0 ? 0 : currentData().toInt(); }

// A letter that is not listed selects the first item, which FillLetters makes the automatic entry.
void TLetterBox::SelectLetter(int32_t L) {
  int i = findData(L);
  setCurrentIndex(i < 0 ? 0 : i);
}

TFormDriveConfigurationDialog::TFormDriveConfigurationDialog(TConfiguration& Configuration, TLocalizer& Localizer,
                                                             QWidget* Parent)
    : QDialog(Parent), configuration_(Configuration), localizer_(Localizer) {
  setObjectName("FormDriveConfigurationDialog");
  setWindowTitle(U("Panneau de contrôle Dravel drive"));
  // The mode list is registered before Load calls Redraw, which reads it back from the localizer
  // in the current language. The destructor removes it again.
  localizer_.RegisterList("Drive.AccountMode", kAccountModes);

  pages_ = Named(new QTabWidget(this), "PageControl");
  // The tabs are added in this order, and the dp page constants passed to setCurrentIndex and
  // setTabVisible are positions among them, so the order and the constants must agree.
  BuildConfigurationPage();
  BuildConnectionPage();
  BuildProxyPage();
  BuildCachePage();
  BuildIntegrationPage();
  BuildDriversPage();
  BuildAboutPage();

  expert_ = Named(new QCheckBox(U("Mode expert"), this), "CheckBoxExpertMode");
  expert_->setToolTip(U("<INFO><TITLE>Mode expert</TITLE>Afficher les pages des réglages avancés : connexion, proxy, "
                        "cache, intégration et pilotes."));
  help_ = Named(new QPushButton(U("Aide"), this), "ButtonHelp");
  help_->setToolTip(U("<INFO><TITLE>Aide</TITLE>Afficher la rubrique d'aide associée."));
  auto* defaults = Named(new QPushButton(U("Rétablir"), this), "ButtonDefault");
  defaults->setToolTip(U("<WARNING><TITLE>Rétablir</TITLE>Revenir à la configuration par défaut. Rien n'est "
                         "enregistré avant OK ou Appliquer."));
  auto* ok = Named(new QPushButton("OK", this), "ButtonOK");
  auto* cancel = Named(new QPushButton("Annuler", this), "ButtonCancel");
  apply_ = Named(new QPushButton("Appliquer", this), "ButtonApply");
  ok->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(expert_);
  buttons->addWidget(help_);
  buttons->addWidget(defaults);
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  buttons->addWidget(apply_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(pages_);
  layout->addLayout(buttons);
  resize(640, 520);

  connect(ok, &QPushButton::clicked, this, &TFormDriveConfigurationDialog::Accept);
  // Annuler only hides the panel. The working copies keep their edits, but Open reloads from the
  // configuration when the panel was hidden, so those edits are dropped on the next opening.
  connect(cancel, &QPushButton::clicked, this, &QWidget::hide);
  connect(apply_, &QPushButton::clicked, this, [this] { Apply(); });
  connect(defaults, &QPushButton::clicked, this, &TFormDriveConfigurationDialog::RestoreDefaults);
  connect(help_, &QPushButton::clicked, this, [this] {
    // The page index is clamped to the seven entries of kHelpTopics.
    if (OpenHelp) OpenHelp(kHelpTopics[std::clamp(pages_->currentIndex(), 0, 6)]);
  });
  connect(expert_, &QCheckBox::toggled, this, &TFormDriveConfigurationDialog::SetExpertMode);
  // Switching page refreshes that page's live figures at once, instead of waiting for the next
  // tick.
  connect(pages_, &QTabWidget::currentChanged, this, [this] { Tick(); });
  timer_.setInterval(1000);
  connect(&timer_, &QTimer::timeout, this, &TFormDriveConfigurationDialog::Tick);
  accountDialog_ = std::make_unique<TFormAccountParametersDialog>(localizer_);
  // The account editor takes its folder list from this panel, so it hides the same folders that
  // are mounted by something else.
  accountDialog_->FillLetters = [this](TLetterBox* box, int32_t letter) { FillLetters(box, letter); };
  cleaner_ = std::make_unique<TFormCacheCleanerDialog>(localizer_);
  // The advanced tabs start hidden; Load then fills the working copies and every widget.
  SetExpertMode(false);
  Load();
}

TFormDriveConfigurationDialog::~TFormDriveConfigurationDialog() { localizer_.UnregisterList("Drive.AccountMode"); }

void TFormDriveConfigurationDialog::BuildConfigurationPage() {
  auto* page = Named(new QWidget(pages_), "TabSheetConfiguration");
  pages_->addTab(page, "Configuration");

  accountMode_ = Named(new QComboBox(page), "ComboBoxAccountMode");
  accountFrame_ = Named(new QGroupBox(U("Compte Selvo"), page), "GroupBoxAccount");
  username_ = Named(new QLineEdit(accountFrame_), "EditUsername");
  username_->setToolTip(U("<INFO><TITLE>Nom d'utilisateur</TITLE>Votre nom d'utilisateur Selvo"));
  password_ = Named(new QLineEdit(accountFrame_), "EditPassword");
  password_->setEchoMode(QLineEdit::Password);
  password_->setToolTip(U("<INFO><TITLE>Mot de passe</TITLE>Votre mot de passe Selvo<DISABLED><BR><BR>Cocher "
                          "« Retenir » pour l'enregistrer ; sinon il est demandé à l'activation du disque.</DISABLED>"));
  remember_ = Named(new QCheckBox(U("Retenir"), accountFrame_), "CheckBoxRememberPassword");
  remember_->setToolTip(U("<INFO><TITLE><CAPTION></TITLE>Enregistrer le mot de passe (brouillé) dans les réglages de "
                          "l'utilisateur."));
  driveLetter_ = Named(new TLetterBox(accountFrame_), "ComboBoxDriveLetter");
  driveLetter_->setToolTip(U("<INFO><TITLE>Dossier du disque</TITLE>Le dossier où les fichiers du compte "
                             "apparaissent. « Automatique » prend le premier libre."));
  // Refills the list from account 0's stored letter each time it opens, so folders mounted since
  // then are taken into account. redrawing_ is raised meanwhile so the clear and refill do not
  // reach ReadControls, and its old value is restored in case this runs inside a Redraw.
  driveLetter_->BeforePopup = [this] {
    const bool was = redrawing_;
    redrawing_ = true;
    FillLetters(driveLetter_, WorkingDrive.Account(0).DriveLetter);
    redrawing_ = was;
  };
  autoMount_ = Named(new QCheckBox(U("Activation automatique"), accountFrame_), "CheckBoxAutoMount");
  autoMount_->setToolTip(U("<INFO><TITLE><CAPTION></TITLE>Activer le disque au démarrage de Dravel."));
  mountPath_ = Named(new QLabel(accountFrame_), "LabelMountPath");
  mountPath_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  driveSpace_ = Named(new QLabel(accountFrame_), "LabelDriveSpace");
  auto* form = new QFormLayout(accountFrame_);
  form->addRow(Label(accountFrame_, "LabelUsername", "Nom d'utilisateur :", username_), username_);
  form->addRow(Label(accountFrame_, "LabelPassword", "Mot de passe :", password_), password_);
  form->addRow(QString(), remember_);
  form->addRow(Label(accountFrame_, "LabelDriveLetter", "Dossier du disque :", driveLetter_), driveLetter_);
  form->addRow(QString(), autoMount_);
  form->addRow(QString(), mountPath_);
  form->addRow(QString(), driveSpace_);

  accounts_ = Named(new QTreeWidget(page), "ListViewAccounts");
  accounts_->setColumnCount(3);
  accounts_->setHeaderLabels({U("Nom d'utilisateur"), U("Dossier du disque"), U("Activation")});
  accounts_->setRootIsDecorated(false);
  // Rows move only within this list. Redraw makes each row draggable but not a drop target, so one
  // account cannot be dropped onto another.
  accounts_->setDragDropMode(QAbstractItemView::InternalMove);
  accounts_->setDragEnabled(true);
  accounts_->viewport()->setAcceptDrops(true);
  accountButtons_ = Named(new QWidget(page), "PanelAccountButtons");
  auto* add = Named(new QPushButton(U("Ajouter un compte"), accountButtons_), "ButtonAddAccount");
  auto* remove = Named(new QPushButton(U("Supprimer"), accountButtons_), "ButtonRemoveAccount");
  auto* edit = Named(new QPushButton(U("Paramétrer"), accountButtons_), "ButtonEditAccount");
  add->setToolTip(U("<INFO><TITLE><CAPTION></TITLE>Ajouter un compte Selvo à la liste."));
  remove->setToolTip(U("<INFO><TITLE><CAPTION></TITLE>Retirer le compte choisi de la liste (touche Suppr)."));
  edit->setToolTip(U("<INFO><TITLE><CAPTION></TITLE>Modifier le compte choisi (double clic)."));
  auto* accountRow = new QHBoxLayout(accountButtons_);
  accountRow->setContentsMargins(0, 0, 0, 0);
  accountRow->addWidget(add);
  accountRow->addWidget(remove);
  accountRow->addWidget(edit);
  accountRow->addStretch(1);
  connect(add, &QPushButton::clicked, this, [this] { AddAccount(); });
  connect(remove, &QPushButton::clicked, this, [this] { RemoveAccount(); });
  connect(edit, &QPushButton::clicked, this, [this] { EditAccount(); });
  connect(accounts_, &QTreeWidget::itemDoubleClicked, this, [this] { EditAccount(); });
  auto* del = new QShortcut(QKeySequence(Qt::Key_Delete), accounts_, nullptr, nullptr, Qt::WidgetShortcut);
  connect(del, &QShortcut::activated, this, [this] { RemoveAccount(); });
  // A dragged account takes the place it is dropped on; the rows are then
  // read back in their new order.
  // A drag is a removal then an insertion: the order is read once it is over.
  auto readOrder = [this] {
    // Calls made by Redraw's own row changes, or made while the row count differs from Accounts,
    // are ignored.
    if (redrawing_ || accounts_->topLevelItemCount() != WorkingDrive.Accounts) return;
    std::vector<int> order;
    for (int i = 0; i < accounts_->topLevelItemCount(); ++i)
      order.push_back(accounts_->topLevelItem(i)->data(0, Qt::UserRole).toInt());
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < int(sorted.size()); ++i)
      if (sorted[size_t(i)] != i) return;  // not a reordering of the list as drawn
    bool same = true;
    for (int i = 0; i < int(order.size()); ++i) same = same && order[size_t(i)] == i;
    if (same) return;
    // Example: with three accounts and the last dragged to the top, order is 2, 0, 1. New account
    // 0 is then old account 2, new 1 is old 0, and new 2 is old 1; Redraw renumbers the rows
    // afterwards.
    TDriveConfiguration moved = WorkingDrive;
    for (int i = 0; i < int(order.size()); ++i) moved.Account(i) = WorkingDrive.Account(order[size_t(i)]);
    WorkingDrive = moved;
    Redraw();
  };
  // The read is deferred with a zero timer, so the order is taken after the model has finished the
  // whole move.
  connect(accounts_->model(), &QAbstractItemModel::rowsMoved, this,
          [this, readOrder] { QTimer::singleShot(0, this, readOrder); });
  connect(accounts_->model(), &QAbstractItemModel::rowsInserted, this,
          [this, readOrder] { QTimer::singleShot(0, this, readOrder); });

  language_ = Named(new QComboBox(page), "ComboBoxLanguage");
  language_->setToolTip(U("<INFO><TITLE>Langue</TITLE>La langue de Dravel, appliquée tout de suite."));
  languageButtons_ = Named(new QWidget(page), "PanelLanguageButtons");
  new QHBoxLayout(languageButtons_);
  languageButtons_->layout()->setContentsMargins(0, 0, 0, 0);
  languageButtons_->layout()->setSpacing(6);
  auto* languageRow = new QHBoxLayout;
  languageRow->addWidget(Label(page, "LabelLanguage", "Langue :", language_));
  languageRow->addWidget(language_, 1);
  languageRow->addWidget(languageButtons_);

  subscribe_ = Named(new QPushButton(page), "ButtonSubscribe");
  subscribe_->setToolTip(U("<INFO><TITLE>Abonnement</TITLE>Ouvrir la page d'abonnement du service dans le "
                           "navigateur."));
  connect(subscribe_, &QPushButton::clicked, this, [this] {
    if (Opener) Opener->OpenUrl(Common::ServiceWebBase() + "/");
  });

  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->addWidget(Label(page, "LabelAccountMode", "Mode d'accès :", accountMode_));
  pageLayout->addWidget(accountMode_);
  pageLayout->addWidget(accountFrame_);
  pageLayout->addWidget(accounts_);
  pageLayout->addWidget(accountButtons_);
  pageLayout->addLayout(languageRow);
  pageLayout->addWidget(subscribe_, 0, Qt::AlignLeft);
  pageLayout->addStretch(1);

  // Every control on this page reports through this lambda; changes made by Redraw itself are
  // filtered out by redrawing_.
  auto changed = [this] {
    if (!redrawing_) ReadControls();
  };
  connect(accountMode_, &QComboBox::currentIndexChanged, this, changed);
  connect(username_, &QLineEdit::textEdited, this, changed);
  connect(password_, &QLineEdit::textEdited, this, changed);
  connect(remember_, &QCheckBox::toggled, this, changed);
  connect(autoMount_, &QCheckBox::toggled, this, changed);
  connect(driveLetter_, &QComboBox::currentIndexChanged, this, changed);
  // activated fires only on a user choice, not when FillLanguages or LanguageApplied set the
  // index, so setting the language in code does not call back into OnLanguageChosen.
  connect(language_, &QComboBox::activated, this, [this](int i) {
    if (OnLanguageChosen) OnLanguageChosen(i);
  });
}

void TFormDriveConfigurationDialog::BuildConnectionPage() {
  auto* page = Named(new QWidget(pages_), "TabSheetConnection");
  pages_->addTab(page, "Connection");
  fastDetection_ = Named(new QCheckBox(U("Détection rapide de la connexion réseau"), page), "CheckBoxFastNetworkDetection");
  fastDetection_->setToolTip(U("<INFO><TITLE><CAPTION></TITLE>Passer hors ligne dès que le système n'a plus de "
                               "réseau, sans attendre le serveur."));
  compression_ = Named(new QCheckBox(U("Compression des données"), page), "CheckBoxCompression");
  compression_->setToolTip(U("<INFO><TITLE><CAPTION></TITLE>Compresser les transferts (MODE Z). Sans effet sur une "
                             "connexion chiffrée."));
  integrity_ = Named(new QCheckBox(U("Vérifier l'intégrité des données"), page), "CheckBoxCheckDataIntegrity");
  integrity_->setToolTip(U("<INFO><TITLE><CAPTION></TITLE>Comparer la somme de contrôle de chaque fichier envoyé "
                           "avec celle du serveur."));
  encryption_ = Named(new QComboBox(page), "ComboBoxEncryption");
  encryption_->addItems({U("Aucune"), U("TLS «AUTH TLS»")});
  encryption_->setToolTip(U("<INFO><TITLE>Chiffrement</TITLE>Chiffrer la connexion avec le serveur (TLS explicite)."));
  passive_ = Named(new QComboBox(page), "ComboBoxPassive");
  passive_->addItems({U("Actif"), U("Passif")});
  passive_->setToolTip(U("<INFO><TITLE>Mode de transfert</TITLE>Le mode Passif convient aux ordinateurs situés sur "
                         "un réseau privé."));
  saveLogs_ = Named(new QCheckBox(U("Enregistrer les logs des connexions"), page), "CheckBoxSaveConnectionLogs");
  saveLogs_->setToolTip(U("<INFO><TITLE><CAPTION></TITLE>Garder le dialogue avec le serveur (mots de passe masqués) "
                          "dans le dossier des logs."));
  auto* showLogs = Named(new QPushButton(U("Afficher les logs"), page), "ButtonShowLogs");
  showLogs->setToolTip(U("<INFO><TITLE><CAPTION></TITLE>Ouvrir le dossier des logs dans le gestionnaire de fichiers."));
  connect(showLogs, &QPushButton::clicked, this, [this] {
    if (Opener) Opener->OpenFolder(configuration_.Environment().LogFolder);
  });
  upload_ = Named(new QComboBox(page), "ComboBoxUploadLimit");
  download_ = Named(new QComboBox(page), "ComboBoxDownloadLimit");
  upload_->setToolTip(U("<INFO><TITLE>Limite d'envoi</TITLE>Le débit maximal des envois vers le serveur."));
  download_->setToolTip(U("<INFO><TITLE>Limite de réception</TITLE>Le débit maximal des téléchargements."));
  // Row i of both limit lists stands for kBandwidthSteps[i]. BandwidthIndex and BandwidthValue
  // convert between a stored limit and its row.
  for (int i = 0; i < int(kBandwidthSteps.size()); ++i) {
    upload_->addItem(BandwidthCaption(localizer_, i));
    download_->addItem(BandwidthCaption(localizer_, i));
  }
  auto* grid = new QGridLayout(page);
  grid->addWidget(fastDetection_, 0, 0, 1, 3);
  grid->addWidget(compression_, 1, 0, 1, 3);
  grid->addWidget(integrity_, 2, 0, 1, 3);
  grid->addWidget(Label(page, "LabelEncryption", "Chiffrement :", encryption_), 3, 0);
  grid->addWidget(encryption_, 3, 1);
  grid->addWidget(Label(page, "LabelPassive", "Mode de transfert :", passive_), 4, 0);
  grid->addWidget(passive_, 4, 1);
  grid->addWidget(Label(page, "LabelUploadLimit", "Limite d'envoi :", upload_), 5, 0);
  grid->addWidget(upload_, 5, 1);
  grid->addWidget(Label(page, "LabelDownloadLimit", "Limite de réception :", download_), 6, 0);
  grid->addWidget(download_, 6, 1);
  grid->addWidget(saveLogs_, 7, 0, 1, 2);
  grid->addWidget(showLogs, 7, 2);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(8, 1);
  auto changed = [this] {
    if (!redrawing_) ReadControls();
  };
  for (QCheckBox* b : {fastDetection_, compression_, integrity_, saveLogs_}) connect(b, &QCheckBox::toggled, this, changed);
  for (QComboBox* b : {encryption_, passive_, upload_, download_})
    connect(b, &QComboBox::currentIndexChanged, this, changed);
}

void TFormDriveConfigurationDialog::BuildProxyPage() {
  auto* page = Named(new QWidget(pages_), "TabSheetProxy");
  pages_->addTab(page, "Proxy");
  const char* const types[] = {"Pas de proxy", "Détection automatique des paramètres de proxy pour ce réseau",
                               "Configuration manuelle du proxy :"};
  const char* const names[] = {"RadioButtonNoProxy", "RadioButtonAutoProxy", "RadioButtonManualProxy"};
  auto* group = new QButtonGroup(page);
  auto* layout = new QVBoxLayout(page);
  for (int i = 0; i < 3; ++i) {
    auto* b = Named(new QRadioButton(U(types[i]), page), names[i]);
    group->addButton(b, i);
    proxyType_.push_back(b);
    layout->addWidget(b);
  }
  proxyType_[1]->setToolTip(U("<INFO><TITLE><CAPTION></TITLE>Les variables ftp_proxy, https_proxy, http_proxy ou "
                              "all_proxy de la session."));
  auto* manual = Named(new QWidget(page), "PanelManualProxy");
  proxyProtocol_ = Named(new QComboBox(manual), "ComboBoxProxyProtocol");
  proxyProtocol_->addItems({"HTTP", "Socks 5", "Socks 4", "Socks 4A"});
  proxyUrl_ = Named(new QLineEdit(manual), "EditProxyURL");
  proxyUrl_->setToolTip(U("<INFO><TITLE>Adresse du proxy</TITLE>Nom d'hôte ou adresse IP, sans « http:// »."));
  proxyPort_ = Named(new QLineEdit(manual), "EditProxyPort");
  proxyPort_->setToolTip(U("<INFO><TITLE>Port du proxy</TITLE>Un nombre de 1 à 32767."));
  proxyPort_->setMaximumWidth(90);
  proxyUser_ = Named(new QLineEdit(manual), "EditProxyUsername");
  proxyPassword_ = Named(new QLineEdit(manual), "EditProxyPassword");
  proxyPassword_->setEchoMode(QLineEdit::Password);
  auto* grid = new QGridLayout(manual);
  grid->setContentsMargins(24, 0, 0, 0);
  grid->addWidget(Label(manual, "LabelProxyProtocol", "Protocole :", proxyProtocol_), 0, 0);
  grid->addWidget(proxyProtocol_, 0, 1);
  grid->addWidget(Label(manual, "LabelProxyURL", "Adresse :", proxyUrl_), 1, 0);
  grid->addWidget(proxyUrl_, 1, 1);
  grid->addWidget(Label(manual, "LabelProxyPort", "Port :", proxyPort_), 1, 2);
  grid->addWidget(proxyPort_, 1, 3);
  grid->addWidget(Label(manual, "LabelProxyUsername", "Utilisateur :", proxyUser_), 2, 0);
  grid->addWidget(proxyUser_, 2, 1);
  grid->addWidget(Label(manual, "LabelProxyPassword", "Mot de passe :", proxyPassword_), 3, 0);
  grid->addWidget(proxyPassword_, 3, 1);
  grid->setColumnStretch(1, 1);
  layout->addWidget(manual);
  layout->addStretch(1);
  auto changed = [this] {
    if (!redrawing_) ReadControls();
  };
  // idToggled fires for the button turned off and for the one turned on. Only the second reads the
  // controls, so one switch reads them once.
  connect(group, &QButtonGroup::idToggled, this, [changed](int, bool on) {
    if (on) changed();
  });
  connect(proxyProtocol_, &QComboBox::currentIndexChanged, this, changed);
  for (QLineEdit* e : {proxyUrl_, proxyUser_, proxyPassword_}) connect(e, &QLineEdit::textEdited, this, changed);
  // The port is checked when editing ends, and only if the user changed the text. The modified
  // flag is cleared before the check, so a repeated editingFinished for the same text returns at
  // once. When CheckNumber accepts the text, or resets it to the last good port, the controls are
  // read.
  connect(proxyPort_, &QLineEdit::editingFinished, this, [this, changed] {
    if (redrawing_ || !proxyPort_->isModified()) return;
    proxyPort_->setModified(false);
    if (CheckNumber(proxyPort_, "InvalidPort", 1, 32767, WorkingDrive.ProxyPort)) changed();
  });
}

void TFormDriveConfigurationDialog::BuildCachePage() {
  auto* page = Named(new QWidget(pages_), "TabSheetCache");
  pages_->addTab(page, "Cache");
  auto* strategyBox = Named(new QGroupBox(U("Stratégie de mise en cache"), page), "GroupBoxCacheStrategy");
  strategy_ = Named(new QSlider(Qt::Vertical, strategyBox), "TrackBarCacheStrategy");
  // The slider has three stops, 0 to 2. Redraw shows the size panel only at 1, and the used space
  // from 1 up.
  strategy_->setRange(0, 2);
  strategy_->setPageStep(1);
  strategy_->setTickPosition(QSlider::TicksRight);
  strategy_->setInvertedAppearance(true);  // "Totale" on top
  strategy_->setFixedHeight(90);
  strategy_->setToolTip(U("<INFO><TITLE>Stratégie de cache</TITLE>Totale : tout le compte est gardé sur "
                          "l'ordinateur (mode déconnecté).<BR>Intelligente : les fichiers récents, dans la limite "
                          "choisie.<BR>Minimale : seulement les fichiers ouverts."));
  auto* scaleLabels = new QVBoxLayout;
  scaleLabels->addWidget(Label(strategyBox, "LabelCacheTotal", "Totale"));
  scaleLabels->addStretch(1);
  scaleLabels->addWidget(Label(strategyBox, "LabelCacheSmart", "Intelligente"));
  scaleLabels->addStretch(1);
  scaleLabels->addWidget(Label(strategyBox, "LabelCacheMinimal", "Minimale"));
  strategyText_ = Named(new QLabel(strategyBox), "LabelCacheStrategyText");
  strategyText_->setWordWrap(true);
  auto* s = new QHBoxLayout(strategyBox);
  s->addWidget(strategy_);
  s->addLayout(scaleLabels);
  s->addSpacing(16);
  s->addWidget(strategyText_, 1);

  auto* folderRow = new QHBoxLayout;
  cacheFolder_ = Named(new QLineEdit(page), "EditCacheFolder");
  cacheFolder_->setToolTip(U("<INFO><TITLE>Dossier du cache</TITLE>Où les fichiers des comptes sont gardés sur cet "
                             "ordinateur. Jamais sur un disque Dravel."));
  browse_ = Named(new QPushButton(U("Parcourir..."), page), "ButtonBrowseCacheFolder");
  folderRow->addWidget(Label(page, "LabelCacheFolder", "Dossier du cache :", cacheFolder_));
  folderRow->addWidget(cacheFolder_, 1);
  folderRow->addWidget(browse_);
  connect(browse_, &QPushButton::clicked, this, &TFormDriveConfigurationDialog::BrowseCacheFolder);

  sizeBox_ = Named(new QWidget(page), "PanelCacheSize");
  percentage_ = Named(new QSlider(Qt::Horizontal, sizeBox_), "TrackBarCacheSize");
  percentage_->setRange(1, 100);
  percentageEdit_ = Named(new QLineEdit(sizeBox_), "EditCacheSize");
  percentageEdit_->setMaximumWidth(60);
  percentageEdit_->setToolTip(U("<INFO><TITLE>Taille du cache</TITLE>La part du disque du cache que le cache "
                                "intelligent peut prendre, de 1 à 100."));
  percentageText_ = Named(new QLabel(sizeBox_), "LabelCacheSize");
  auto* sz = new QHBoxLayout(sizeBox_);
  sz->setContentsMargins(0, 0, 0, 0);
  sz->addWidget(Label(sizeBox_, "LabelCacheSizeTitle", "Taille maximale :", percentageEdit_));
  sz->addWidget(percentage_, 1);
  sz->addWidget(percentageEdit_);
  sz->addWidget(percentageText_);

  usedSpace_ = Named(new QLabel(page), "LabelUsedSpace");
  usedBar_ = Named(new QProgressBar(page), "ProgressBarUsedSpace");
  usedBar_->setRange(0, 100);
  usedBar_->setTextVisible(false);
  clearCache_ = Named(new QPushButton(U("Vider le cache"), page), "ButtonClearCache");
  clearCache_->setToolTip(U("<WARNING><TITLE><CAPTION></TITLE>Choisir les comptes dont le cache est vidé. Le cache "
                            "d'un disque inactif peut contenir des envois en attente."));
  // The cleaner gets the current dialog service and drive library at every click. A false result
  // with no entries means there was no cache to list, and a box says so. A cancelled dialog also
  // returns false but has entries, so it stays silent. The used space is recounted afterwards.
  connect(clearCache_, &QPushButton::clicked, this, [this] {
    cleaner_->Dialogs = &Boxes();
    cleaner_->Drives = Drives;
    if (!cleaner_->Run(WorkingDrive.CacheFolder) && cleaner_->Entries().empty())
      Boxes().MessageBox(this, Common::FillText(Text("CacheEmptyText"), ExpandedFolder(WorkingDrive.CacheFolder)),
                         "Dravel", bkInformation, bbOk);
    RefreshCacheSpace();
  });
  auto* usedRow = new QHBoxLayout;
  usedRow->addWidget(Label(page, "LabelUsedSpaceTitle", "Espace utilisé :"));
  usedRow->addWidget(usedSpace_, 1);
  usedRow->addWidget(clearCache_);

  auto* layout = new QVBoxLayout(page);
  layout->addWidget(strategyBox);
  layout->addLayout(folderRow);
  layout->addWidget(sizeBox_);
  layout->addLayout(usedRow);
  layout->addWidget(usedBar_);
  layout->addStretch(1);

  auto changed = [this] {
    if (!redrawing_) ReadControls();
  };
  connect(strategy_, &QSlider::valueChanged, this, changed);
  // The slider writes its value into the edit before the controls are read, because ReadControls
  // takes the percentage from the edit, not from the slider.
  connect(percentage_, &QSlider::valueChanged, this, [this, changed](int v) {
    if (redrawing_) return;
    percentageEdit_->setText(QString::number(v));
    changed();
  });
  connect(cacheFolder_, &QLineEdit::textEdited, this, changed);
  // Same checks as for the proxy port, over 1 to 100.
  connect(percentageEdit_, &QLineEdit::editingFinished, this, [this, changed] {
    if (redrawing_ || !percentageEdit_->isModified()) return;
    percentageEdit_->setModified(false);
    if (CheckNumber(percentageEdit_, "InvalidPercentage", 1, 100, WorkingDrive.CacheSizeDiskPercentage)) changed();
  });
}

void TFormDriveConfigurationDialog::BuildIntegrationPage() {
  auto* page = Named(new QWidget(pages_), "TabSheetIntegration");
  pages_->addTab(page, U("Intégration"));
  startWithSession_ = Named(new QCheckBox(U("Lancer Dravel à l'ouverture de la session"), page), "CheckBoxStartWithWindows");
  startWithSession_->setToolTip(U("<INFO><TITLE><CAPTION></TITLE>Une entrée de démarrage automatique "
                                  "(~/.config/autostart/dravel.desktop)."));
  autostartState_ = Named(new QLabel(page), "LabelAutostartState");
  contextMenu_ = Named(new QCheckBox(U("Ajouter « Publier sur Selvo » au menu des fichiers"), page),
                       "CheckBoxAssociateToFilesContextMenu");
  extensionState_ = Named(new QLabel(page), "LabelExtensionState");
  optimizeExplorer_ = Named(new QCheckBox(U("Optimiser l'explorateur"), page), "CheckBoxOptimizeExplorer");
  explorerState_ = Named(new QLabel(page), "LabelExplorerState");
  checkUpdates_ = Named(new QCheckBox(U("Rechercher les mises à jour au démarrage"), page), "CheckBoxCheckForUpdates");
  checkNow_ = Named(new QPushButton(U("Vérifier maintenant"), page), "ButtonCheckNow");
  checkNow_->setToolTip(U("<INFO><TITLE><CAPTION></TITLE>Demander au service si une version plus récente existe."));
  connect(checkNow_, &QPushButton::clicked, this, [this] {
    if (OnCheckForUpdates) OnCheckForUpdates();
  });
  askExit_ = Named(new QCheckBox(U("Demander confirmation avant de quitter"), page), "CheckBoxAskForExitConfirmation");
  notifications_ = Named(new QCheckBox(U("Afficher les notifications"), page), "CheckBoxShowNotifications");
  tooltips_ = Named(new QCheckBox(U("Afficher les bulles d'aide"), page), "CheckBoxShowTooltips");
  tooltips_->setToolTip(U("<INFO><TITLE><CAPTION></TITLE>Des bulles comme celle-ci sur les contrôles de Dravel."));
  // The three state lines are indented under their checkboxes and drawn in the placeholder colour,
  // to set them apart from the options.
  for (QLabel* l : {autostartState_, extensionState_, explorerState_}) {
    l->setWordWrap(true);
    l->setIndent(24);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, p.color(QPalette::PlaceholderText));
    l->setPalette(p);
  }
  auto* updates = new QHBoxLayout;
  updates->addWidget(checkUpdates_);
  updates->addStretch(1);
  updates->addWidget(checkNow_);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(startWithSession_);
  layout->addWidget(autostartState_);
  layout->addWidget(contextMenu_);
  layout->addWidget(extensionState_);
  layout->addWidget(optimizeExplorer_);
  layout->addWidget(explorerState_);
  layout->addLayout(updates);
  layout->addWidget(askExit_);
  layout->addWidget(notifications_);
  layout->addWidget(tooltips_);
  layout->addStretch(1);
  auto changed = [this] {
    if (!redrawing_) ReadControls();
  };
  for (QCheckBox* b : {startWithSession_, contextMenu_, optimizeExplorer_, checkUpdates_, askExit_, notifications_, tooltips_})
    connect(b, &QCheckBox::toggled, this, changed);
}

void TFormDriveConfigurationDialog::BuildDriversPage() {
  auto* page = Named(new QWidget(pages_), "TabSheetDrivers");
  pages_->addTab(page, "Pilotes");
  components_ = Named(new QTreeWidget(page), "ListViewComponents");
  components_->setColumnCount(3);
  components_->setHeaderLabels({U("Composant"), U("État"), U("Détail")});
  components_->setRootIsDecorated(false);
  components_->header()->setSectionResizeMode(2, QHeaderView::Stretch);
  components_->setToolTip(U("<INFO><TITLE>Composants système</TITLE>Ce dont le disque a besoin : le périphérique "
                            "FUSE, l'outil fusermount3 (setuid root) et le système de fichiers fuse du noyau."));
  properties_ = Named(new QTreeWidget(page), "ListViewProperties");
  properties_->setColumnCount(2);
  properties_->setHeaderLabels({U("Propriété"), U("Valeur")});
  properties_->setRootIsDecorated(false);
  auto* copy = Named(new QPushButton(U("Copier"), page), "ButtonCopyProperties");
  copy->setToolTip(U("<INFO><TITLE><CAPTION></TITLE>Copier la liste dans le presse-papiers."));
  // The copy holds only the component rows, one per line, with name, state and detail separated by
  // tabs; the property list is not included.
  connect(copy, &QPushButton::clicked, this, [this] {
    QString text;
    for (int i = 0; i < components_->topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = components_->topLevelItem(i);
      text += item->text(0) + "\t" + item->text(1) + "\t" + item->text(2) + "\n";
    }
    QApplication::clipboard()->setText(text);
  });
  // The selected component's "Name=value" lines fill the property list, split at the first "=". A
  // line without "=" gives index -1, so both columns show the whole line.
  connect(components_, &QTreeWidget::currentItemChanged, this, [this] {
    properties_->clear();
    QTreeWidgetItem* item = components_->currentItem();
    if (!item) return;
    for (const QString& line : item->data(0, Qt::UserRole).toStringList()) {
      auto* p = new QTreeWidgetItem(properties_);
      const qsizetype equals = line.indexOf('=');
      p->setText(0, line.left(equals));
      p->setText(1, line.mid(equals + 1));
    }
    properties_->resizeColumnToContents(0);
  });
  auto* actions = new QHBoxLayout;
  const char* const captions[] = {"Démarrer", "Arrêter", "Installer", "Désinstaller", "Réinstaller"};
  const char* const names[] = {"ButtonStart", "ButtonStop", "ButtonInstall", "ButtonUninstall", "ButtonReinstall"};
  for (int i = 0; i < 5; ++i) {
    auto* b = Named(new QPushButton(U(captions[i]), page), names[i]);
    // FUSE belongs to the system: its package and the kernel are managed by
    // the package manager, not by the drive's control panel.
    b->setEnabled(false);
    componentButtons_.push_back(b);
    actions->addWidget(b);
  }
  actions->addStretch(1);
  actions->addWidget(copy);
  componentsNote_ = Named(new QLabel(page), "LabelComponentsNote");
  componentsNote_->setWordWrap(true);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(components_, 2);
  layout->addWidget(properties_, 1);
  layout->addLayout(actions);
  layout->addWidget(componentsNote_);
}

void TFormDriveConfigurationDialog::BuildAboutPage() {
  auto* page = Named(new QWidget(pages_), "TabSheetAbout");
  pages_->addTab(page, U("À propos"));
  auto* logo = Named(new QToolButton(page), "ImageLogo");
  logo->setAutoRaise(true);
  // Falls back to the application's window icon when the resource is missing.
  QIcon icon(":/icons/Online1.png");
  logo->setIcon(icon.isNull() ? QApplication::windowIcon() : icon);
  logo->setIconSize(QSize(96, 96));
  logo->setCursor(Qt::PointingHandCursor);
  logo->setToolTip(U("<INFO><TITLE>Selvo</TITLE>Ouvrir le site du service."));
  connect(logo, &QToolButton::clicked, this, [this] {
    if (Opener) Opener->OpenUrl(Common::ServiceWebBase() + "/");
  });
  auto* name = Named(new QLabel("Dravel", page), "LabelProgramName");
  QFont big = name->font();
  big.setPointSizeF(big.pointSizeF() * 1.8);
  big.setBold(true);
  name->setFont(big);
  version_ = Named(new QLabel(page), "LabelVersion");
  auto* site = Named(new QLabel(QString::fromStdString(Common::ServiceWebBase()), page), "LabelWebSite");
  site->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* about = Named(new QLabel(U("Le disque, les sauvegardes et les publications de votre compte Selvo."), page),
                      "LabelAbout");
  about->setWordWrap(true);
  about->setAlignment(Qt::AlignCenter);
  auto* layout = new QVBoxLayout(page);
  layout->addStretch(1);
  layout->addWidget(logo, 0, Qt::AlignHCenter);
  layout->addWidget(name, 0, Qt::AlignHCenter);
  layout->addWidget(version_, 0, Qt::AlignHCenter);
  layout->addWidget(about);
  layout->addWidget(site, 0, Qt::AlignHCenter);
  layout->addStretch(2);
}

// The combo box and the row of buttons both list localizer_.Languages() in the same order, so
// index i in either one calls OnLanguageChosen(i). The old buttons are deleted first, so calling
// this again never adds a second row.
void TFormDriveConfigurationDialog::FillLanguages() {
  language_->clear();
  for (const TLanguage& l : localizer_.Languages()) language_->addItem(QString::fromStdString(l.DisplayName));
  language_->setCurrentIndex(localizer_.Applied());
  for (QPushButton* b : languageButtons_->findChildren<QPushButton*>()) delete b;
  for (int i = 0; i < int(localizer_.Languages().size()); ++i) {
    const QString caption = QString::fromStdString(localizer_.Languages()[size_t(i)].DisplayName);
    auto* b = new QPushButton(caption, languageButtons_);
    b->setObjectName(QString("ButtonLanguage%1").arg(i));
    b->setFixedHeight(28);
    // The button is the caption's width plus 20, with a minimum of 38: a 40-pixel caption gives
    // 60.
    b->setFixedWidth(std::max(38, b->fontMetrics().horizontalAdvance(caption) + 8 + 12));
    connect(b, &QPushButton::clicked, this, [this, i] {
      if (OnLanguageChosen) OnLanguageChosen(i);
    });
    languageButtons_->layout()->addWidget(b);
  }
}

// A reload happens when Reload is set or the panel was hidden, so a panel that is already visible
// keeps its unsaved edits. The timer restarts here because Tick stops it once the panel is hidden.
void TFormDriveConfigurationDialog::Open(bool Reload) {
  if (Reload || isHidden()) Load();
  show();
  raise();
  activateWindow();
  timer_.start();
  Tick();
}

// Closing only hides the panel, so the same object serves the next Open; edits left behind are
// dropped by that Open's reload.
void TFormDriveConfigurationDialog::closeEvent(QCloseEvent* Event) {
  Event->ignore();
  hide();
}

// The guard keeps a call coming from the checkbox's own toggled signal from setting the checkbox
// again. Tabs from dpConnection to dpDrivers follow the mode, and the tabs outside that range stay
// visible.
void TFormDriveConfigurationDialog::SetExpertMode(bool On) {
  if (expert_->isChecked() != On) expert_->setChecked(On);
  for (int p = dpConnection; p <= dpDrivers; ++p) pages_->setTabVisible(p, On);
}

bool TFormDriveConfigurationDialog::ExpertMode() const { return expert_->isChecked(); }

// Without the MountPointOf hook, a letter maps to a folder under DriveMountRoot(): 'K' gives the
// root followed by "/K".
std::string TFormDriveConfigurationDialog::MountPoint(char Letter) const {
  if (MountPointOf) return MountPointOf(Letter);
  return DriveMountRoot() + "/" + std::string(1, Letter);
}

// The list is the automatic entry (data 0), then one entry per letter C to Z showing its mount
// folder, with the letter's code as data. Slots whose mount state is not 0 give the letters of the
// drive library's own drives; those stay listed even though their folders are mounted.
void TFormDriveConfigurationDialog::FillLetters(TLetterBox* Box, int32_t Selected) {
  std::vector<char> active;
  if (Drives)
    for (int slot = 0; slot < kDriveSlots; ++slot)
      if (Drives->GetMountState(slot) != 0) active.push_back(char(std::toupper(Drives->GetDriveLetter(slot))));
  Box->clear();
  Box->addItem(Q(Text("AutomaticDriveActivation")), 0);
  for (char c = 'C'; c <= 'Z'; ++c) {
    const std::string folder = MountPoint(c);
    const bool ours = std::find(active.begin(), active.end(), c) != active.end();
    // A folder something else is mounted on cannot take a drive; the stored
    // letter stays listed so that it is never lost by opening the panel.
    const bool taken = !ours && (IsMounted ? IsMounted(folder) : IsMountedNow(folder));
    if (taken && c != Selected) continue;
    Box->addItem(QString::fromStdString(folder), int(c));
  }
  Box->SelectLetter(Selected);
}

// passwordsChanged_ restarts at false, since the working copy again equals the configuration.
void TFormDriveConfigurationDialog::Load() {
  WorkingMain = configuration_.Main;
  WorkingDrive = configuration_.Drive;
  passwordsChanged_ = false;
  Redraw();
}

// Only the working copies change here; nothing is saved before OK or Appliquer, and Annuler drops
// the reset with the other edits.
void TFormDriveConfigurationDialog::RestoreDefaults() {
  const TMainConfiguration main = configuration_.DefaultMain();
  TDriveConfiguration drive = configuration_.DefaultDrive();
  // The accounts are the user's, not a setting to reset.
  drive.AccountMode = WorkingDrive.AccountMode;
  drive.Accounts = WorkingDrive.Accounts;
  drive.AccountList = WorkingDrive.AccountList;
  // Of the main settings, only these five return to their defaults; all others, FirstRun among
  // them, are kept.
  WorkingMain.StartWithWindows = main.StartWithWindows;
  WorkingMain.AssociateToFilesContextMenu = main.AssociateToFilesContextMenu;
  WorkingMain.OptimizeExplorer = main.OptimizeExplorer;
  WorkingMain.CheckForUpdates = main.CheckForUpdates;
  WorkingMain.ShowTooltips = main.ShowTooltips;
  WorkingDrive = drive;
  Redraw();
}

void TFormDriveConfigurationDialog::Redraw() {
  // Every widget write below emits change signals, and redrawing_ makes their handlers skip
  // ReadControls until the end of the method.
  redrawing_ = true;
  const TDriveConfiguration& d = WorkingDrive;
  // An out-of-range stored mode is shown as the nearest valid one. The mode list is refilled each
  // time, so it follows the current language.
  const int mode = std::clamp(d.AccountMode, 0, 2);
  accountMode_->clear();
  for (const std::string& item : localizer_.List("Drive.AccountMode")) accountMode_->addItem(QString::fromStdString(item));
  accountMode_->setCurrentIndex(mode);
  // The single-account fields always show account 0.
  const TDriveAccountConfiguration& a = d.Account(0);
  username_->setText(QString::fromStdString(a.Username));
  password_->setText(QString::fromStdString(a.Password));
  remember_->setChecked(a.RememberPassword);
  // The password field can be typed in only while the password is remembered.
  password_->setEnabled(a.RememberPassword);
  autoMount_->setChecked(a.AutoMount);
  FillLetters(driveLetter_, a.DriveLetter);
  accounts_->clear();
  for (int i = 0; i < d.Accounts; ++i) {
    const TDriveAccountConfiguration& x = d.Account(i);
    auto* item = new QTreeWidgetItem(accounts_);
    item->setText(0, QString::fromStdString(x.Username));
    item->setText(1, x.DriveLetter ? QString::fromStdString(MountPoint(char(x.DriveLetter))) : Q(Text("AutomaticDriveActivation")));
    item->setText(2, Q(Text(x.AutoMount ? "AutomaticDriveActivation" : "ManualDriveActivation")));
    // The index stored on each row is what readOrder maps a dragged order back through.
    item->setData(0, Qt::UserRole, i);
    item->setFlags((item->flags() | Qt::ItemIsDragEnabled) & ~Qt::ItemIsDropEnabled);
  }
  for (int c = 0; c < 2; ++c) accounts_->resizeColumnToContents(c);
  // Mode 2 shows the account list and its buttons. Modes 0 and 1 show the single-account frame,
  // which is disabled in mode 0.
  const bool several = mode == 2;
  accountFrame_->setVisible(!several);
  accounts_->setVisible(several);
  accountButtons_->setVisible(several);
  accountFrame_->setEnabled(mode != 0);
  accounts_->setEnabled(mode != 0);

  fastDetection_->setChecked(d.FastNetworkDetection);
  compression_->setChecked(d.Compression);
  integrity_->setChecked(d.CheckDataIntegrity);
  encryption_->setCurrentIndex(d.Encryption ? 1 : 0);
  passive_->setCurrentIndex(d.Passive ? 1 : 0);
  saveLogs_->setChecked(d.SaveConnectionLogs);
  upload_->setCurrentIndex(BandwidthIndex(d.UploadLimit));
  download_->setCurrentIndex(BandwidthIndex(d.DownloadLimit));
  const int proxy = std::clamp(d.ProxyType, 0, 2);
  proxyType_[size_t(proxy)]->setChecked(true);
  proxyProtocol_->setCurrentIndex(std::clamp(d.ProxyProtocol, 0, 3));
  proxyUrl_->setText(QString::fromStdString(d.ProxyURL));
  proxyPort_->setText(d.ProxyPort > 0 ? QString::number(d.ProxyPort) : QString());
  proxyUser_->setText(QString::fromStdString(d.ProxyUsername));
  proxyPassword_->setText(QString::fromStdString(d.ProxyPassword));
  const bool manual = proxy == 2;
  // The manual proxy fields are editable only when the manual proxy is chosen and the drive is on.
  for (QWidget* w : std::initializer_list<QWidget*>{proxyProtocol_, proxyUrl_, proxyPort_, proxyUser_, proxyPassword_})
    w->setEnabled(manual && mode != 0);

  const int strategy = std::clamp(d.CacheStrategy, 0, 2);
  strategy_->setValue(strategy);
  const std::vector<std::string>& strategies = localizer_.List("CacheStrategies");
  // The strategy's description comes from the localizer list "CacheStrategies"; a missing entry
  // shows nothing.
  strategyText_->setText(strategy < int(strategies.size()) ? Q(strategies[size_t(strategy)]) : QString());
  cacheFolder_->setText(QString::fromStdString(d.CacheFolder));
  const int percent = std::clamp(d.CacheSizeDiskPercentage, 1, 100);
  percentage_->setValue(percent);
  // The edit shows the stored value as it is, while the slider and the caption use it clamped to
  // 1..100.
  percentageEdit_->setText(QString::number(d.CacheSizeDiskPercentage));
  percentageText_->setText(Q(Common::Format(Text("DrivePercentage"), {int32_t(percent)})));
  // The size limit applies only to strategy 1; the used space is shown for strategies 1 and 2.
  sizeBox_->setVisible(strategy == 1);
  usedSpace_->setVisible(strategy >= 1);
  usedBar_->setVisible(strategy >= 1);

  startWithSession_->setChecked(WorkingMain.StartWithWindows);
  contextMenu_->setChecked(WorkingMain.AssociateToFilesContextMenu);
  optimizeExplorer_->setChecked(WorkingMain.OptimizeExplorer);
  checkUpdates_->setChecked(WorkingMain.CheckForUpdates);
  askExit_->setChecked(d.AskForExitConfirmation);
  notifications_->setChecked(d.ShowNotifications);
  tooltips_->setChecked(WorkingMain.ShowTooltips);
  // Vérifier maintenant and Aide are only usable when their hooks are set.
  checkNow_->setEnabled(bool(OnCheckForUpdates));
  std::string site = Common::ServiceWebBase();
  if (size_t at = site.find("://"); at != std::string::npos) site = site.substr(at + 3);
  subscribe_->setText(Q(Common::FillText(Text("SubscribeCaption"), site)));
  help_->setVisible(bool(OpenHelp));

  // Mode 0: the drive is off, and so is everything about it.
  const bool on = mode != 0;
  for (QWidget* w : std::initializer_list<QWidget*>{fastDetection_, compression_, integrity_, encryption_, passive_,
                                                    saveLogs_, upload_, download_, strategy_, cacheFolder_, browse_,
                                                    sizeBox_, clearCache_, startWithSession_, contextMenu_,
                                                    checkUpdates_, askExit_, notifications_, tooltips_})
    w->setEnabled(on);
  for (QRadioButton* b : proxyType_) b->setEnabled(on);
  // Nothing on Linux answers this one: shown, not switchable.
  optimizeExplorer_->setEnabled(false);
  RefreshIntegrationState();
  version_->setText(Q(Common::FillText(Text("VersionText"), DRAVEL_VERSION)));

  // Once any password differs from the saved one, the flag stays set until Load or Apply, even if
  // the old password is typed back.
  passwordsChanged_ = passwordsChanged_ || !AccountPasswordsEqual(WorkingDrive, configuration_.Drive);
  // Appliquer is enabled whenever anything differs from the saved configuration, and always on a
  // first run, so first settings can be saved unchanged.
  apply_->setEnabled(WorkingMain.FirstRun || passwordsChanged_ || !DriveConfigurationEqual(WorkingDrive, configuration_.Drive) ||
                     !MainConfigurationEqual(WorkingMain, configuration_.Main));
  redrawing_ = false;
  // The mount folder and drive space follow account 0 as it has just been drawn.
  RefreshDriveSpace();
}

// Reads every widget into the working copies, then redraws, so derived states such as visibility
// and Appliquer follow each edit.
void TFormDriveConfigurationDialog::ReadControls() {
  TDriveConfiguration& d = WorkingDrive;
  const int mode = accountMode_->currentIndex();
  // A mode change only reshapes the account list and redraws. The other widgets already match the
  // working copy, since each edit is read as it is made.
  if (mode != d.AccountMode) {
    d.AccountMode = mode;
    if (mode == 2) {
      // From the end: accounts without a name, and repeats of the first account.
      for (int i = d.Accounts - 1; i >= 0; --i) {
        const bool empty = d.Account(i).Username.empty();
        const bool repeat = i > 0 && d.Account(i).Username == d.Account(0).Username;
        if (!empty && !repeat) continue;
        // Removing an account shifts the later accounts down and resets the freed last slot. For
        // example, alice, "", alice, bob becomes alice, bob.
        for (int k = i; k + 1 < d.Accounts; ++k) d.Account(k) = d.Account(k + 1);
        d.Account(--d.Accounts) = configuration_.DefaultAccount();
      }
    } else if (d.Accounts == 0) {
      d.Account(0) = configuration_.DefaultAccount();
      d.Accounts = 1;
    }
    Redraw();
    return;
  }
  // Outside mode 2, account 0 is edited through the single-account fields; the account count
  // becomes 1 only once a name is typed.
  if (mode != 2) {
    TDriveAccountConfiguration& a = d.Account(0);
    a.Username = username_->text().trimmed().toStdString();
    a.RememberPassword = remember_->isChecked();
    a.Password = password_->text().toStdString();
    a.AutoMount = autoMount_->isChecked();
    a.DriveLetter = driveLetter_->Letter();
    if (d.Accounts == 0 && !a.Username.empty()) d.Accounts = 1;
  }
  d.FastNetworkDetection = fastDetection_->isChecked();
  d.Compression = compression_->isChecked();
  d.CheckDataIntegrity = integrity_->isChecked();
  d.Encryption = encryption_->currentIndex();
  d.Passive = passive_->currentIndex();
  d.SaveConnectionLogs = saveLogs_->isChecked();
  d.UploadLimit = BandwidthValue(upload_->currentIndex());
  d.DownloadLimit = BandwidthValue(download_->currentIndex());
  for (int i = 0; i < 3; ++i)
    if (proxyType_[size_t(i)]->isChecked()) d.ProxyType = i;
  d.ProxyProtocol = proxyProtocol_->currentIndex();
  d.ProxyURL = proxyUrl_->text().trimmed().toStdString();
  bool number = false;
  const int port = proxyPort_->text().trimmed().toInt(&number);
  // Port or percentage text that is not a number, or is out of range, is not taken; the working
  // copy keeps the last good value, and CheckNumber is what reports the text.
  if (number && port >= 1 && port <= 32767) d.ProxyPort = port;
  d.ProxyUsername = proxyUser_->text().toStdString();
  d.ProxyPassword = proxyPassword_->text().toStdString();
  d.CacheStrategy = strategy_->value();
  d.CacheFolder = cacheFolder_->text().trimmed().toStdString();
  const int percent = percentageEdit_->text().trimmed().toInt(&number);
  if (number && percent >= 1 && percent <= 100) d.CacheSizeDiskPercentage = percent;
  WorkingMain.StartWithWindows = startWithSession_->isChecked();
  WorkingMain.CheckForUpdates = checkUpdates_->isChecked();
  d.AskForExitConfirmation = askExit_->isChecked();
  d.ShowNotifications = notifications_->isChecked();
  WorkingMain.ShowTooltips = tooltips_->isChecked();
  Redraw();
}

// Returns true when the text is a number from Min to Max. Otherwise a box asks the user: OK
// returns false and leads to the field. Cancel puts back LastGood, or empties the field when
// LastGood is 0 or less, and returns true.
bool TFormDriveConfigurationDialog::CheckNumber(QLineEdit* Edit, const char* Key, int Min, int Max, int LastGood) {
  const QString text = Edit->text().trimmed();
  bool number = false;
  const int value = text.toInt(&number);
  if (number && value >= Min && value <= Max) return true;
  if (Boxes().MessageBox(this, Common::FillText(Text(Key), text.toStdString()), "Dravel", bkError, bbOkCancel) == brOk) {
    int bad = 0;
    while (bad < text.size() && text[bad].isDigit()) ++bad;
    // Only two edits use this check, so anything other than the proxy port belongs to the cache
    // page.
    const int page = Edit == proxyPort_ ? dpProxy : dpCache;
    SetExpertMode(true);
    pages_->setCurrentIndex(page);
    Edit->setFocus();
    Edit->setCursorPosition(Edit->text().indexOf(text) + bad);
    return false;
  }
  Edit->setText(LastGood > 0 ? QString::number(LastGood) : QString());
  return true;
}

// Returns the upper-case letter of the first drive slot whose mount folder contains Folder, both
// paths expanded. It returns 0 when no slot matches, when there is no drive library, or when
// Folder is empty.
char TFormDriveConfigurationDialog::DriveHolding(const std::string& Folder) const {
  if (!Drives || Folder.empty()) return 0;
  const std::string path = ExpandedFolder(Folder);
  for (int slot = 0; slot < kDriveSlots; ++slot) {
    const int32_t letter = Drives->GetDriveLetter(slot);
    if (letter == 0) continue;
    const char c = char(std::toupper(letter));
    if (Inside(path, ExpandedFolder(MountPoint(c)))) return c;
  }
  return 0;
}

bool TFormDriveConfigurationDialog::Validate() {
  // The number fields first: reading the controls redraws them from the
  // working copy, which holds only good values.
  if (WorkingDrive.AccountMode != 0) {
    // The port is checked only for a manual proxy; in mode 0 neither number is checked.
    if (proxyType_[2]->isChecked() && !CheckNumber(proxyPort_, "InvalidPort", 1, 32767, WorkingDrive.ProxyPort))
      return false;
    if (!CheckNumber(percentageEdit_, "InvalidPercentage", 1, 100, WorkingDrive.CacheSizeDiskPercentage)) return false;
  }
  // During a Redraw the working copy is already current and is not read again.
  if (!redrawing_) ReadControls();
  TDriveConfiguration& d = WorkingDrive;
  // Each refusal shows the page at fault, turning expert mode on when that page is an advanced
  // one, then shows the message and focuses the field; Validate then returns false.
  auto refuse = [this](const std::string& text, int page, QWidget* focus) {
    if (page != dpConfiguration) SetExpertMode(true);
    pages_->setCurrentIndex(page);
    Boxes().MessageBox(this, text, "Dravel", bkError, bbOk);
    if (focus) focus->setFocus();
    return false;
  };
  if (d.AccountMode == 1) {
    const TDriveAccountConfiguration& a = d.Account(0);
    if (a.Username.empty()) return refuse(Text("EmptyUsernameText"), dpConfiguration, username_);
    if (a.RememberPassword && a.Password.empty()) return refuse(Text("EmptyPasswordText"), dpConfiguration, password_);
  }
  if (d.AccountMode == 2) {
    for (int i = 0; i < d.Accounts; ++i)
      if (d.Account(i).Username.empty()) return refuse(Text("EmptyUsernameText"), dpConfiguration, accounts_);
    // An empty list in mode 2 is refused after the names have been checked.
    if (d.Accounts == 0) return refuse(Text("NoAccountText"), dpConfiguration, accounts_);
  }
  if (d.AccountMode != 0) {
    if (d.ProxyType == 2) {
      if (d.ProxyURL.empty()) return refuse(Text("EmptyProxyText"), dpProxy, proxyUrl_);
      if (d.ProxyPort < 1 || d.ProxyPort > 32767)
        return refuse(Common::FillText(Text("InvalidPort"), proxyPort_->text().toStdString()), dpProxy, proxyPort_);
    }
    if (d.CacheFolder.empty()) return refuse(Text("EmptyCacheFolderText"), dpCache, cacheFolder_);
    // The cache folder may not lie inside any drive's mount folder, as found by DriveHolding.
    if (char c = DriveHolding(d.CacheFolder))
      return refuse(Common::FillText(Text("CacheFolderOnDriveText"), MountPoint(c)), dpCache, cacheFolder_);
    // Compression or encryption in active mode asks whether to switch to passive. Yes switches, No
    // keeps active mode, and any other answer stops validation.
    if ((d.Compression || d.Encryption) && !d.Passive) {
      switch (Boxes().MessageBox(this, Text("PassiveModeQuestion"), "Dravel", bkWarning, bbYesNoCancel)) {
        case brYes: d.Passive = 1; break;
        case brNo: break;
        default: return false;
      }
    }
  }
  // The redraw shows a passive mode chosen in the answer above.
  Redraw();
  return true;
}

bool TFormDriveConfigurationDialog::Apply() {
  if (!Validate()) return false;
  // OnApplying sees the configuration before the change, and OnApplied sees it after.
  if (OnApplying) OnApplying();
  configuration_.Main = WorkingMain;
  configuration_.Drive = WorkingDrive;
  passwordsChanged_ = false;
  apply_->setEnabled(false);
  // Whatever the drives make of the change, the settings are kept.
  try {
    if (OnApplied) OnApplied();
  } catch (const std::exception& e) {
    if (OnSaveFailed) OnSaveFailed(e.what());
  }
  // FirstRun is cleared only after OnApplied, which still sees the value it had.
  configuration_.Main.FirstRun = false;
  try {
    configuration_.SaveAll();
  } catch (const std::exception& e) {
    // The settings stay in force for this session; the next save tries again.
    if (OnSaveFailed) OnSaveFailed(e.what());
  }
  // Reloading makes the working copies equal to what was stored, which turns Appliquer off.
  Load();
  return true;
}

void TFormDriveConfigurationDialog::Accept() {
  // When validation fails, the panel stays open on the page that was refused.
  if (Apply()) hide();
}

void TFormDriveConfigurationDialog::Tick() {
  // The timer runs only while the panel is visible; Open starts it again.
  if (isHidden()) {
    timer_.stop();
    return;
  }
  // Only the visible page's figures are refreshed, since each one reads the disk or the drives.
  if (pages_->currentIndex() == dpCache) RefreshCacheSpace();
  if (pages_->currentIndex() == dpDrivers) RefreshComponents();
  if (pages_->currentIndex() == dpConfiguration) RefreshDriveSpace();
}

void TFormDriveConfigurationDialog::RefreshCacheSpace() {
  // Nothing is shown for strategy 0, whose used-space widgets are hidden.
  if (WorkingDrive.CacheStrategy < 1) return;
  int64_t used = 0;
  for (const TCacheEntry& e : CacheEntries(WorkingDrive.CacheFolder, Drives)) used += e.Size;
  int percent = 0;
  // CacheUsedText also sets percent, which drives the bar once clamped to 0..100.
  usedSpace_->setText(Q(CacheUsedText(used, FreeSpaceFor(WorkingDrive.CacheFolder), percent)));
  usedBar_->setValue(std::clamp(percent, 0, 100));
}

void TFormDriveConfigurationDialog::RefreshComponents() {
  // The selected component is remembered by name, because clearing the tree deletes its item.
  const QString current = components_->currentItem() ? components_->currentItem()->text(0) : QString();
  components_->clear();
  const TFuseReadiness readiness = CheckFuse();
  bool allReady = true;
  for (int index : {int(fcDriver), int(fcMounter)}) {
    const int state = ComponentState(readiness, index);
    std::vector<std::string> lines;
    ComponentProperties(readiness, index, lines);
    // Running gives ComponentReady and not installed gives ComponentMissing. Otherwise the mounter
    // reads as ComponentNotSetuid. The driver reads as ComponentNoAccess when the device error is
    // EACCES or EPERM, and as ComponentStopped in every other case.
    const char* key = state == kServiceRunning        ? "ComponentReady"
                      : state == kServiceNotInstalled ? "ComponentMissing"
                      : index == fcMounter            ? "ComponentNotSetuid"
                      : readiness.DeviceError == EACCES || readiness.DeviceError == EPERM ? "ComponentNoAccess"
                                                                                         : "ComponentStopped";
    auto* item = new QTreeWidgetItem(components_);
    item->setText(0, index == fcDriver ? QStringLiteral("fuse") : QStringLiteral("fusermount3"));
    item->setText(1, Q(Text(key)));
    item->setText(2, index == fcDriver ? QStringLiteral("/dev/fuse") : QString::fromStdString(readiness.Mounter));
    // The component's property lines ("Name=value"), shown when it is selected.
    QStringList properties;
    for (const std::string& line : lines) properties << QString::fromStdString(line);
    item->setData(0, Qt::UserRole, properties);
    item->setIcon(1, style()->standardIcon(state == kServiceRunning ? QStyle::SP_DialogApplyButton
                                                                   : QStyle::SP_MessageBoxWarning));
    allReady = allReady && state == kServiceRunning;
    if (item->text(0) == current) components_->setCurrentItem(item);
  }
  if (!components_->currentItem() && components_->topLevelItemCount() > 0)
    components_->setCurrentItem(components_->topLevelItem(0));
  // The signal is emitted by hand, so the property list is refilled for the current row even when
  // no selection signal fired during the rebuild.
  emit components_->currentItemChanged(components_->currentItem(), nullptr);
  for (int c = 0; c < 2; ++c) components_->resizeColumnToContents(c);
  componentsNote_->setText(Q(Text(allReady ? "ComponentsReadyText" : "ComponentsMissingText")));
}

void TFormDriveConfigurationDialog::RefreshIntegrationState() {
  // The autostart file comes from AutostartFile when that is set, else from a default XDG
  // integration.
  std::string file = AutostartFile;
  if (file.empty()) file = TXdgIntegration(std::string()).AutostartFile();
  std::error_code error;
  // Presence is asked of the Integration service when there is one; otherwise the file is looked
  // for, with the error_code form of exists, which does not throw.
  const bool present = Integration ? Integration->IsRegistered(ioAutorun) : std::filesystem::exists(file, error);
  autostartState_->setText(Q(Common::FillText(Text(present ? "AutostartPresentText" : "AutostartAbsentText"), file)));
  // Without an Integration service, the file menu entry is always reported as absent.
  const bool items = Integration && Integration->IsRegistered(ioContextMenu);
  extensionState_->setText(Q(Text(items ? "ExtensionPresentText" : "ExtensionAbsentText")));
  explorerState_->setText(Q(Text("NoExplorerText")));
}

void TFormDriveConfigurationDialog::RefreshDriveSpace() {
  const TDriveAccountConfiguration& a = WorkingDrive.Account(0);
  int slot = -1;
  // The active slot is the one with mount state 2 whose user is account 0's; its actual letter
  // wins over the configured one.
  if (Drives && !a.Username.empty())
    for (int s = 0; s < kDriveSlots && slot < 0; ++s)
      if (Drives->GetMountState(s) == 2 && Drives->GetUsername(s) == a.Username) slot = s;
  const int32_t letter = slot >= 0 ? Drives->GetDriveLetter(slot) : a.DriveLetter;
  // Letter 0 means automatic, so no folder is known until a drive is mounted.
  if (letter == 0) {
    mountPath_->setText(Q(Text("MountPathAutomaticText")));
    driveSpace_->clear();
    return;
  }
  const std::string folder = MountPoint(char(std::toupper(letter)));
  mountPath_->setText(Q(Common::FillText(Text(slot >= 0 ? "MountPathActiveText" : "MountPathText"), folder)));
  if (slot < 0) {
    driveSpace_->clear();
    return;
  }
  // statvfs goes through the drive's own file system: never on the GUI thread.
  if (spaceBusy_) return;
  spaceBusy_ = true;
  spaceFolder_ = folder;
  // DriveSpace replaces statvfs when it is set.
  auto space = DriveSpace ? DriveSpace : StatDriveSpace;
  // The QPointer lets the reply detect that the dialog was destroyed in the meantime.
  QPointer<TFormDriveConfigurationDialog> self(this);
  std::thread([self, folder, space] {
    int64_t total = 0, free = 0;
    const bool known = space(folder, total, free);
    // invokeMethod on qApp runs the reply on the GUI thread, where the labels can be touched.
    QMetaObject::invokeMethod(qApp, [self, folder, known, total, free] {
      if (!self) return;
      self->spaceBusy_ = false;
      if (folder != self->spaceFolder_) return;
      // A size is shown only when it is known and the total is positive; the used part is the
      // total minus the free part.
      self->driveSpace_->setText(
          known && total > 0 ? Q(Common::Format(self->Text("AccountSpaceText"),
                                                {Common::SizeText(total - free), Common::SizeText(free)}))
                             : QString());
    });
  }).detach();
}

// ChooseFolder replaces the Qt folder chooser when set. An empty answer means the choice was
// cancelled and changes nothing.
void TFormDriveConfigurationDialog::BrowseCacheFolder() {
  const std::string title = Text("BrowseForCacheFolder");
  const std::string start = ExpandedFolder(WorkingDrive.CacheFolder);
  std::string chosen;
  if (ChooseFolder) {
    chosen = ChooseFolder(title, start);
  } else {
    chosen = QFileDialog::getExistingDirectory(this, Q(title), QString::fromStdString(start)).toStdString();
  }
  if (chosen.empty()) return;
  // The cache can never live on a drive it serves.
  if (char c = DriveHolding(chosen)) {
    Boxes().MessageBox(this, Common::FillText(Text("CacheFolderOnDriveText"), MountPoint(c)), "Dravel", bkError, bbOk);
    return;
  }
  cacheFolder_->setText(QString::fromStdString(chosen));
  // setText does not emit textEdited, so the controls are read here explicitly.
  ReadControls();
}

// Without an injected Dialogs service, a TQtDialogs is made on first use and kept for the life of
// the panel.
IDialogs& TFormDriveConfigurationDialog::Boxes() {
  if (Dialogs) return *Dialogs;
  if (!ownDialogs_) ownDialogs_ = std::make_unique<TQtDialogs>();
  return *ownDialogs_;
}

// An Index below 0 adds an account; otherwise account Index is edited. Returns true once an
// account has been stored.
bool TFormDriveConfigurationDialog::AccountDialogFor(int Index) {
  const bool added = Index < 0;
  // A new account is refused once Accounts exceeds kMaxAccountIndex.
  if (added && WorkingDrive.Accounts > kMaxAccountIndex) {
    Boxes().MessageBox(this, Text("TooManyAccountsText"), "Dravel", bkError, bbOk);
    return false;
  }
  accountDialog_->Fill(added ? configuration_.DefaultAccount() : WorkingDrive.Account(Index), added);
  // Each refusal reopens the editor as the user left it, since Fill is not called again. Only
  // Annuler leaves the loop without a change.
  while (true) {
    if (Boxes().ShowModal(accountDialog_.get()) != QDialog::Accepted) return false;
    TDriveAccountConfiguration a = accountDialog_->Account();
    // An existing account keeps its stored name, whatever the read-only field holds.
    if (!added) a.Username = WorkingDrive.Account(Index).Username;
    if (a.Username.empty()) {
      Boxes().MessageBox(this, Text("EmptyUsernameText"), "Dravel", bkError, bbOk);
      continue;
    }
    if (a.RememberPassword && a.Password.empty()) {
      Boxes().MessageBox(this, Text("EmptyPasswordText"), "Dravel", bkError, bbOk);
      continue;
    }
    int same = -1, letter = -1;
    // The edited account itself is skipped. A name already used by another account is refused,
    // while a shared folder letter only asks, and No returns to the editor.
    for (int i = 0; i < WorkingDrive.Accounts; ++i) {
      if (i == Index) continue;
      if (same < 0 && WorkingDrive.Account(i).Username == a.Username) same = i;
      if (a.DriveLetter && WorkingDrive.Account(i).DriveLetter == a.DriveLetter && letter < 0) letter = i;
    }
    if (same >= 0) {
      Boxes().MessageBox(this, Common::FillText(Text("AccountNameAlreadyInUseText"), a.Username), "Dravel", bkError, bbOk);
      continue;
    }
    if (letter >= 0) {
      std::string text = Common::Format(Text("DriveLetterAlreadyInUseText"),
                                        {WorkingDrive.Account(letter).Username, MountPoint(char(a.DriveLetter))});
      if (Boxes().MessageBox(this, text, Text("DriveLetterAlreadyInUseTitle"), bkQuestion, bbYesNo) != brYes) continue;
    }
    // A new account is placed after the last one.
    if (added) Index = WorkingDrive.Accounts++;
    WorkingDrive.Account(Index) = a;
    Redraw();
    return true;
  }
}

void TFormDriveConfigurationDialog::AddAccount() { AccountDialogFor(-1); }

void TFormDriveConfigurationDialog::EditAccount() {
  int i = accounts_->indexOfTopLevelItem(accounts_->currentItem());
  if (i >= 0 && i < WorkingDrive.Accounts) AccountDialogFor(i);
}

// The accounts after the removed one move up, and the freed last slot is reset. The row now at the
// same place, or the new last row, becomes current.
void TFormDriveConfigurationDialog::RemoveAccount() {
  int i = accounts_->indexOfTopLevelItem(accounts_->currentItem());
  if (i < 0 || i >= WorkingDrive.Accounts) return;
  for (int k = i; k + 1 < WorkingDrive.Accounts; ++k) WorkingDrive.Account(k) = WorkingDrive.Account(k + 1);
  WorkingDrive.Account(--WorkingDrive.Accounts) = configuration_.DefaultAccount();
  Redraw();
  if (WorkingDrive.Accounts > 0) accounts_->setCurrentItem(accounts_->topLevelItem(std::min(i, WorkingDrive.Accounts - 1)));
}

// Bandwidth captions are rewritten in place, so the chosen limits stay selected. Redraw refills
// the other translated lists and texts, and the language box is then set to the applied language.
void TFormDriveConfigurationDialog::LanguageApplied(const TLocalizer& Localizer) {
  int language = Localizer.Applied();
  for (int i = 0; i < int(kBandwidthSteps.size()); ++i) {
    upload_->setItemText(i, BandwidthCaption(localizer_, i));
    download_->setItemText(i, BandwidthCaption(localizer_, i));
  }
  Redraw();
  RefreshComponents();
  language_->setCurrentIndex(language);
}

TFormAccountParametersDialog::TFormAccountParametersDialog(TLocalizer& Localizer, QWidget* Parent)
    : QDialog(Parent), localizer_(Localizer) {
  setObjectName("FormAccountParametersDialog");
  setWindowTitle(U("Propriétés du compte"));
  username_ = Named(new QLineEdit(this), "EditUsername");
  username_->setToolTip(U("<INFO><TITLE>Nom d'utilisateur</TITLE>Le nom d'utilisateur du compte Selvo."));
  password_ = Named(new QLineEdit(this), "EditPassword");
  password_->setEchoMode(QLineEdit::Password);
  remember_ = Named(new QCheckBox(U("Retenir"), this), "CheckBoxRememberPassword");
  letter_ = Named(new TLetterBox(this), "ComboBoxDriveLetter");
  letter_->setToolTip(U("<INFO><TITLE>Dossier du disque</TITLE>Le dossier où les fichiers du compte apparaissent."));
  // The list is refilled just before opening, keeping the letter currently chosen.
  letter_->BeforePopup = [this] {
    if (FillLetters) FillLetters(letter_, letter_->Letter());
  };
  autoMount_ = Named(new QCheckBox(U("Activation automatique"), this), "CheckBoxAutoMount");
  auto* form = new QFormLayout;
  form->addRow(Label(this, "LabelUsername", "Nom d'utilisateur :", username_), username_);
  form->addRow(Label(this, "LabelPassword", "Mot de passe :", password_), password_);
  form->addRow(QString(), remember_);
  form->addRow(Label(this, "LabelDriveLetter", "Dossier du disque :", letter_), letter_);
  form->addRow(QString(), autoMount_);
  auto* ok = Named(new QPushButton("OK", this), "ButtonOK");
  auto* cancel = Named(new QPushButton("Annuler", this), "ButtonCancel");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // The password is kept only when it is remembered.
  connect(remember_, &QCheckBox::toggled, password_, &QLineEdit::setEnabled);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(buttons);
  setMinimumWidth(400);
}

// Existing accounts cannot be renamed, so the name is read-only unless New. Without the
// FillLetters hook, the list is the automatic entry followed by the bare letters C to Z.
void TFormAccountParametersDialog::Fill(const TDriveAccountConfiguration& A, bool New) {
  username_->setText(QString::fromStdString(A.Username));
  username_->setReadOnly(!New);
  password_->setText(QString::fromStdString(A.Password));
  remember_->setChecked(A.RememberPassword);
  password_->setEnabled(A.RememberPassword);
  autoMount_->setChecked(A.AutoMount);
  if (FillLetters) {
    FillLetters(letter_, A.DriveLetter);
  } else {
    letter_->clear();
    letter_->addItem(Q(localizer_.Text("AutomaticDriveActivation")), 0);
    for (char c = 'C'; c <= 'Z'; ++c) letter_->addItem(QString(QChar(c)), int(c));
    letter_->SelectLetter(A.DriveLetter);
  }
  (New ? username_ : password_)->setFocus();
}

// The name is trimmed, and the password is returned only when it is remembered; otherwise it is
// empty.
TDriveAccountConfiguration TFormAccountParametersDialog::Account() const {
  TDriveAccountConfiguration a;
  a.Username = username_->text().trimmed().toStdString();
  a.RememberPassword = remember_->isChecked();
  a.Password = a.RememberPassword ? password_->text().toStdString() : "";
  a.AutoMount = autoMount_->isChecked();
  a.DriveLetter = letter_->Letter();
  return a;
}

}  // namespace Dravel
