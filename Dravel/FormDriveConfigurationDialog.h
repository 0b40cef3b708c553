// The drive control panel, "Panneau de contrôle Dravel drive": seven pages
// (Configuration, Connection, Proxy, Cache, Intégration, Pilotes, À propos;
// "Mode expert" shows the five in between). It edits working copies of the
// general and drive settings; nothing reaches the settings before OK or
// "Appliquer", and neither is taken while a field is empty or invalid.
// Closing it only hides it.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Dravel/Seams.h"
#include "Settings/UnitConfiguration.h"
#include "Dravel/UnitLocalizeForms.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSlider;
class QTabWidget;
class QTreeWidget;

namespace Dravel {

class TFormAccountParametersDialog;
class TFormCacheCleanerDialog;

// The drive letter lists: "Automatique", then each letter shown as the folder
// its drive mounts on. The list is rebuilt each time it opens.
class TLetterBox : public QComboBox {
 public:
  using QComboBox::QComboBox;
  std::function<void()> BeforePopup;
  void showPopup() override;
  // The letter of the current item, 0 for "Automatique".
  int32_t Letter() const;
  void SelectLetter(int32_t Letter);
};

enum TDrivePanelPage { dpConfiguration, dpConnection, dpProxy, dpCache, dpIntegration, dpDrivers, dpAbout };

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
  // Called with the index of a language picked in the list or its button.
  std::function<void(int)> OnLanguageChosen;
  // The settings file could not be written; the text names the file and the reason.
  std::function<void(const std::string&)> OnSaveFailed;
  // "Vérifier maintenant" on the integration page; empty: the button is disabled.
  std::function<void()> OnCheckForUpdates;
  // "Aide": the manual at a topic; empty: no help button.
  std::function<void(const std::string&)> OpenHelp;

  void LanguageApplied(const TLocalizer& Localizer) override;

  TMainConfiguration WorkingMain;
  TDriveConfiguration WorkingDrive;

  // Boxes and the account dialog go through this seam; null: Qt's own.
  IDialogs* Dialogs = nullptr;
  // The drive library: active drives, their letters and caches. Null: none active.
  IDriveLibrary* Drives = nullptr;
  // The browser and the file manager (web site, log folder). May be null.
  IOpener* Opener = nullptr;
  // The autostart entry's state. May be null: the setting is shown as wanted.
  IIntegration* Integration = nullptr;
  std::string AutostartFile;
  // Where a letter's drive shows; default <DRAVEL_MOUNT_ROOT or ~/Selvo>/<letter>.
  std::function<std::string(char)> MountPointOf;
  // Whether something is mounted on a folder; default /proc/self/mountinfo.
  std::function<bool(const std::string&)> IsMounted;
  // The folder chooser of "Parcourir..."; empty result: cancelled.
  std::function<std::string(const std::string& Title, const std::string& Start)> ChooseFolder;
  // The total and free bytes of a mounted drive's folder (statvfs, run off the
  // GUI thread); false when unknown.
  std::function<bool(const std::string& Folder, int64_t& Total, int64_t& Free)> DriveSpace;

  // The account list of the several-accounts mode: a new account, the
  // selected one edited, the selected one removed (later accounts move up).
  void AddAccount();
  void EditAccount();
  void RemoveAccount();
  // OK and "Appliquer": false when a field was refused (the panel stays).
  bool Validate();
  bool Apply();
  void Accept();
  // "Rétablir": the default settings in the working copies.
  void RestoreDefaults();
  // Every second: the cache page's used space, the components, the drive's space.
  void Tick();
  void SetExpertMode(bool On);
  bool ExpertMode() const;

  bool PasswordsChanged() const { return passwordsChanged_; }
  QTreeWidget* AccountList() const { return accounts_; }
  TFormAccountParametersDialog& AccountDialog() { return *accountDialog_; }
  TFormCacheCleanerDialog& CacheCleaner() { return *cleaner_; }
  QTabWidget* Pages() const { return pages_; }
  QPushButton* ApplyButton() const { return apply_; }
  // The letter lists' entries, for the account frame and the account dialog.
  void FillLetters(TLetterBox* Box, int32_t Selected);
  std::string MountPoint(char Letter) const;

 protected:
  void closeEvent(QCloseEvent* Event) override;

 private:
  void BuildConfigurationPage();
  void BuildConnectionPage();
  void BuildProxyPage();
  void BuildCachePage();
  void BuildIntegrationPage();
  void BuildDriversPage();
  void BuildAboutPage();
  void Load();
  void Redraw();
  void ReadControls();
  void RefreshCacheSpace();
  void RefreshComponents();
  void RefreshDriveSpace();
  void RefreshIntegrationState();
  void BrowseCacheFolder();
  // A whole number in Min..Max in Edit; otherwise the box of Key: OK puts
  // the caret on the faulty character (false), Cancel restores LastGood.
  bool CheckNumber(QLineEdit* Edit, const char* Key, int Min, int Max, int LastGood);
  // The letter of an active drive whose folder holds Folder, else 0.
  char DriveHolding(const std::string& Folder) const;
  // The account dialog for account Index (-1: a new one); true when stored.
  bool AccountDialogFor(int Index);
  IDialogs& Boxes();
  std::string Text(const std::string& Key) const { return localizer_.Text(Key); }

  TConfiguration& configuration_;
  TLocalizer& localizer_;
  bool redrawing_ = false;
  bool passwordsChanged_ = false;
  QTabWidget* pages_;
  QCheckBox* expert_;
  QTimer timer_;
  // Configuration.
  QComboBox* accountMode_;
  QGroupBox* accountFrame_;
  QLineEdit* username_;
  QLineEdit* password_;
  QCheckBox* remember_;
  TLetterBox* driveLetter_;
  QCheckBox* autoMount_;
  QLabel* mountPath_;
  QLabel* driveSpace_;
  QTreeWidget* accounts_;
  QWidget* accountButtons_;
  QComboBox* language_;
  QWidget* languageButtons_;
  QPushButton* subscribe_;
  // Connection.
  QCheckBox *fastDetection_, *compression_, *integrity_, *saveLogs_;
  QComboBox *encryption_, *passive_, *upload_, *download_;
  // Proxy.
  std::vector<QRadioButton*> proxyType_;
  QComboBox* proxyProtocol_;
  QLineEdit *proxyUrl_, *proxyPort_, *proxyUser_, *proxyPassword_;
  // Cache.
  QSlider* strategy_;
  QLabel* strategyText_;
  QLineEdit* cacheFolder_;
  QPushButton* browse_;
  QWidget* sizeBox_;
  QSlider* percentage_;
  QLineEdit* percentageEdit_;
  QLabel* percentageText_;
  QLabel* usedSpace_;
  QProgressBar* usedBar_;
  QPushButton* clearCache_;
  // Integration.
  QCheckBox *startWithSession_, *contextMenu_, *optimizeExplorer_, *checkUpdates_, *askExit_, *notifications_,
      *tooltips_;
  QPushButton* checkNow_;
  QLabel *autostartState_, *extensionState_, *explorerState_;
  // Drivers.
  QTreeWidget* components_;
  QTreeWidget* properties_;
  std::vector<QPushButton*> componentButtons_;
  QLabel* componentsNote_;
  // About.
  QLabel* version_;
  QPushButton* apply_;
  QPushButton* help_;
  std::unique_ptr<TFormAccountParametersDialog> accountDialog_;
  std::unique_ptr<TFormCacheCleanerDialog> cleaner_;
  std::unique_ptr<IDialogs> ownDialogs_;
  // The drive's space, read off the GUI thread: the folder asked and the answer.
  std::string spaceFolder_;
  bool spaceBusy_ = false;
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
  TLetterBox* LetterBox() const { return letter_; }
  QCheckBox* AutoMountBox() const { return autoMount_; }
  // Fills the letter list (the panel's FillLetters).
  std::function<void(TLetterBox*, int32_t)> FillLetters;

 private:
  TLocalizer& localizer_;
  QLineEdit *username_, *password_;
  QCheckBox *remember_, *autoMount_;
  TLetterBox* letter_;
};

}  // namespace Dravel
