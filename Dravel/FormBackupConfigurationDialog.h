// TFormBackupConfigurationDialog: the backup control panel. It edits a working
// copy of the backup settings on five pages (account, places to back up,
// automatic backups, advanced options, restore), and lives hidden for the
// whole process because it also runs the backups: the 300 ms scheduler, the
// calls to the backup engine, the engine's messages (0x801 task started, 0x803
// task ended, on the panel's own endpoint), the panel's tray icon, and the
// progress, results and error dialogs.
//
// Every engine call goes through IBackupLibrary from the GUI thread. The
// restore's two tests run on the engine's thread: they read a copy of the
// user's choices made before the restore starts (TRestoreChoice), never the
// widgets.
#pragma once

#include <QDialog>
#include <QTimer>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Dravel/FormBackupDialogs.h"
#include "Dravel/Seams.h"
#include "Settings/UnitConfiguration.h"
#include "Dravel/UnitFileSystemSelection.h"
#include "Dravel/UnitLocalize.h"
#include "Dravel/UnitLocalizeForms.h"
#include "Dravel/UnitTrayIcon.h"
#include "Platform/Messages.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStackedWidget;
class QTabWidget;
class QTimeEdit;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace Dravel {

class TFormLoginDialog;

enum TBackupPage { bpAccount = 0, bpPaths = 1, bpSchedule = 2, bpAdvanced = 3, bpRestore = 4 };

// The engine's states and the kinds of its tasks.
enum TBackupTask { btIdle = 0, btRead = 1, btWrite = 2, btRestore = 3, btDelete = 4 };

// Engine error codes with a meaning here.
inline constexpr int32_t kLoginRefused = 0x20402;
inline constexpr int32_t kCanceledByUser = 0x60001;
inline constexpr int32_t kMigrationNeeded = 0x60105;

struct TBackupPanelServices {
  TConfiguration* Configuration = nullptr;
  TLocalizer* Localizer = nullptr;
  IBackupLibrary* Backup = nullptr;
  IClock* Clock = nullptr;
  IDialogs* Dialogs = nullptr;
  ITrayHost* TrayHost = nullptr;  // the panel's own icon
  TFormLoginDialog* LoginDialog = nullptr;
  std::string IconFolder;  // Backup<n>.png, Error1.png, BackupSuccess1.png
  // Where the selection tree starts; default: home, mounted file systems, "/".
  std::function<std::vector<TTreeRoot>()> Roots;
  // The long date of the user's locale; default QLocale.
  std::function<std::string(TDateTime)> LongDate;
  // The add buttons of the four lists: a folder (empty when cancelled), or files.
  std::function<std::string(const std::string& Title)> BrowseFolder;
  std::function<std::vector<std::string>(const std::string& Title)> BrowseFiles;
  // An input box; false when cancelled.
  std::function<bool(const std::string& Title, const std::string& Prompt, std::string& Value)> InputText;
  // Sends a page request of the service (the backup migration request);
  // default: an HTTP GET on a thread of its own, whose failure is ignored.
  std::function<void(const std::string& Url)> SendPageRequest;
  // The drive accounts offered in the user-name list.
  std::function<std::vector<std::string>()> DriveUsers;
};

// The user's choices of one restore, as the engine's thread reads them.
struct TRestoreChoice {
  int32_t Snapshot = -1;
  std::set<TBackupNode> Selected;  // checked or partly checked nodes and all they hold
  TRestoreOptions Options;
};
// The tests given to the engine; they read the choice last published.
void PublishRestoreChoice(std::shared_ptr<const TRestoreChoice> Choice);
uint8_t RestoreFolderTest(int32_t Snapshot, TBackupNode Folder);
uint8_t RestoreFileTest(int32_t Snapshot, TBackupNode File, double ExistingDate, double StoredDate,
                        int64_t ExistingSize, int64_t StoredSize);

class TFormBackupConfigurationDialog : public QDialog, public ILocalizedForm {
  Q_OBJECT
 public:
  explicit TFormBackupConfigurationDialog(TBackupPanelServices Services, QWidget* Parent = nullptr);
  ~TFormBackupConfigurationDialog() override;

  // Shows the panel on a page; a hidden panel reloads the working copy first.
  void Open(TBackupPage Page);
  // A backup is wanted: it starts on the next tick the engine is idle.
  void RequestBackupNow();
  // The tray's stop item and "Interrompre": the running task stops.
  void StopBackup();
  // At start: asks whether to back up now when a backup day went by.
  void AskMissedBackup();
  bool PendingBackup() const { return pending_; }

  void SchedulerTick();
  intptr_t HandleMessage(const Platform::TMessage& Message);
  void ProcessMessages();
  Platform::TMessageHandle TrayWindow() { return endpoint_.Handle(); }

  // The panel's icon: a click (or a click on its balloon), and its balloon gone.
  void IconClicked();
  void BalloonHidden();

  bool BackupLogin(bool Force);
  // Applies the working copy when it differs from the settings; false when refused.
  bool ApplyPendingChanges();
  void Apply();
  void Refresh();
  void LanguageApplied(const TLocalizer& Localizer) override;

  // Restores the checked items of the content tree with these options.
  void RestoreSelected(const TRestoreOptions& Options);
  void DeleteAllBackups();
  void Retry();

  TBackupConfiguration& Working() { return working_; }
  TFileSystemSelectionTreeView* Tree() const { return tree_; }
  TFileSystemSelectionListView* ListView(int Type) const { return views_[Type]; }
  QTabWidget* Pages() const { return pages_; }
  QTreeWidget* ContentTree() const { return content_; }
  QListWidget* BackupList() const { return backups_; }
  QComboBox* StationBox() const { return restoreStation_; }
  QLabel* StatusLabel() const { return status_; }
  QLabel* NextBackupLabel() const { return nextLine_; }
  QLabel* LastBackupLabel() const { return lastLine_; }
  QLabel* VolumeLabel() const { return volumeLine_; }
  QLabel* OccupiedLabel() const { return occupied_; }
  QPushButton* SnapshotButton() const { return snapshotNow_; }
  QPushButton* RetryButton() const { return retry_; }
  QPushButton* StopButton() const { return interrupt_; }
  QPushButton* ApplyButton() const { return applyButton_; }
  QCheckBox* ActiveBox() const { return active_; }
  TTrayIcon& TrayIcon() { return *tray_; }
  QTimer& SchedulerTimer() { return scheduler_; }
  TFormBackupProgressDialog& ProgressDialog() { return *progress_; }
  TFormBackupResultsDialog& ResultsDialog() { return *results_; }
  TFormBackupErrorDialog& ErrorDialog() { return *error_; }
  TFormRestoreDialog& RestoreDialog() { return *restore_; }
  TFormServerBackupName& StationDialog() { return *stations_; }
  TFormIgnoreMaskDialog& MaskDialog() { return *masks_; }
  // The panel, then its dialogs: what the language is applied to.
  std::vector<QObject*> Forms() {
    return {this, progress_.get(), results_.get(), error_.get(), restore_.get(), stations_.get(), masks_.get()};
  }

 protected:
  void closeEvent(QCloseEvent* Event) override;

 private:
  void BuildAccountPage();
  void BuildPathsPage();
  void BuildSchedulePage();
  void BuildAdvancedPage();
  void BuildRestorePage();
  void LoadControls();
  void ReadControls();
  void Changed();
  void StartBackup();
  void JobStarted(int Kind);
  void JobFinished(int Kind);
  // The engine's snapshots, loaded for Station.
  void FillBackupList(const std::string& Station);
  void ForgetBackups();
  void ShowContent();
  void AddContentChildren(QTreeWidgetItem* Item);
  void AskRestore();
  void FillStations(QComboBox* Box, bool Choose);
  bool ChooseStationFromServer();
  void StationMenu();
  void EditMask();
  void SelectionAdd(TFileSystemSelectionListView* Sender, TSelectionType Type);
  // The engine's parameters, the station of the restore page in place of the setting's.
  Common::TBackupEngineConfiguration Parameters(bool RestoreStation);
  std::string Text(const std::string& Key) const { return s_.Localizer->Text(Key); }
  std::string LongDate(TDateTime T) const;
  void ShowBackupBalloon(const std::string& Text, const std::string& Title, TBalloonKind Kind, int Ms);

  TBackupPanelServices s_;
  TBackupConfiguration working_;
  bool loading_ = false;
  bool pending_ = false;
  bool identityChanged_ = false;
  bool contentShown_ = false;
  bool refreshing_ = false;
  bool handling_ = false;
  int lastState_ = 0;
  int64_t ticks_ = 0;
  TDateTime jobStart_ = 0;
  int lastKind_ = 0;
  // Who the loaded backups belong to: user, password, station.
  std::string loadedUser_, loadedPassword_, loadedStation_;
  bool loadedKnown_ = false;
  std::string restoreStationValue_;

  Platform::TMessageQueue endpoint_;
  QTimer scheduler_, pump_;
  std::unique_ptr<TTrayIcon> tray_;
  TIcons backupIcons_, errorIcons_, successIcons_;

  QTabWidget* pages_ = nullptr;
  // Account page.
  QCheckBox *active_ = nullptr, *useDrive_ = nullptr, *remember_ = nullptr;
  QComboBox* user_ = nullptr;
  QLineEdit *password_ = nullptr, *station_ = nullptr;
  QPushButton* stationButton_ = nullptr;
  QMenu* stationMenu_ = nullptr;
  QGroupBox *accountBox_ = nullptr, *connectionBox_ = nullptr, *proxyBox_ = nullptr, *retentionBox_ = nullptr;
  QComboBox *encryption_ = nullptr, *passive_ = nullptr, *upload_ = nullptr, *download_ = nullptr;
  QCheckBox *fastDetection_ = nullptr, *compression_ = nullptr, *saveLogs_ = nullptr, *integrity_ = nullptr;
  QComboBox *proxyType_ = nullptr, *proxyProtocol_ = nullptr;
  QLineEdit *proxyUrl_ = nullptr, *proxyUser_ = nullptr, *proxyPassword_ = nullptr;
  QSpinBox *proxyPort_ = nullptr, *maxBackups_ = nullptr, *maxAge_ = nullptr;
  QCheckBox* maxAgeActive_ = nullptr;
  // Paths page.
  TFileSystemSelectionTreeView* tree_ = nullptr;
  TFileSystemSelectionListView* views_[4] = {};
  QWidget* listsArea_ = nullptr;
  QCheckBox *showLists_ = nullptr, *showFiles_ = nullptr;
  QLabel* volumeLine_ = nullptr;
  // Schedule page.
  QButtonGroup *dateScheme_ = nullptr, *timeScheme_ = nullptr;
  QCheckBox* daysOfWeek_[7] = {};
  QCheckBox* daysOfMonth_[28] = {};
  QTimeEdit *timeLow_ = nullptr, *timeHigh_ = nullptr;
  QCheckBox* waitForIdle_ = nullptr;
  QPushButton* snapshotNow_ = nullptr;
  QLabel *nextLine_ = nullptr, *lastLine_ = nullptr;
  // Advanced page.
  QCheckBox *ignoreTemp_ = nullptr, *ignoreHidden_ = nullptr, *ignoreSystem_ = nullptr, *ignoreSizeActive_ = nullptr;
  QSpinBox *ignoreSize_ = nullptr, *maxDiskErrors_ = nullptr, *diskDelay_ = nullptr, *maxNetErrors_ = nullptr,
           *netDelay_ = nullptr, *connections_ = nullptr;
  QLineEdit* ignoreMask_ = nullptr;
  // Restore page.
  QComboBox* restoreStation_ = nullptr;
  QListWidget* backups_ = nullptr;
  QStackedWidget* restoreArea_ = nullptr;
  QTreeWidget* content_ = nullptr;
  QLabel *status_ = nullptr, *occupied_ = nullptr;
  QProgressBar *busy_ = nullptr, *use_ = nullptr;
  QPushButton *restoreButton_ = nullptr, *deleteAll_ = nullptr, *retry_ = nullptr, *interrupt_ = nullptr;
  QPushButton *okButton_ = nullptr, *cancelButton_ = nullptr, *applyButton_ = nullptr;

  std::unique_ptr<TFormBackupProgressDialog> progress_;
  std::unique_ptr<TFormBackupResultsDialog> results_;
  std::unique_ptr<TFormBackupErrorDialog> error_;
  std::unique_ptr<TFormRestoreDialog> restore_;
  std::unique_ptr<TFormServerBackupName> stations_;
  std::unique_ptr<TFormIgnoreMaskDialog> masks_;
};

}  // namespace Dravel
