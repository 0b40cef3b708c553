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
#include <QKeyEvent>
#include <QShortcut>
#include <QVBoxLayout>

#include "Common/Format.h"
#include "Dravel/FormSupport.h"
#include "Dravel/UnitPlatform.h"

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
  accountButtons_ = Named(new QWidget(page), "PanelAccountButtons");
  auto* add = Named(new QPushButton(QString::fromUtf8("Ajouter un compte"), accountButtons_), "ButtonAddAccount");
  auto* remove = Named(new QPushButton(QString::fromUtf8("Supprimer"), accountButtons_), "ButtonRemoveAccount");
  auto* edit = Named(new QPushButton(QString::fromUtf8("Paramétrer"), accountButtons_), "ButtonEditAccount");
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
  accountDialog_ = std::make_unique<TFormAccountParametersDialog>(localizer_);

  language_ = Named(new QComboBox(page), "ComboBoxLanguage");
  auto* languageRow = new QHBoxLayout;
  languageRow->addWidget(Label(page, "LabelLanguage", "Langue :", language_));
  languageRow->addWidget(language_, 1);

  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->addWidget(Label(page, "LabelAccountMode", "Mode d'accès :", accountMode_));
  pageLayout->addWidget(accountMode_);
  pageLayout->addWidget(accountFrame_);
  pageLayout->addWidget(accounts_);
  pageLayout->addWidget(accountButtons_);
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
  accountButtons_->setVisible(several);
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

IDialogs& TFormDriveConfigurationDialog::Boxes() {
  if (Dialogs) return *Dialogs;
  if (!ownDialogs_) ownDialogs_ = std::make_unique<TQtDialogs>();
  return *ownDialogs_;
}

bool TFormDriveConfigurationDialog::AccountDialogFor(int Index) {
  const bool added = Index < 0;
  if (added && WorkingDrive.Accounts > kMaxAccountIndex) return false;  // the list is full (257 accounts)
  accountDialog_->Fill(added ? configuration_.DefaultAccount() : WorkingDrive.Account(Index), added);
  while (true) {
    if (Boxes().ShowModal(accountDialog_.get()) != QDialog::Accepted) return false;
    TDriveAccountConfiguration a = accountDialog_->Account();
    int same = -1, letter = -1;
    for (int i = 0; i < WorkingDrive.Accounts; ++i) {
      if (i == Index) continue;
      if (WorkingDrive.Account(i).Username == a.Username) same = i;
      if (a.DriveLetter && WorkingDrive.Account(i).DriveLetter == a.DriveLetter && letter < 0) letter = i;
    }
    if (a.Username.empty()) continue;
    if (same >= 0) {
      Boxes().MessageBox(this, Common::Format(localizer_.Text("AccountNameAlreadyInUseText"), {a.Username}), "Dravel",
                         bkError, bbOk);
      continue;
    }
    if (letter >= 0) {
      std::string drive = std::string(1, char(a.DriveLetter)) + ":\\";
      std::string text = Common::Format(localizer_.Text("DriveLetterAlreadyInUseText"),
                                        {WorkingDrive.Account(letter).Username, drive});
      if (Boxes().MessageBox(this, text, localizer_.Text("DriveLetterAlreadyInUseTitle"), bkQuestion, bbYesNo) != brYes)
        continue;
    }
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

void TFormDriveConfigurationDialog::RemoveAccount() {
  int i = accounts_->indexOfTopLevelItem(accounts_->currentItem());
  if (i < 0 || i >= WorkingDrive.Accounts) return;
  for (int k = i; k + 1 < WorkingDrive.Accounts; ++k) WorkingDrive.Account(k) = WorkingDrive.Account(k + 1);
  WorkingDrive.Account(--WorkingDrive.Accounts) = configuration_.DefaultAccount();
  Redraw();
  if (WorkingDrive.Accounts > 0) accounts_->setCurrentItem(accounts_->topLevelItem(std::min(i, WorkingDrive.Accounts - 1)));
}

TFormAccountParametersDialog::TFormAccountParametersDialog(TLocalizer& Localizer, QWidget* Parent)
    : QDialog(Parent), localizer_(Localizer) {
  setObjectName("FormAccountParametersDialog");
  setWindowTitle(QString::fromUtf8("Propriétés du compte"));
  username_ = Named(new QLineEdit(this), "EditUsername");
  password_ = Named(new QLineEdit(this), "EditPassword");
  password_->setEchoMode(QLineEdit::Password);
  remember_ = Named(new QCheckBox(QString::fromUtf8("Retenir"), this), "CheckBoxRememberPassword");
  letter_ = Named(new QComboBox(this), "ComboBoxDriveLetter");
  autoMount_ = Named(new QCheckBox(QString::fromUtf8("Activation automatique"), this), "CheckBoxAutoMount");
  auto* form = new QFormLayout;
  form->addRow(Label(this, "LabelUsername", "Nom d'utilisateur :", username_), username_);
  form->addRow(Label(this, "LabelPassword", "Mot de passe :", password_), password_);
  form->addRow(QString(), remember_);
  form->addRow(Label(this, "LabelDriveLetter", "Lettre du lecteur :", letter_), letter_);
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
  setMinimumWidth(360);
}

void TFormAccountParametersDialog::Fill(const TDriveAccountConfiguration& A, bool New) {
  username_->setText(QString::fromStdString(A.Username));
  username_->setReadOnly(!New);
  password_->setText(QString::fromStdString(A.Password));
  remember_->setChecked(A.RememberPassword);
  password_->setEnabled(A.RememberPassword);
  autoMount_->setChecked(A.AutoMount);
  letter_->clear();
  letter_->addItem(QString::fromStdString(localizer_.Text("AutomaticDriveActivation")));
  for (char c = 'C'; c <= 'Z'; ++c) letter_->addItem(QString(QChar(c)) + ":");
  letter_->setCurrentIndex(A.DriveLetter >= 'C' && A.DriveLetter <= 'Z' ? A.DriveLetter - 'C' + 1 : 0);
  (New ? username_ : password_)->setFocus();
}

TDriveAccountConfiguration TFormAccountParametersDialog::Account() const {
  TDriveAccountConfiguration a;
  a.Username = username_->text().trimmed().toStdString();
  a.RememberPassword = remember_->isChecked();
  a.Password = a.RememberPassword ? password_->text().toStdString() : "";
  a.AutoMount = autoMount_->isChecked();
  int letter = letter_->currentIndex();
  a.DriveLetter = letter > 0 ? 'C' + letter - 1 : 0;
  return a;
}

void TFormDriveConfigurationDialog::LanguageApplied(const TLocalizer& Localizer) {
  int language = Localizer.Applied();
  Redraw();
  language_->setCurrentIndex(language);
}

}  // namespace Dravel
