#include "Dravel/FormDriveConfigurationDialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace Dravel {
namespace {

const std::vector<std::string> kAccountModes = {"Désactiver Dravel drive", "Configuration compte utilisateur unique",
                                                "Configuration comptes utilisateur multiples"};

QLabel* Label(QWidget* parent, const char* name, const char* text, QWidget* buddy) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  l->setObjectName(name);
  l->setBuddy(buddy);
  return l;
}

template <class T>
T* Named(T* object, const char* name) {
  object->setObjectName(name);
  return object;
}

}  // namespace

TFormDriveConfigurationDialog::TFormDriveConfigurationDialog(TConfiguration& Configuration, TLocalizer& Localizer,
                                                             QWidget* Parent)
    : QDialog(Parent), configuration_(Configuration), localizer_(Localizer) {
  setObjectName("FormDriveConfigurationDialog");
  setWindowTitle(QString::fromUtf8("Panneau de contrôle Dravel drive"));
  localizer_.RegisterList("Drive.AccountMode", kAccountModes);

  auto* tabs = Named(new QTabWidget(this), "PageControl");
  auto* page = Named(new QWidget(tabs), "TabSheetConfiguration");
  tabs->addTab(page, "Configuration");

  accountMode_ = Named(new QComboBox(page), "ComboBoxAccountMode");
  accountFrame_ = Named(new QGroupBox(QString::fromUtf8("Compte Selvo"), page), "GroupBoxAccount");
  username_ = Named(new QLineEdit(accountFrame_), "EditUsername");
  username_->setToolTip(QString::fromUtf8("Votre nom d'utilisateur Selvo"));
  password_ = Named(new QLineEdit(accountFrame_), "EditPassword");
  password_->setEchoMode(QLineEdit::Password);
  password_->setToolTip(QString::fromUtf8("Votre mot de passe Selvo"));
  remember_ = Named(new QCheckBox(QString::fromUtf8("Retenir"), accountFrame_), "CheckBoxRememberPassword");
  driveLetter_ = Named(new QComboBox(accountFrame_), "ComboBoxDriveLetter");
  autoMount_ = Named(new QCheckBox(QString::fromUtf8("Activation automatique"), accountFrame_), "CheckBoxAutoMount");
  auto* form = new QFormLayout(accountFrame_);
  form->addRow(Label(accountFrame_, "LabelUsername", "Nom d'utilisateur :", username_), username_);
  form->addRow(Label(accountFrame_, "LabelPassword", "Mot de passe :", password_), password_);
  form->addRow(QString(), remember_);
  form->addRow(Label(accountFrame_, "LabelDriveLetter", "Lettre du lecteur :", driveLetter_), driveLetter_);
  form->addRow(QString(), autoMount_);

  accounts_ = Named(new QTreeWidget(page), "ListViewAccounts");
  accounts_->setColumnCount(3);
  accounts_->setHeaderLabels({QString::fromUtf8("Nom d'utilisateur"), QString::fromUtf8("Lettre du lecteur"),
                              QString::fromUtf8("Activation")});
  accounts_->setRootIsDecorated(false);

  language_ = Named(new QComboBox(page), "ComboBoxLanguage");
  auto* languageRow = new QHBoxLayout;
  languageRow->addWidget(Label(page, "LabelLanguage", "Langue :", language_));
  languageRow->addWidget(language_, 1);

  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->addWidget(Label(page, "LabelAccountMode", "Mode d'accès :", accountMode_));
  pageLayout->addWidget(accountMode_);
  pageLayout->addWidget(accountFrame_);
  pageLayout->addWidget(accounts_);
  pageLayout->addLayout(languageRow);
  pageLayout->addStretch(1);

  auto* ok = Named(new QPushButton("OK", this), "ButtonOK");
  auto* cancel = Named(new QPushButton("Annuler", this), "ButtonCancel");
  apply_ = Named(new QPushButton("Appliquer", this), "ButtonApply");
  ok->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  buttons->addWidget(apply_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs);
  layout->addLayout(buttons);
  resize(520, 440);

  connect(ok, &QPushButton::clicked, this, [this] {
    Apply();
    hide();
  });
  connect(cancel, &QPushButton::clicked, this, &QWidget::hide);
  connect(apply_, &QPushButton::clicked, this, &TFormDriveConfigurationDialog::Apply);
  auto changed = [this] {
    if (!redrawing_) ReadControls();
  };
  connect(accountMode_, &QComboBox::currentIndexChanged, this, changed);
  connect(username_, &QLineEdit::textEdited, this, changed);
  connect(password_, &QLineEdit::textEdited, this, changed);
  connect(remember_, &QCheckBox::toggled, this, changed);
  connect(autoMount_, &QCheckBox::toggled, this, changed);
  connect(driveLetter_, &QComboBox::currentIndexChanged, this, changed);
  connect(language_, &QComboBox::activated, this, [this](int i) {
    if (OnLanguageChosen) OnLanguageChosen(i);
  });
  Load();
}

TFormDriveConfigurationDialog::~TFormDriveConfigurationDialog() { localizer_.UnregisterList("Drive.AccountMode"); }

void TFormDriveConfigurationDialog::FillLanguages() {
  language_->clear();
  for (const TLanguage& l : localizer_.Languages()) language_->addItem(QString::fromStdString(l.DisplayName));
  language_->setCurrentIndex(localizer_.Applied());
}

void TFormDriveConfigurationDialog::Open(bool Reload) {
  if (Reload || isHidden()) Load();
  show();
  raise();
  activateWindow();
}

void TFormDriveConfigurationDialog::closeEvent(QCloseEvent* Event) {
  Event->ignore();
  hide();
}

void TFormDriveConfigurationDialog::Load() {
  WorkingMain = configuration_.Main;
  WorkingDrive = configuration_.Drive;
  Redraw();
}

void TFormDriveConfigurationDialog::Redraw() {
  redrawing_ = true;
  accountMode_->clear();
  for (const std::string& item : localizer_.List("Drive.AccountMode")) accountMode_->addItem(QString::fromStdString(item));
  accountMode_->setCurrentIndex(WorkingDrive.AccountMode);
  const TDriveAccountConfiguration& a = WorkingDrive.Account(0);
  username_->setText(QString::fromStdString(a.Username));
  password_->setText(QString::fromStdString(a.Password));
  remember_->setChecked(a.RememberPassword);
  autoMount_->setChecked(a.AutoMount);
  driveLetter_->clear();
  driveLetter_->addItem(QString::fromStdString(localizer_.Text("AutomaticDriveActivation")));
  for (char c = 'C'; c <= 'Z'; ++c) driveLetter_->addItem(QString(QChar(c)) + ":");
  driveLetter_->setCurrentIndex(a.DriveLetter >= 'C' && a.DriveLetter <= 'Z' ? a.DriveLetter - 'C' + 1 : 0);
  accounts_->clear();
  for (int i = 0; i < WorkingDrive.Accounts; ++i) {
    const TDriveAccountConfiguration& x = WorkingDrive.Account(i);
    auto* item = new QTreeWidgetItem(accounts_);
    item->setText(0, QString::fromStdString(x.Username));
    item->setText(1, x.DriveLetter ? QString(QChar(char(x.DriveLetter))) + ":" : QString());
    item->setText(2, QString::fromStdString(
                         localizer_.Text(x.AutoMount ? "AutomaticDriveActivation" : "ManualDriveActivation")));
  }
  bool several = WorkingDrive.AccountMode == 2;
  accountFrame_->setVisible(!several);
  accounts_->setVisible(several);
  accountFrame_->setEnabled(WorkingDrive.AccountMode != 0);
  apply_->setEnabled(WorkingMain.FirstRun || !DriveConfigurationEqual(WorkingDrive, configuration_.Drive) ||
                     !MainConfigurationEqual(WorkingMain, configuration_.Main));
  redrawing_ = false;
}

void TFormDriveConfigurationDialog::ReadControls() {
  int mode = accountMode_->currentIndex();
  if (mode != WorkingDrive.AccountMode) {
    WorkingDrive.AccountMode = mode;
    if (mode != 2 && WorkingDrive.Accounts == 0) {
      WorkingDrive.Account(0) = configuration_.DefaultAccount();
      WorkingDrive.Accounts = 1;
    }
  } else if (mode != 2) {
    TDriveAccountConfiguration& a = WorkingDrive.Account(0);
    a.Username = username_->text().toStdString();
    a.Password = password_->text().toStdString();
    a.RememberPassword = remember_->isChecked();
    a.AutoMount = autoMount_->isChecked();
    int letter = driveLetter_->currentIndex();
    a.DriveLetter = letter > 0 ? 'C' + letter - 1 : 0;
  }
  Redraw();
}

void TFormDriveConfigurationDialog::Apply() {
  if (OnApplying) OnApplying();
  configuration_.Main = WorkingMain;
  configuration_.Drive = WorkingDrive;
  if (OnApplied) OnApplied();
  configuration_.Main.FirstRun = false;
  try {
    configuration_.SaveAll();
  } catch (const std::exception& e) {
    // The settings stay in force for this session; the next save tries again.
    if (OnSaveFailed) OnSaveFailed(e.what());
  }
  Load();
}

void TFormDriveConfigurationDialog::LanguageApplied(const TLocalizer& Localizer) {
  int language = Localizer.Applied();
  Redraw();
  language_->setCurrentIndex(language);
}

}  // namespace Dravel
