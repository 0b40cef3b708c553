// The drive control panel: its "Configuration" page (access mode, the account
// of single-account mode, the account list of several-accounts mode, the
// language list). It edits working copies; nothing reaches the settings before
// OK or "Appliquer". Closing it only hides it.
#pragma once

#include <QDialog>
#include <memory>
#include <functional>

#include "Dravel/Seams.h"
#include "Dravel/UnitConfiguration.h"
#include "Dravel/UnitLocalizeForms.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace Dravel {

class TFormAccountParametersDialog;

class TFormDriveConfigurationDialog : public QDialog, public ILocalizedForm {
  Q_OBJECT
 public:
  TFormDriveConfigurationDialog(TConfiguration& Configuration, TLocalizer& Localizer, QWidget* Parent = nullptr);
  ~TFormDriveConfigurationDialog() override;

  // Shows the panel and brings it forward; reloads the working copies when
  // Reload is asked or the panel was hidden.
  void Open(bool Reload);
  void FillLanguages();

  // Called before the working copies reach the settings (the tray takes its
  // snapshot), then with the settings copied in (the tray applies the change).
  std::function<void()> OnApplying;
  std::function<void()> OnApplied;
  // Called with the index of a language picked in the list.
  std::function<void(int)> OnLanguageChosen;
  // The settings file could not be written; the text names the file and the reason.
  std::function<void(const std::string&)> OnSaveFailed;

  void LanguageApplied(const TLocalizer& Localizer) override;

  TMainConfiguration WorkingMain;
  TDriveConfiguration WorkingDrive;

  // Boxes and the account dialog go through this seam; null: Qt's own.
  IDialogs* Dialogs = nullptr;
  // The account list of the several-accounts mode: a new account, the
  // selected one edited, the selected one removed (later accounts move up).
  void AddAccount();
  void EditAccount();
  void RemoveAccount();
  QTreeWidget* AccountList() const { return accounts_; }
  TFormAccountParametersDialog& AccountDialog() { return *accountDialog_; }

 protected:
  void closeEvent(QCloseEvent* Event) override;

 private:
  void Load();
  void Redraw();
  void ReadControls();
  void Apply();
  // The account dialog for account Index (-1: a new one); true when stored.
  bool AccountDialogFor(int Index);
  IDialogs& Boxes();

  TConfiguration& configuration_;
  TLocalizer& localizer_;
  bool redrawing_ = false;
  QComboBox* accountMode_;
  QGroupBox* accountFrame_;
  QLineEdit* username_;
  QLineEdit* password_;
  QCheckBox* remember_;
  QComboBox* driveLetter_;
  QCheckBox* autoMount_;
  QTreeWidget* accounts_;
  QWidget* accountButtons_;
  std::unique_ptr<TFormAccountParametersDialog> accountDialog_;
  std::unique_ptr<IDialogs> ownDialogs_;
  QComboBox* language_;
  QPushButton* apply_;
};

// "Propriétés du compte": one drive account of the several-accounts mode.
class TFormAccountParametersDialog : public QDialog {
  Q_OBJECT
 public:
  TFormAccountParametersDialog(TLocalizer& Localizer, QWidget* Parent = nullptr);
  // A new account has an editable user name; an existing one does not, and
  // the password has the focus.
  void Fill(const TDriveAccountConfiguration& Account, bool New);
  TDriveAccountConfiguration Account() const;
  QLineEdit* UsernameEdit() const { return username_; }
  QLineEdit* PasswordEdit() const { return password_; }
  QCheckBox* RememberBox() const { return remember_; }
  QComboBox* LetterBox() const { return letter_; }
  QCheckBox* AutoMountBox() const { return autoMount_; }

 private:
  TLocalizer& localizer_;
  QLineEdit *username_, *password_;
  QCheckBox *remember_, *autoMount_;
  QComboBox* letter_;
};

}  // namespace Dravel
