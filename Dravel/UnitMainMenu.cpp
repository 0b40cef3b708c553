/*
 * Runs the tray icon's popup menu and the drive options it changes. The constructor fills any
 * service or hook left empty with a default, builds the menu, loads the tray icons and starts a
 * one-second timer and a 50 ms pump for library messages. PrepareMenu rebuilds what shows each
 * time the menu opens, from the account mode, each slot's mount state and the backup state. Drive
 * space is measured on a detached thread, and a later opening shows the result. A chosen option
 * goes through ChangeDriveOptions: snapshot, change, save, then ApplyDriveOptions, which remounts
 * the drives when their connection changed and can move the cache folder between the snapshot's
 * place and the new one.
 */
#include "Dravel/UnitMainMenu.h"

#include <QAction>
#include <QActionGroup>
#include <QMouseEvent>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include "Common/Constants.h"
#include "Common/Error.h"
#include "Common/Format.h"
#include "Common/SharedMemory.h"
#include "Dravel/FormDriveConfigurationDialog.h"
#include "Dravel/UnitDriveConnection.h"
#include "Dravel/UnitMisc.h"
#include "Dravel/UnitWeb.h"
#include "Dravel/WideStrings.h"

namespace Dravel {
namespace {

namespace fs = std::filesystem;

// One popup item: its object name, by which Item and the language files find it, and its French
// caption.
struct TItem {
  const char* Name;
  const char* Caption;  // "-": a separator
};

// The popup menu, top to bottom.
const TItem kMenuItems[] = {
    {"MenuItemMountDrive", "Activer le disque Dravel"},
    {"MenuItemUnmountDrive", "Désactiver le disque Dravel"},
    {"MenuItemOpenDrive", "Ouvrir le dossier du disque"},
    {"MenuItemDriveSpace", ""},
    {"MenuItemControlPanel", "Panneau de contrôle Dravel drive"},
    {"MenuItemOptions", "Options"},
    {"MenuItemQuickConnect", "Connection rapide à un compte Selvo..."},
    {"MenuItemUnmountAll", "Désactiver tous les disques"},
    {"N1", "-"},
    {"MenuItemBackup", "Utilitaire Dravel backup"},
    {"MenuItemBackupSaveNow", "Sauvegarder maintenant"},
    {"MenuItemBackupStop", "Interrompre la sauvegarde en cours"},
    {"MenuItemBackupRestore", "Restaurer à partir des sauvegardes..."},
    {"N2", "-"},
    {"MenuItemTransfert", "État de la synchronisation"},
    {"MenuItemHelp", "Afficher le manuel utilisateur"},
    {"MenuItemAssistance", "Assistance à distance"},
    {"MenuItemAbout", "À propos de Dravel..."},
    {"N3", "-"},
    {"MenuItemExit", "Quitter"},
};

// Indexed by cache strategy 0 to 2; BuildMenu stores the index as each item's data, and
// OptionChosen saves that data as the strategy.
const char* const kCacheItems[] = {"MenuItemCacheMinimal", "MenuItemCacheSmart", "MenuItemCacheTotal"};
const char* const kCacheCaptions[] = {"Minimale", "Intelligente", "Totale (mode déconnecté)"};

// Menus of the tray act on a left click only: the menu opens under the
// pointer, so a second right-click (or its release) would otherwise choose
// whatever item lies there, "Désactiver le disque Dravel" first of all.
class TLeftClickOnly : public QObject {
 public:
  using QObject::QObject;
  // Swallows a press, release or double click of any other button that lands inside a watched
  // menu. Left clicks, events on objects that are not menus and clicks outside the menu's
  // rectangle pass on.
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Event->type() != QEvent::MouseButtonPress && Event->type() != QEvent::MouseButtonRelease &&
        Event->type() != QEvent::MouseButtonDblClick)
      return false;
    auto* mouse = static_cast<QMouseEvent*>(Event);
    auto* menu = qobject_cast<QMenu*>(Watched);
    if (mouse->button() == Qt::LeftButton || !menu) return false;
    // A click outside the menu still closes it, as any click does.
    return menu->rect().contains(mouse->position().toPoint());
  }
};

// Marks the menu items made for the accounts at one opening.
constexpr const char* kGenerated = "DravelGenerated";


// Total counts every block; Used is what an unprivileged writer cannot take, so reserved blocks
// count as used. With 1000 blocks of 4096 bytes and 250 available: Total 4096000, Used 3072000. A
// file system reporting no blocks is treated as a failure.
bool StatSpace(const std::string& Folder, int64_t& Used, int64_t& Total) {
  struct statvfs v {};
  if (::statvfs(Folder.c_str(), &v) != 0 || v.f_blocks == 0) return false;
  Total = int64_t(v.f_blocks) * int64_t(v.f_frsize);
  Used = Total - int64_t(v.f_bavail) * int64_t(v.f_frsize);
  return true;
}

// Renames first. Only EXDEV leads to a copy; any other rename error returns false with both places
// as they were.
bool MoveOneEntry(const std::string& From, const std::string& To) {
  std::error_code error;
  fs::rename(From, To, error);
  if (!error) return true;
  if (error.value() != EXDEV) return false;
  // Another file system: the copy is complete before the original goes.
  fs::copy(From, To, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  if (error) {
    // A partial copy is removed, so From stays the only copy.
    fs::remove_all(To, error);
    return false;
  }
  // If this removal fails, false is returned although To already holds the complete copy.
  fs::remove_all(From, error);
  return !error;
}

}  // namespace

// Reads this process's view of the mounts; an unreadable file gives no line and so false. Folder
// is compared exactly as written, so a trailing "/" never matches.
bool IsMountedNow(const std::string& Folder) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // Field 5 is the mount point, with blanks written as octal escapes.
    size_t at = 0;
    // After four steps `at` is the fourth blank, so field 5 begins right after it; a line with
    // fewer blanks is skipped.
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    size_t end = line.find(' ', at + 1);
    std::string point = line.substr(at + 1, end - at - 1);
    std::string decoded;
    for (size_t i = 0; i < point.size(); ++i) {
      // A backslash followed by three more characters is read as a three-digit octal byte, so
      // "/mnt/a\040b" becomes "/mnt/a b".
      if (point[i] == '\\' && i + 3 < point.size()) {
        decoded += char(std::strtol(point.substr(i + 1, 3).c_str(), nullptr, 8));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    if (decoded == Folder) return true;
  }
  return false;
}

// An exact match among the decimal steps wins. Otherwise the highest step not above Value is
// chosen: a value between steps 3 and 4 gives 3, and a value below every step gives 0.
int BandwidthIndex(int64_t Value) {
  for (int i = 0; i < int(kBandwidthSteps.size()); ++i)
    if (kDecimalBandwidthSteps[size_t(i)] == Value) return i;
  int index = 0;
  for (int i = 0; i < int(kBandwidthSteps.size()); ++i)
    if (kBandwidthSteps[size_t(i)] <= Value) index = i;
  return index;
}

// An index out of range gives 0.
int32_t BandwidthValue(int Index) {
  return Index >= 0 && Index < int(kBandwidthSteps.size()) ? kBandwidthSteps[size_t(Index)] : 0;
}

QString BandwidthCaption(const TLocalizer& Texts, int Index) {
  auto q = [](const std::string& t) { return QString::fromStdString(t); };
  // Index 0 and any index out of range read as unlimited.
  if (Index <= 0 || Index >= int(kBandwidthSteps.size())) return q(Texts.Text("Unlimited"));
  int64_t v = BandwidthValue(Index);
  // The largest unit the value reaches is used, with integer division: one and a half times kMega
  // shows as 1 in MegaPerSecond.
  if (v >= kGiga) return q(Common::Format(Texts.Text("GigaPerSecond"), {v / kGiga}));
  if (v >= kMega) return q(Common::Format(Texts.Text("MegaPerSecond"), {v / kMega}));
  return q(Common::Format(Texts.Text("KiloPerSecond"), {v / kKilo}));
}

// The last space measured of a drive, shared with the thread that measures it.
struct TSpaceProbe {
  // Guards every field below; both the GUI thread and the measuring thread take it.
  std::mutex Lock;
  std::string Folder;  // what was measured
  // -1 while nothing has been measured for Folder, or after a measure failed.
  int64_t Used = -1, Total = -1;
  // True while a thread measures; MeasureSpace starts no second one meanwhile.
  bool Running = false;
};

TDataModuleMainMenu::TDataModuleMainMenu(TMainMenuServices Services, QObject* Parent)
    : QObject(Parent), s_(std::move(Services)) {
  setObjectName("DataModuleMainMenu");
  created_ = s_.Clock->TickMs();
  space_ = std::make_shared<TSpaceProbe>();
  // Each empty service gets this file's default, and each empty hook a default below, so the code
  // after this point can call any of them without a check.
  if (!s_.IsMounted) s_.IsMounted = IsMountedNow;
  if (!s_.MoveEntry) s_.MoveEntry = MoveOneEntry;
  if (!s_.DriveSpace) s_.DriveSpace = StatSpace;
  TMainMenuHooks& h = s_.Hooks;
  if (!h.ShowShutDownDialog)
    h.ShowShutDownDialog = [this](TShutDownMode mode, int slot) {
      if (mode == smExit) emit ExitRequested();
      if (mode != smUnmount) return;
      if (slot < 0) s_.Drives->UnmountAll();
      else s_.Drives->Unmount(slot);
      ProcessMessages();
    };
  if (!h.AskWriteError)
    h.AskWriteError = [this](void* request) {
      // Without a dialog, the request is given status 2, and 2 is returned.
      s_.Drives->SetWriteRequestStatus(request, 2);
      return int32_t(2);
    };
  if (!h.CloseWriteErrorDialog) h.CloseWriteErrorDialog = [] {};
  if (!h.AskSyncConflict) h.AskSyncConflict = [this](int, void* request) { s_.Drives->SetSyncWriteStatus(request, 1); };
  if (!h.ConfigurePhotoAlbum)
    h.ConfigurePhotoAlbum = [this](int index) {
      TDriveAccountConfiguration& a = s_.Configuration->Drive.Account(index);
      // When the password is not to be remembered, it is cleared afterwards, whether or not the
      // login succeeded.
      if (LoginDialog(index, false) && s_.Opener)
        s_.Opener->OpenUrl(PhotoAlbumUrl(Common::ServiceWebBase(), a.Username, a.Password, NewWebSession()));
      if (!a.RememberPassword) a.Password.clear();
    };
  if (!h.MainTimer) h.MainTimer = [](int64_t) {};
  if (!h.OpenBackupPanel) h.OpenBackupPanel = [](bool) {};
  if (!h.BackupNow) h.BackupNow = [] {};
  if (!h.StopBackup) h.StopBackup = [this] {
    if (s_.Backup) s_.Backup->Stop();
  };

  // The menu must exist before the tray icon is given it. PrepareMenu runs here as well as on each
  // opening, so the first state is current.
  BuildMenu();
  inactive_.Load(s_.IconFolder, "Inactive");
  offline_.Load(s_.IconFolder, "Offline");
  online_.Load(s_.IconFolder, "Online");
  connection_.Load(s_.IconFolder, "Connection");
  synchronize_.Load(s_.IconFolder, "Synchronize");
  tray_ = std::make_unique<TTrayIcon>(*s_.TrayHost, ApplicationIcon(), this);
  s_.TrayHost->SetMenu(&menu_);
  PrepareMenu();
  UpdateTrayState();
  tray_->SetShown(true);

  // Names this process in the shared block so the extension's command finds the running program;
  // MainTimerTick writes it again each second.
  if (Common::SharedBlock) Common::SharedBlock->NotifyWindow = int32_t(::getpid());
  mainTimer_.setInterval(1000);
  connect(&mainTimer_, &QTimer::timeout, this, &TDataModuleMainMenu::MainTimerTick);
  mainTimer_.start();
  // Library notifications are delivered on this thread as they arrive.
  pumpTimer_.setInterval(50);
  connect(&pumpTimer_, &QTimer::timeout, this, &TDataModuleMainMenu::ProcessMessages);
  pumpTimer_.start();
}

// Shutdown stops and unmounts first; only then does the shared block stop naming this process and
// the icon disappear.
TDataModuleMainMenu::~TDataModuleMainMenu() {
  Shutdown();
  if (Common::SharedBlock) Common::SharedBlock->NotifyWindow = 0;
  tray_->SetShown(false);
}

// Searches every descendant of this module by object name and returns nullptr when none matches.
QAction* TDataModuleMainMenu::Item(const char* Name) const { return findChild<QAction*>(Name); }

void TDataModuleMainMenu::BuildMenu() {
  menu_.setObjectName("PopupMenu");
  // Every named item belongs to this module, where the language files find it.
  auto add = [this](QMenu* menu, const char* name, const char* caption) {
    // The caption "-" makes an unnamed-caption separator; every other caption is taken as UTF-8.
    QAction* action = std::string(caption) == "-" ? new QAction(this) : new QAction(QString::fromUtf8(caption), this);
    if (std::string(caption) == "-") action->setSeparator(true);
    action->setObjectName(name);
    menu->addAction(action);
    return action;
  };
  auto submenu = [this](QAction* action) {
    // Submenus are parented to the popup, not to their item.
    auto* menu = new QMenu(&menu_);
    action->setMenu(menu);
    return menu;
  };
  for (const TItem& item : kMenuItems) add(&menu_, item.Name, item.Caption);

  options_ = submenu(Item("MenuItemOptions"));
  letters_ = submenu(add(options_, "MenuItemDriveLetter", "Lettre attribuée au lecteur Dravel"));
  cache_ = submenu(add(options_, "MenuItemCacheStrategy", "Stratégie de mise en cache"));
  upload_ = submenu(add(options_, "MenuItemUploadLimit", "Limitation de bande passante (upload)"));
  download_ = submenu(add(options_, "MenuItemDownloadLimit", "Limitation de bande passante (download)"));
  add(options_, "N4", "-");
  connect(add(options_, "MenuItemPhotoAlbum", "Configurer l'album photo Selvo"), &QAction::triggered, this,
          [this] { s_.Hooks.ConfigurePhotoAlbum(0); });

  auto group = [](QMenu* menu) {
    auto* g = new QActionGroup(menu);
    g->setExclusive(true);
    return g;
  };
  // Only the automatic item and a separator are built here; FillDriveLetters keeps these two and
  // adds the letters at each opening.
  QActionGroup* letterGroup = group(letters_);
  letterGroup->setObjectName("LetterGroup");
  QAction* automatic = add(letters_, "MenuItemAutomaticLetter", "Automatique");
  automatic->setCheckable(true);
  letterGroup->addAction(automatic);
  letters_->addSeparator();
  QActionGroup* cacheGroup = group(cache_);
  for (int i = 0; i < 3; ++i) {
    QAction* a = add(cache_, kCacheItems[i], kCacheCaptions[i]);
    a->setCheckable(true);
    a->setData(i);
    cacheGroup->addAction(a);
  }
  for (auto [menu, prefix] : {std::pair{upload_, "Upload"}, std::pair{download_, "Download"}}) {
    QActionGroup* g = group(menu);
    std::string name = std::string("MenuItem") + prefix + "Unlimited";
    QAction* none = add(menu, name.c_str(), "Aucune");
    none->setCheckable(true);
    none->setData(0);
    g->addAction(none);
    // Steps 1 to 18 get no object name, so language files leave them alone, and PrepareMenu resets
    // their captions in the current units. Each item's data is its step index.
    for (int i = 1; i <= 18; ++i) {
      QAction* a = menu->addAction(BandwidthCaption(*s_.Localizer, i));
      a->setCheckable(true);
      a->setData(i);
      g->addAction(a);
    }
  }
  // findChild finds each bandwidth group because group() parents it to its menu; one handler
  // serves all four groups.
  for (QActionGroup* g : {letterGroup, cacheGroup, upload_->findChild<QActionGroup*>(), download_->findChild<QActionGroup*>()})
    connect(g, &QActionGroup::triggered, this, &TDataModuleMainMenu::OptionChosen);
  clickGuard_ = new TLeftClickOnly(this);
  for (QMenu* m : {&menu_, options_, letters_, cache_, upload_, download_}) m->installEventFilter(clickGuard_);

  Item("MenuItemHelp")->setVisible(false);
  // The remote-assistance program of the design has no counterpart here and
  // the service names no page for it: the item stays hidden.
  Item("MenuItemAssistance")->setVisible(false);
  Item("MenuItemDriveSpace")->setEnabled(false);
  connect(Item("MenuItemOpenDrive"), &QAction::triggered, this, [this] {
    const TDriveConfiguration& d = s_.Configuration->Drive;
    // Uses the first account's slot; with no username, no slot or no letter, nothing opens.
    int slot = d.Account(0).Username.empty() ? -1 : SlotOfUser(d.Account(0).Username);
    int letter = slot >= 0 ? s_.Drives->GetDriveLetter(slot) : 0;
    if (letter != 0 && s_.Opener) s_.Opener->OpenFolder(MountPointOf(char(letter)));
  });
  connect(Item("MenuItemAbout"), &QAction::triggered, this, &TDataModuleMainMenu::ShowAbout);
  menu_.setDefaultAction(Item("MenuItemControlPanel"));
  connect(Item("MenuItemControlPanel"), &QAction::triggered, this, [this] {
    if (s_.DrivePanel) s_.DrivePanel->Open(false);
  });
  connect(Item("MenuItemMountDrive"), &QAction::triggered, this, [this] { MountAccount(0); });
  connect(Item("MenuItemUnmountDrive"), &QAction::triggered, this,
          [this] { s_.Hooks.ShowShutDownDialog(smUnmount, -1); });
  connect(Item("MenuItemUnmountAll"), &QAction::triggered, this, [this] { s_.Hooks.ShowShutDownDialog(smUnmount, -1); });
  connect(Item("MenuItemQuickConnect"), &QAction::triggered, this, &TDataModuleMainMenu::QuickConnect);
  connect(Item("MenuItemTransfert"), &QAction::triggered, this, [this] { s_.Hooks.ShowShutDownDialog(smShowState, -1); });
  connect(Item("MenuItemBackup"), &QAction::triggered, this, [this] { s_.Hooks.OpenBackupPanel(false); });
  connect(Item("MenuItemBackupRestore"), &QAction::triggered, this, [this] { s_.Hooks.OpenBackupPanel(true); });
  connect(Item("MenuItemBackupSaveNow"), &QAction::triggered, this, [this] { s_.Hooks.BackupNow(); });
  connect(Item("MenuItemBackupStop"), &QAction::triggered, this, [this] { s_.Hooks.StopBackup(); });
  connect(Item("MenuItemExit"), &QAction::triggered, this, [this] { s_.Hooks.ShowShutDownDialog(smExit, -1); });
  connect(&menu_, &QMenu::aboutToShow, this, &TDataModuleMainMenu::PrepareMenu);
}

std::string TDataModuleMainMenu::MountPointOf(char Letter) const {
  std::string root = s_.MountRoot;
  if (root.empty()) {
    const char* env = std::getenv("DRAVEL_MOUNT_ROOT");
    const char* home = std::getenv("HOME");
    // DRAVEL_MOUNT_ROOT counts only when it is absolute. With HOME=/home/u and no variable, letter
    // 'E' gives /home/u/Selvo/E; without HOME it gives /tmp/Selvo/E.
    root = env && *env == '/' ? env : std::string(home && *home ? home : "/tmp") + "/Selvo";
  }
  return WithoutTrailingSlash(root) + "/" + std::string(1, Letter);
}

void TDataModuleMainMenu::PrepareMenu() {
  const TDriveConfiguration& d = s_.Configuration->Drive;
  const int mode = d.AccountMode;
  int slot0 = d.Account(0).Username.empty() ? -1 : SlotOfUser(d.Account(0).Username);
  int state0 = slot0 >= 0 ? s_.Drives->GetMountState(slot0) : 0;
  bool anyActive = false;
  // True when any slot has a nonzero mount state.
  for (int slot = 0; slot < kDriveSlots; ++slot) anyActive = anyActive || s_.Drives->GetMountState(slot) != 0;

  // 1-4. What shows in this mode and state.
  Item("MenuItemMountDrive")->setVisible(mode == 1 && state0 == 0);
  Item("MenuItemUnmountDrive")->setVisible(mode == 1 && state0 != 0);
  Item("MenuItemOpenDrive")->setVisible(mode == 1 && state0 == 2);
  QAction* space = Item("MenuItemDriveSpace");
  space->setVisible(false);
  // MeasureSpace only starts a measure, so this opening shows the last finished result: nothing on
  // the very first opening, and possibly figures from before a recent change.
  if (mode == 1 && state0 == 2) {
    MeasureSpace(slot0);
    int64_t used, total;
    SpaceOfDrive(used, total);
    if (total > 0) {
      space->setText(QString::fromStdString(Common::Format(
          Text("DriveSpaceText"),
          {Common::SizeText(used), Common::SizeText(total), Common::SizeText(std::max<int64_t>(0, total - used))})));
      space->setVisible(true);
    }
  }
  // A saved strategy out of range checks the nearest end item.
  int strategy = std::clamp(d.CacheStrategy, 0, 2);
  Item(kCacheItems[strategy])->setChecked(true);
  Item("MenuItemOptions")->setVisible(mode == 1);
  Item("MenuItemQuickConnect")->setVisible(mode == 2);
  QAction* cache = Item("MenuItemCacheStrategy");
  // Removing the item from both menus first leaves it in exactly one place. In mode 2 it goes on
  // the top level before the fourth action; otherwise it goes into Options after the drive-letter
  // item. value() gives nullptr past the end, and insertAction then appends.
  options_->removeAction(cache);
  menu_.removeAction(cache);
  if (mode == 2) {
    menu_.insertAction(menu_.actions().value(3), cache);
  } else {
    options_->insertAction(options_->actions().value(1), cache);
  }
  bool backupActive = s_.Configuration->Backup.Active;
  int backupState = s_.Backup ? s_.Backup->State() : 0;
  Item("MenuItemBackupSaveNow")->setVisible(backupActive && backupState == 0);
  Item("MenuItemBackupStop")->setVisible(backupActive && backupState == 2);
  Item("MenuItemBackupRestore")->setVisible(backupActive);
  Item("MenuItemUnmountAll")->setVisible(mode == 2 && anyActive);
  Item("MenuItemTransfert")->setVisible(mode == 1 || mode == 2);
  Item("MenuItemTransfert")->setEnabled(anyActive);

  // 5. What the last opening made for the accounts goes.
  for (QAction* action : menu_.actions())
    if (action->property(kGenerated).toBool()) {
      menu_.removeAction(action);
      delete action->menu();
      delete action;
    }
  if (mode == 1) FillDriveLetters();
  if (mode == 2) AddAccountItems();

  // 8. The bandwidth steps in force, in the units of the current language.
  for (auto [menu, value] : {std::pair{upload_, d.UploadLimit}, std::pair{download_, d.DownloadLimit}}) {
    int index = BandwidthIndex(value);
    for (QAction* a : menu->actions()) {
      if (!a->isCheckable()) continue;
      // Item data is the step index; the unlimited item has data 0 and keeps its caption.
      if (a->data().toInt() > 0) a->setText(BandwidthCaption(*s_.Localizer, a->data().toInt()));
      if (a->data().toInt() == index) a->setChecked(true);
    }
  }
}

void TDataModuleMainMenu::FillDriveLetters() {
  const TDriveConfiguration& d = s_.Configuration->Drive;
  QActionGroup* group = letters_->findChild<QActionGroup*>("LetterGroup");
  QList<QAction*> all = letters_->actions();
  // Keeps the automatic item and the separator at indexes 0 and 1; everything after them is the
  // previous opening's letters.
  for (int i = 2; i < all.size(); ++i) {
    letters_->removeAction(all[i]);
    delete all[i];
  }
  int slot0 = d.Account(0).Username.empty() ? -1 : SlotOfUser(d.Account(0).Username);
  // The drive's own letter, from the moment it is being activated: its mount
  // point is then in use by the drive itself, and the saved letter must stay
  // offered (and checked) so that no other change of options loses it.
  char own = 0;
  if (slot0 >= 0 && s_.Drives->GetMountState(slot0) != 0) {
    own = char(s_.Drives->GetDriveLetter(slot0));
    if (own == 0) own = char(d.Account(0).DriveLetter);
  }
  QAction* checked = Item("MenuItemAutomaticLetter");
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    // A letter whose mount point is already mounted is not offered, unless it is the drive's own.
    if (letter != own && s_.IsMounted(MountPointOf(letter))) continue;
    // On Linux a letter is the folder its drive shows in ("~" for the home).
    std::string folder = MountPointOf(letter);
    const char* home = std::getenv("HOME");
    const std::string h = home && *home ? WithoutTrailingSlash(home) : std::string();
    // With HOME=/home/u, /home/u/Selvo/E shows as ~/Selvo/E. A HOME of "/" is never abbreviated,
    // and the "/" in the test keeps /home/uv from matching.
    if (!h.empty() && h != "/" && folder.rfind(h + "/", 0) == 0) folder = "~" + folder.substr(h.size());
    QAction* a = letters_->addAction(QString::fromStdString(folder));
    a->setCheckable(true);
    // The data is the letter's character code, which OptionChosen saves.
    a->setData(int(letter));
    group->addAction(a);
    // The saved letter is checked when it is offered; otherwise the automatic item is checked,
    // even though a letter is saved.
    if (d.Account(0).DriveLetter == letter) checked = a;
  }
  checked->setChecked(true);
}

void TDataModuleMainMenu::AddAccountItems() {
  const TDriveConfiguration& d = s_.Configuration->Drive;
  QAction* before = Item("MenuItemOptions");
  // Counts the configured accounts, clamped to the available account indexes.
  for (int i = 0; i < std::clamp(d.Accounts, 0, kMaxAccountIndex + 1); ++i) {
    const TDriveAccountConfiguration& account = d.Account(i);
    int slot = account.Username.empty() ? -1 : SlotOfUser(account.Username);
    int state = slot >= 0 ? s_.Drives->GetMountState(slot) : 0;
    // Image indexes are: 0 for state 0, 1 for state 1, and otherwise 3 when offline and 2 when
    // online. The sets array below follows that order.
    int image = state == 0 ? 0 : state == 1 ? 1 : s_.Drives->GetOffline(slot) ? 3 : 2;
    const TIcons* sets[] = {&inactive_, &connection_, &online_, &offline_};
    auto* item = new QAction(QString::fromStdString(account.Username + "@Selvo"), this);
    item->setProperty(kGenerated, true);
    item->setProperty("ImageIndex", image);
    // Falls back to the application icon when the set loaded no image.
    item->setIcon(sets[image]->Count() > 0 ? sets[image]->At(0) : ApplicationIcon());
    auto* sub = new QMenu(&menu_);
    item->setMenu(sub);
    if (state != 0) {
      QAction* off = sub->addAction(QString::fromStdString(Text("DeactivateDisk")));
      connect(off, &QAction::triggered, this, [this, slot] { s_.Hooks.ShowShutDownDialog(smUnmount, slot); });
      if (state == 2) {
        QAction* open = sub->addAction(Item("MenuItemOpenDrive")->text());
        // The letter is read now, so the item opens the folder the drive had when the menu opened.
        const char letter = char(s_.Drives->GetDriveLetter(slot));
        connect(open, &QAction::triggered, this, [this, letter] {
          if (letter != 0 && s_.Opener) s_.Opener->OpenFolder(MountPointOf(letter));
        });
      }
    } else {
      QAction* on = sub->addAction(QString::fromStdString(Text("ActivateDisk")));
      // Activation is offered only when the account has no saved letter or that letter's mount
      // point is free.
      on->setEnabled(account.DriveLetter == 0 || !s_.IsMounted(MountPointOf(char(account.DriveLetter))));
      connect(on, &QAction::triggered, this, [this, i] { MountAccount(i); });
    }
    // Takes the Options item's current caption, so it follows the language applied.
    QAction* album = sub->addAction(Item("MenuItemPhotoAlbum")->text());
    connect(album, &QAction::triggered, this, [this, i] { s_.Hooks.ConfigurePhotoAlbum(i); });
    sub->installEventFilter(clickGuard_);
    // Inserting each item before the same Options item keeps the accounts in order.
    menu_.insertAction(before, item);
  }
}

void TDataModuleMainMenu::OptionChosen(QAction* Chosen) {
  QMenu* menu = nullptr;
  // Finds which option menu holds the chosen action; an action from any other menu is ignored.
  for (QMenu* m : {letters_, cache_, upload_, download_})
    if (m->actions().contains(Chosen)) menu = m;
  if (!menu) return;
  const int value = Chosen->data().toInt();
  const bool automatic = Chosen == Item("MenuItemAutomaticLetter");
  ChangeDriveOptions([&](TDriveConfiguration& d) {
    // The automatic item saves 0; a letter item saves its character code.
    if (menu == letters_) d.Account(0).DriveLetter = automatic ? 0 : value;
    if (menu == cache_) d.CacheStrategy = value;
    if (menu == upload_) d.UploadLimit = BandwidthValue(value);
    if (menu == download_) d.DownloadLimit = BandwidthValue(value);
  });
}

void TDataModuleMainMenu::ChangeDriveOptions(const std::function<void(TDriveConfiguration&)>& Change) {
  // The snapshot must come before the change, because ApplyDriveOptions compares against it.
  TakeSnapshot();
  Change(s_.Configuration->Drive);
  try {
    // A failed save is shown, but the new options are applied anyway.
    s_.Configuration->SaveAll();
  } catch (const std::exception& e) {
    Box(e.what(), bkError);
  }
  ApplyDriveOptions();
  // A visible drive panel is opened again so it shows the new options.
  if (s_.DrivePanel && s_.DrivePanel->isVisible()) s_.DrivePanel->Open(true);
}

void TDataModuleMainMenu::TakeSnapshot() {
  snapshotUsers_.clear();
  for (int slot = 0; slot < kDriveSlots; ++slot)
    if (s_.Drives->GetMountState(slot) != 0) snapshotUsers_.push_back(s_.Drives->GetUsername(slot));
  snapshot_ = s_.Configuration->Drive;
}

void TDataModuleMainMenu::ApplyDriveOptions() {
  TConfiguration& c = *s_.Configuration;
  const TDriveConfiguration& d = c.Drive;
  // Drives restart on the first run or when the connection settings differ from the snapshot;
  // otherwise only the bandwidth limits below change.
  if (c.Main.FirstRun || !DriveConnectionUnchanged(d, snapshot_, *s_.Drives)) {
    // A drive mounted with a password that is not remembered is mounted again
    // with that same password, without asking for it.
    for (int i = 0; i < kMaxAccountIndex + 1; ++i) {
      TDriveAccountConfiguration& a = c.Drive.Account(i);
      // Only accounts with a username, a password that is not remembered and no password now are
      // affected.
      if (a.RememberPassword || !a.Password.empty() || a.Username.empty()) continue;
      int slot = SlotOfUser(a.Username);
      if (slot >= 0 && s_.Drives->GetMountState(slot) != 0) a.Password = s_.Drives->GetPassword(slot);
    }
    {
      // Unmounting and moving the cache happen inside one modal span.
      TModal modal(*this);
      s_.Drives->UnmountAll();
      ProcessMessages();
      // The ends of these drives were asked for and their slots are free
      // again: their end messages must not reach the drives mounted next in
      // the same slots (which would be unmounted at once).
      for (auto it = deferred_.begin(); it != deferred_.end();) {
        // Only messages with code 0x701 are dropped, each one after removing the quick-connect
        // items of the slot in its WParam.
        if (it->Msg != 0x701) {
          ++it;
          continue;
        }
        RemoveQuickConnectItems(int(it->WParam));
        it = deferred_.erase(it);
      }
      // Runs while every drive is unmounted, before any drive is mounted again.
      MoveCacheFolder();
    }
    // Mode 0 mounts nothing, mode 1 only the first account, and any other mode every configured
    // account.
    int accounts = d.AccountMode == 0 ? 0 : d.AccountMode == 1 ? 1 : std::clamp(d.Accounts, 0, kMaxAccountIndex + 1);
    // True only while this loop runs.
    batchMount_ = true;
    for (int i = 0; i < accounts; ++i) {
      const TDriveAccountConfiguration& a = d.Account(i);
      bool wasMounted = std::find(snapshotUsers_.begin(), snapshotUsers_.end(), a.Username) != snapshotUsers_.end();
      // An account mounts if it was mounted before the change, mounts automatically, or is the
      // first account on the first run.
      if (!a.Username.empty() && (wasMounted || a.AutoMount || (i == 0 && c.Main.FirstRun))) MountAccount(i);
    }
    batchMount_ = false;
    TellOverLimit();
  }
  // The drives always get the current limits, and the backup gets them when it is set to use the
  // drive's parameters.
  s_.Drives->AssignBandwidthLimits(d.UploadLimit, d.DownloadLimit);
  if (c.Backup.UseDriveConnectionParameters && s_.Backup) s_.Backup->AssignBandwidthLimits(d.UploadLimit, d.DownloadLimit);
}

void TDataModuleMainMenu::MoveCacheFolder() {
  TConfiguration& c = *s_.Configuration;
  const std::string from = ExpandedFolder(snapshot_.CacheFolder);
  const std::string to = ExpandedFolder(c.Drive.CacheFolder);
  std::error_code error;
  // When the folder is unchanged and already exists, nothing is moved or saved.
  if (from == to && fs::is_directory(to, error)) return;
  // The new place is saved with a final "/"; on failure the snapshot's value is restored.
  c.Drive.CacheFolder = to + "/";
  if (!fs::is_directory(from, error)) {
    // With no old folder there is nothing to move; the new one is only created.
    CreatePrivateFolder(to);
  } else {
    // Entry by entry, so that a failure can take back exactly what arrived.
    bool ok = CreatePrivateFolder(to);
    std::vector<std::string> moved;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(from, error)) names.push_back(entry.path().filename().string());
    ok = ok && !error;
    if (ok)
      for (const std::string& name : names) {
        std::error_code missing;
        // An entry already present at the target stops the move instead of being overwritten;
        // symlink_status makes even a dangling link count.
        if (fs::exists(fs::symlink_status(to + "/" + name, missing)) ||
            !s_.MoveEntry(from + "/" + name, to + "/" + name)) {
          ok = false;
          break;
        }
        moved.push_back(name);
      }
    ok = ok && fs::is_directory(to, error);
    if (ok) {
      fs::remove(from, error);  // empty now; a failure leaves an empty folder behind
    } else {
      // Entries go back with the same function. The new folder is removed only when it ends up
      // empty.
      for (const std::string& name : moved) s_.MoveEntry(to + "/" + name, from + "/" + name);
      if (fs::is_empty(to, error)) fs::remove(to, error);
      c.Drive.CacheFolder = snapshot_.CacheFolder;
    }
  }
  try {
    // Saves the outcome, whether the move succeeded or was taken back.
    c.SaveAll();
  } catch (const std::exception& e) {
    Box(e.what(), bkError);
  }
}

void TDataModuleMainMenu::MeasureSpace(int Slot) {
  int letter = s_.Drives->GetDriveLetter(Slot);
  // A slot without a letter has no mount point to measure.
  if (letter == 0) return;
  const std::string folder = MountPointOf(char(letter));
  {
    std::lock_guard<std::mutex> hold(space_->Lock);
    // While a measure runs, no new one starts, even for another folder; that folder waits for a
    // later opening.
    if (space_->Running) return;
    // Moving to another folder forgets the old figures so they are never shown for the new one.
    if (space_->Folder != folder) space_->Used = space_->Total = -1;
    space_->Folder = folder;
    space_->Running = true;
  }
  // The drive answers from the quota the server last gave; asking it may
  // still wait for the drive, never on the GUI thread.
  std::thread([probe = space_, measure = s_.DriveSpace, folder] {
    int64_t used = -1, total = -1;
    if (!measure(folder, used, total)) used = total = -1;
    std::lock_guard<std::mutex> hold(probe->Lock);
    probe->Running = false;
    // A result for a folder that is no longer the probe's is discarded.
    if (probe->Folder != folder) return;
    probe->Used = used;
    probe->Total = total;
  }).detach();
}

void TDataModuleMainMenu::SpaceOfDrive(int64_t& Used, int64_t& Total) const {
  std::lock_guard<std::mutex> hold(space_->Lock);
  Used = space_->Used;
  Total = space_->Total;
}

void TDataModuleMainMenu::ShowAbout() {
  if (!s_.Dialogs) return;
  TModal modal(*this);
  s_.Dialogs->MessageBox(nullptr, Common::FillText(Text("AboutText"), OwnVersion()), Text("AboutTitle"),
                         bkInformation, bbOk);
}

void TDataModuleMainMenu::MainTimerTick() {
  // The hook receives the milliseconds elapsed since construction.
  ++ticks_;
  // The extension always finds the running program here.
  if (Common::SharedBlock) Common::SharedBlock->NotifyWindow = int32_t(::getpid());
  UpdateTrayState();
  s_.Hooks.MainTimer(s_.Clock->TickMs() - created_);
}

void TDataModuleMainMenu::ProcessMessages() {
  // Each pending library message is passed to HandleMessage. This runs every 50 ms and right after
  // unmounting, so end messages are handled at once.
  endpoint_.Pump([this](const Platform::TMessage& m) { return HandleMessage(m); });
}

void TDataModuleMainMenu::Shutdown() {
  // Runs once: the destructor's call does nothing after an earlier one.
  if (shutDown_) return;
  shutDown_ = true;
  mainTimer_.stop();
  if (s_.Backup) s_.Backup->Stop();
  s_.Drives->UnmountAll();
}

}  // namespace Dravel
