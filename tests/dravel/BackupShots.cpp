// Saves pictures of the backup control panel's five pages and of every dialog
// around it, filled as a person would see them, in the language of the
// environment (LANG; French without a language file for it):
//   dravel_backup_shots <language folder> <output folder>
// Files: backup-<page or dialog>-<fr|en>.png. Run by scripts/tray-screenshots.
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QToolBar>
#include <QTabWidget>
#include <QThread>
#include <QTreeWidget>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "DialogFakes.h"
#include "Dravel/FormBackupConfigurationDialog.h"
#include "Dravel/FormDriveConfigurationDialog.h"
#include "Dravel/FormLoginDialog.h"
#include "Dravel/UnitLocalizeForms.h"
#include "Dravel/UnitPlatform.h"
#include "BackupPanelSupport.h"
#include "QtSupport.h"
#include "Common/Format.h"
#include "Platform/Text.h"
#include "Platform/Time.h"

namespace fs = std::filesystem;
using namespace Dravel;
using namespace DravelTest;

namespace {

// Node of an in-memory snapshot tree that the fake engine hands out as opaque TBackupNode
// pointers. The constructor uses Type 2 for entries that have children and 1 for files. State
// passes straight through NodeState.
struct TNode {
  std::string Name;
  int Type = 2;
  int64_t Size = 0;
  TDateTime Date = 0;
  int State = 1;
  std::vector<std::unique_ptr<TNode>> Children;
  // Appends a child owned by a unique_ptr and returns a raw pointer to it. The pointer stays valid
  // when the vector grows, because the node itself lives on the heap. Each child is dated 3.2 days
  // before now.
  TNode* Add(const std::string& N, int T, int64_t S = 0, int St = 1) {
    Children.push_back(std::make_unique<TNode>());
    TNode* c = Children.back().get();
    c->Name = N;
    c->Type = T;
    c->Size = S;
    c->Date = Platform::Now() - 3.2;
    c->State = St;
    return c;
  }
};

// Three snapshots of a home folder, the last one running.
class TShotEngine : public IBackupLibrary {
 public:
  // Returned by State(). main raises it to 2 for the progress dialog picture and puts it back to 0
  // afterwards.
  int32_t StateValue = 0;
  TNode Root;
  TShotEngine() {
    Root.Name = "/home/claire/Documents";
    TNode* letters = Root.Add("Courrier", 2);
    letters->Add("Lettre au notaire.odt", 1, 48'213);
    letters->Add("Résiliation.pdf", 1, 112'004);
    TNode* taxes = Root.Add("Impôts 2026", 2);
    taxes->Add("Avis.pdf", 1, 245'112);
    Root.Add("Budget 2026.ods", 1, 31'744);
    Root.Add("Rapport annuel.pdf", 1, 2'348'122);
    Root.Add("Brouillon.odt", 1, 8'192, 0);
  }
  int32_t State() override { return StateValue; }
  void Stop() override {}
  void AssignBandwidthLimits(int32_t, int32_t) override {}
  int32_t ErrorCode() override { return 0; }
  bool IsReady() override { return true; }
  int32_t BackupCount() override { return 3; }
  // Snapshot dates step by 0.9 day from two days back: indexes 0, 1 and 2 give now-2, now-1.1 and
  // now-0.2.
  TDateTime BackupDate(int32_t i) override { return Platform::Now() - 2 + i * 0.9; }
  // Only snapshot 1 reports state 0; the other two report 1.
  int32_t BackupState(int32_t i) override { return i == 1 ? 0 : 1; }
  int32_t BackupRootCount(int32_t) override { return 1; }
  // Every snapshot has one root, the same tree, so the restore page shows the same content
  // whichever snapshot is picked.
  TBackupNode BackupRoot(int32_t, int32_t) override { return &Root; }
  // The cast back to TNode holds because every handle this engine gives out is &Root or one of its
  // descendants.
  int32_t NodeType(TBackupNode n) override { return static_cast<TNode*>(n)->Type; }
  std::string NodeName(TBackupNode n) override { return static_cast<TNode*>(n)->Name; }
  int32_t NodeState(TBackupNode n) override { return static_cast<TNode*>(n)->State; }
  int64_t NodeSize(TBackupNode n) override { return static_cast<TNode*>(n)->Size; }
  TDateTime NodeDate(TBackupNode n) override { return static_cast<TNode*>(n)->Date; }
  int32_t SubNodeCount(TBackupNode n) override { return int32_t(static_cast<TNode*>(n)->Children.size()); }
  TBackupNode SubNode(TBackupNode n, int32_t i) override { return static_cast<TNode*>(n)->Children[size_t(i)].get(); }
  // Fixed figures for the progress dialog: 1.83 GB used of 10 GB, 214 jobs totalling 820 MB, the
  // current file 310 MB in.
  int64_t UsedSpace() override { return 1'830'000'000; }
  int64_t AvailableSpace() override { return 10'000'000'000; }
  int32_t JobCount() override { return 214; }
  int64_t JobVolume() override { return 820'000'000; }
  std::string CurrentJob() override { return "/home/claire/Images/Vacances 2026/Bretagne/plage-017.jpg"; }
  int64_t CurrentJobProgress() override { return 310'000'000; }
  int32_t Speed() override { return 1'450'000; }
  int32_t ErrorCount() override { return 2; }
  // Joins the file-errors header, a group line formatted from a message and a code, and a path. A
  // blank line follows, then the folder-errors header, its group line and its path, in the text
  // main hands to the results dialog.
  std::string Errors(const std::string& F, const std::string& D, const std::string& G) override {
    return F + "\r\n" + Common::Format(G, {"Le processus ne peut pas accéder au fichier", int32_t(32)}) +
           "\r\n/home/claire/Documents/Budget 2026.ods\r\n\r\n" + D + "\r\n" +
           Common::Format(G, {"Accès refusé", int32_t(5)}) + "\r\n/home/claire/Documents/Privé";
  }
  bool EnumerateBackupNames(const Common::TBackupEngineConfiguration&, std::string& Names, int32_t& Code,
                            std::string& Text) override {
    // The leading \r\n puts an empty first line ahead of the three station names.
    Names = "\r\nbureau\r\nportable-claire\r\nsalon";
    Code = 0;
    Text.clear();
    return true;
  }
};

}  // namespace

// Exits with 2 on wrong arguments, 1 if any picture failed to save, and 0 otherwise.
int main(int Argc, char** Argv) {
  if (Argc != 3) {
    std::fprintf(stderr, "usage: %s <language folder> <output folder>\n", Argv[0]);
    return 2;
  }
  QApplication app(Argc, Argv);
  const std::string out = std::string(Argv[2]) + "/";
  TLocalizer texts;
  texts.EnumerateLanguages(Argv[1], SystemLanguageName());
  // The file suffix follows whether the default language is the built-in one: "fr" for it and "en"
  // for any loaded language file.
  const std::string suffix = texts.Languages()[size_t(texts.DefaultIndex())].BuiltIn ? "fr" : "en";

  // A home of the pictures' own for the selection tree.
  fs::path home = fs::temp_directory_path() / ("dravel-backup-shots-" + std::to_string(::getpid()));
  // Clears what a run with the same process id left behind, then builds the folders and files the
  // selection tree shows.
  fs::remove_all(home);
  for (const char* d : {"Documents/Courrier", "Documents/Impôts 2026", "Documents/Cache", "Images/Vacances 2026",
                        "Musique", "Téléchargements"})
    fs::create_directories(home / d);
  // Each file holds n bytes of 'x', so the tree shows real sizes. The temporary ofstream closes at
  // the end of each statement.
  for (const auto& [f, n] : std::vector<std::pair<const char*, int>>{{"Documents/Budget 2026.ods", 31744},
                                                                     {"Documents/Rapport annuel.pdf", 234812},
                                                                     {"Images/Vacances 2026/plage-017.jpg", 712000},
                                                                     {"Musique/concert.ogg", 4100000},
                                                                     {"notes.txt", 1200}})
    std::ofstream(home / f) << std::string(size_t(n), 'x');
  fs::create_directories(home / "User");

  // Builds the configuration on the temporary home, so SaveAll below writes among the test's
  // folders.
  TConfiguration configuration(FolderEnvironment(home, "claire"));
  TBackupConfiguration& b = configuration.Backup;
  b.Username = "claire";
  b.Password = "demo";
  b.RememberPassword = true;
  b.Station = "portable-claire";
  b.UseDriveConnectionParameters = false;
  b.Encryption = 1;
  b.UploadLimit = 500000;
  b.DateScheme = 2;
  // Checks Monday and Thursday (index 0 is Monday, as in the schedule tests), with a window from
  // 12:00 (12/24 of a day) to 14:00.
  b.DaysOfWeek = {1, 0, 0, 1, 0, 0, 0};
  b.TimeScheme = 1;
  b.TimeLow = 12.0 / 24;
  b.TimeHigh = 14.0 / 24;
  b.LastBackup = Platform::Now() - 2;
  b.LastSuccessfulBackup = Platform::Now() - 2;
  b.IgnoreMask = "*.tmp;*.bak;~*";
  // Selection holds UTF-16 text, so the paths are converted. Several paths in one entry are joined
  // with \r\n.
  auto path = [&](const char* p) { return Platform::Utf8ToUtf16((home / p).string()); };
  b.Selection[0] = path("Documents") + u"\r\n" + path("Images");
  b.Selection[1] = path("notes.txt");
  b.Selection[2] = path("Documents/Cache");
  configuration.Drive.Account(0).Username = "claire";
  configuration.SaveAll();

  TShotEngine engine;
  TSystemClock clock;
  TScriptedDialogs dialogs;
  TRecordingTray tray;
  TFormLoginDialog login;
  login.setObjectName("FormBackupLoginDialog");
  TBackupPanelServices s = PanelServices(configuration, texts, engine, clock, dialogs, tray, login);
  // Gives the selection tree two roots: the temporary home, labelled with the user name and its
  // path, and the filesystem root.
  s.Roots = [&] {
    return std::vector<TTreeRoot>{{"claire (" + home.string() + ")", home.string()}, {"/", "/"}};
  };
  TFormBackupConfigurationDialog panel(s);
  // Stopping the timer leaves the explicit SchedulerTick calls below as the only updates while the
  // pictures are taken.
  panel.SchedulerTimer().stop();
  // Gathers the panel's forms and the login dialog so that ApplyLanguage translates them all in
  // one pass.
  std::vector<QObject*> owners = panel.Forms();
  owners.push_back(&login);
  ApplyLanguage(texts, texts.DefaultIndex(), owners);
  // Dates in the user's language for the schedule lines.
  QLocale::setDefault(QLocale(suffix == "fr" ? QLocale::French : QLocale::English));
  panel.LanguageApplied(texts);

  bool ok = true;
  const char* pages[5] = {"account", "paths", "schedule", "advanced", "restore"};
  // TBackupPage(p) relies on the page order matching the names in pages.
  for (int p = 0; p < 5; ++p) {
    panel.Open(TBackupPage(p));
    if (p == bpPaths) {
      panel.Tree()->NodeOf((home / "Documents").string());
      panel.Tree()->NodeOf((home / "Images/Vacances 2026").string());
      panel.Tree()->setCurrentItem(panel.Tree()->NodeOf((home / "Documents").string()));
      panel.Tree()->ToolBar()->show();
      // Waits at most 100 × 20 ms = 2 s for the count to finish, then takes the picture anyway.
      for (int i = 0; i < 100 && !panel.Tree()->CountDone(); ++i) QThread::msleep(20);
    }
    if (p == bpRestore) {
      Platform::TMessage listed;  // the list read has ended
      listed.Msg = 0x803;
      listed.WParam = 1;
      // After the message, Refresh fills the content tree from the fake engine.
      panel.HandleMessage(listed);
      panel.Refresh();
      // When the tree is filled, expands the root and its first child and checks that child's
      // first entry.
      if (panel.ContentTree()->topLevelItemCount() > 0) {
        QTreeWidgetItem* root = panel.ContentTree()->topLevelItem(0);
        root->setExpanded(true);
        root->child(0)->setExpanded(true);
        root->child(0)->child(0)->setCheckState(0, Qt::Checked);
      }
    }
    // One tick brings the schedule lines up to date before the picture.
    panel.SchedulerTick();
    // Shoot comes before && ok, so every picture is still taken after an earlier failure.
    ok = Shoot(&panel, out + "backup-" + pages[p] + "-" + suffix + ".png") && ok;
  }
  panel.hide();

  engine.StateValue = 2;
  // The dialog's timer is stopped so the picture shows the state right after Start.
  panel.ProgressDialog().Start();
  panel.ProgressDialog().Timer().stop();
  ok = Shoot(&panel.ProgressDialog(), out + "backup-progress-dialog-" + suffix + ".png") && ok;
  panel.ProgressDialog().hide();
  panel.ProgressDialog().Tick();
  engine.StateValue = 0;

  // Fills the results dialog from the same three localized headers the panel would pass to the
  // engine.
  panel.ResultsDialog().SetText(engine.Errors(texts.Text("FileErrorsHeader"), texts.Text("FolderErrorsHeader"),
                                              texts.Text("ErrorGroupFormat")));
  ok = Shoot(&panel.ResultsDialog(), out + "backup-results-dialog-" + suffix + ".png") && ok;
  panel.ResultsDialog().hide();

  // The error dialog is filled with a fixed code and connection message.
  panel.ErrorDialog().Fill(texts.Text("FailedToSaveBackup"), 0x2AF9, "Connection refused (127.0.0.1:21)", texts);
  ok = Shoot(&panel.ErrorDialog(), out + "backup-error-dialog-" + suffix + ".png") && ok;
  panel.ErrorDialog().hide();

  // BrowseFolder now returns an empty string, so no real folder chooser is involved.
  panel.RestoreDialog().BrowseFolder = [](const std::string&, const std::string&) { return std::string(); };
  panel.RestoreDialog().FolderEdit()->setText("/home/claire/Restauration");
  panel.RestoreDialog().OtherButton()->setChecked(true);
  ok = Shoot(&panel.RestoreDialog(), out + "backup-restore-dialog-" + suffix + ".png") && ok;
  panel.RestoreDialog().hide();

  std::string names;
  int32_t code = 0;
  std::string text;
  // The station list comes from the fake engine, the same text the panel would receive.
  engine.EnumerateBackupNames({}, names, code, text);
  panel.StationDialog().Fill(names, texts.Text("NoStationName"));
  ok = Shoot(&panel.StationDialog(), out + "backup-station-dialog-" + suffix + ".png") && ok;
  panel.StationDialog().hide();

  panel.MaskDialog().Fill(b.IgnoreMask);
  ok = Shoot(&panel.MaskDialog(), out + "backup-mask-dialog-" + suffix + ".png") && ok;
  panel.MaskDialog().hide();

  // Stacks two localized messages with \r\n above the login fields.
  login.Prepare(texts.Text("InvalidPassword") + "\r\n" + texts.Text("BackupLoginNeeded"), true, "claire", true, "",
                true, true);
  ok = Shoot(&login, out + "backup-login-dialog-" + suffix + ".png") && ok;
  login.hide();

  // The drive panel's account list in the several-accounts mode, and its account dialog.
  configuration.Drive.AccountMode = 2;
  configuration.Drive.Accounts = 3;
  configuration.Drive.Account(0) = {"claire", "demo", true, 'K', true};
  configuration.Drive.Account(1) = {"famille.martin", "", false, 0, false};
  configuration.Drive.Account(2) = {"asso-velo", "", false, 'V', true};
  configuration.Main.FirstRun = false;
  // The drive panel reads the three accounts set just above from the shared configuration.
  TFormDriveConfigurationDialog drivePanel(configuration, texts);
  ApplyLanguage(texts, texts.DefaultIndex(), {&drivePanel, &drivePanel.AccountDialog()});
  drivePanel.Open(true);
  ok = Shoot(&drivePanel, out + "drive-accounts-" + suffix + ".png") && ok;
  drivePanel.hide();
  // Fills the account dialog from the third account.
  drivePanel.AccountDialog().Fill(configuration.Drive.Account(2), false);
  ok = Shoot(&drivePanel.AccountDialog(), out + "drive-account-dialog-" + suffix + ".png") && ok;

  std::error_code e;
  // The error_code overload keeps a cleanup failure from throwing, so it cannot change the exit
  // status.
  fs::remove_all(home, e);
  return ok ? 0 : 1;
}
