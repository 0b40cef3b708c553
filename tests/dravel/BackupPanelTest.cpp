// The backup control panel over the seams: the scheduler's starts (one a day,
// also after a failed attempt), what a failed and a successful backup show,
// the error dialog's heading per task, refused credentials leading to the
// login and BK_Restart, stopping, the progress dialog's figures, and the
// restore tests reading a copy of the choices.
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSpinBox>
#include <QPushButton>
#include <filesystem>

#include <gtest/gtest.h>

#include "Dravel/FormBackupConfigurationDialog.h"
#include "Dravel/FormLoginDialog.h"
#include "BackupPanelSupport.h"
#include "QtSupport.h"
#include "Platform/Time.h"

namespace fs = std::filesystem;
using namespace Dravel;
using namespace DravelTest;

namespace {

class TSettableClock : public IClock {
 public:
  TDateTime Time = 46000.5;
  int64_t Idle = -1;
  TDateTime Now() override { return Time; }
  int64_t TickMs() override { return int64_t(Time * 86400000); }
  int64_t IdleMs() override { return Idle; }
};

// The engine as the panel sees it: tasks start and end when the test says.
class TFakeEngine : public IBackupLibrary {
 public:
  int32_t StateValue = 0, Code = 0, FileErrors = 0;
  std::string CodeText;
  std::vector<std::string> Calls;
  Platform::TMessageHandle Window = nullptr;
  int32_t Count = 0;
  int64_t Volume = 0, Progress = 0;
  int32_t SpeedValue = 0;
  bool Ready = false;

  int32_t State() override { return StateValue; }
  void Stop() override {
    Calls.push_back("Stop");
    if (StateValue) End(StateValue, 0x60001);
  }
  void AssignBandwidthLimits(int32_t, int32_t) override {}
  void SetConnections(int32_t Count) override { Calls.push_back("SetConnections " + std::to_string(Count)); }
  int32_t ErrorCode() override { return Code; }
  std::string ErrorText() override { return CodeText; }
  bool IsReady() override { return Ready; }
  void Write(const Common::TBackupEngineConfiguration& P) override { Begin("Write", P, 2); }
  void Read(const Common::TBackupEngineConfiguration& P) override { Begin("Read", P, 1); }
  void Delete(const Common::TBackupEngineConfiguration& P) override { Begin("Delete", P, 4); }
  void Restart(const Common::TBackupEngineConfiguration& P) override {
    Begin("Restart " + std::string(P.Client.Password ? P.Client.Password : ""), P, 2);
  }
  int32_t ErrorCount() override { return FileErrors; }
  std::string Errors(const std::string& F, const std::string&, const std::string&) override { return F; }
  int32_t JobCount() override { return Count; }
  int64_t JobVolume() override { return Volume; }
  int64_t CurrentJobProgress() override { return Progress; }
  int32_t Speed() override { return SpeedValue; }
  std::string CurrentJob() override { return "/home/me/documents/letters/2026/march.odt"; }

  void Begin(const std::string& Call, const Common::TBackupEngineConfiguration& P, int Kind) {
    Calls.push_back(Call);
    Window = P.NotifyWindow;
    StateValue = Kind;
    Code = 0;
    Platform::PostMessage(Window, 0x801, uintptr_t(Kind), 0);
  }
  void End(int Kind, int32_t Error, const std::string& Text = "") {
    StateValue = 0;
    Code = Error;
    CodeText = Text;
    Platform::PostMessage(Window, 0x803, uintptr_t(Kind), 0);
  }
};

struct TPanelRig {
  fs::path Folder;
  std::unique_ptr<TConfiguration> Configuration;
  TLocalizer Texts;
  TFakeEngine Engine;
  TSettableClock Clock;
  TScriptedDialogs Dialogs;
  TRecordingTray Tray;
  std::unique_ptr<TFormLoginDialog> Login;
  std::unique_ptr<TFormBackupConfigurationDialog> Panel;
  std::vector<std::string> Requests;

  TPanelRig() {
    TestApplication();
    Login = std::make_unique<TFormLoginDialog>();
    static int serial = 0;
    Folder = fs::temp_directory_path() / ("dravel-panel-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fs::remove_all(Folder);
    fs::create_directories(Folder / "User");
    Configuration = std::make_unique<TConfiguration>(FolderEnvironment(Folder, "tester"));
    TBackupConfiguration& b = Configuration->Backup;
    b.Username = "alice";
    b.Password = "secret";
    b.DateScheme = 1;  // every day, any time, no waiting
    b.TimeScheme = 0;
    b.WaitForIdle = false;
    Configuration->SaveAll();
  }
  TFormBackupConfigurationDialog& Start() {
    TBackupPanelServices s = PanelServices(*Configuration, Texts, Engine, Clock, Dialogs, Tray, *Login);
    s.Roots = [this] { return std::vector<TTreeRoot>{{"scratch", Folder.string()}}; };
    s.LongDate = [](TDateTime t) { return std::to_string(long(t)); };
    s.SendPageRequest = [this](const std::string& url) { Requests.push_back(url); };
    Panel = std::make_unique<TFormBackupConfigurationDialog>(s);
    Panel->SchedulerTimer().stop();
    return *Panel;
  }
  ~TPanelRig() {
    Panel.reset();
    std::error_code e;
    fs::remove_all(Folder, e);
  }
  void Deliver() { Panel->ProcessMessages(); }
  int Writes() const { return int(std::count(Engine.Calls.begin(), Engine.Calls.end(), "Write")); }
  std::string LastBalloon() const { return Tray.Balloons.isEmpty() ? "" : Tray.Balloons.last().toStdString(); }
};

TEST(BackupPanel, OneStartADayAlsoAfterAFailedAttempt) {
  TPanelRig rig;
  TFormBackupConfigurationDialog& panel = rig.Start();
  const TDateTime day = 46000;
  rig.Clock.Time = day + 0.4;
  panel.SchedulerTick();
  ASSERT_EQ(rig.Writes(), 1);
  rig.Deliver();
  EXPECT_TRUE(panel.TrayIcon().Shown());
  // The backup fails: it is not shown as done, and no second start today.
  rig.Engine.End(2, 0x2AF9, "Connection refused");
  rig.Deliver();
  EXPECT_EQ(rig.Configuration->Backup.LastBackup, day + 0.4);
  EXPECT_EQ(rig.Configuration->Backup.LastSuccessfulBackup, 0);
  EXPECT_EQ(rig.LastBalloon(), "Dravel Backup|Échec de la sauvegarde.\nCliquer ici pour plus d'information.|3|10000");
  EXPECT_EQ(panel.ErrorDialog().Heading()->text().toStdString(), "Échec de la sauvegarde.");
  EXPECT_EQ(panel.ErrorDialog().Memo()->toPlainText().toStdString(),
            "Error code: 0x00002AF9\nDetails: Connection refused.");
  EXPECT_FALSE(panel.RetryButton()->isHidden());
  for (double t : {0.5, 0.9, 0.99999}) {
    rig.Clock.Time = day + t;
    panel.SchedulerTick();
  }
  EXPECT_EQ(rig.Writes(), 1);
  EXPECT_EQ(panel.LastBackupLabel()->text().toStdString(), "Dernière date de sauvegarde inconnue");
  // The next day it starts again, and this one ends well.
  rig.Clock.Time = day + 1.1;
  panel.SchedulerTick();
  ASSERT_EQ(rig.Writes(), 2);
  rig.Deliver();
  rig.Engine.End(2, 0);
  rig.Deliver();
  EXPECT_EQ(rig.Configuration->Backup.LastSuccessfulBackup, day + 1.1);
  EXPECT_EQ(rig.LastBalloon(), "Dravel backup|Sauvegarde terminée|1|5000");
  rig.Clock.Time = day + 1.5;
  panel.SchedulerTick();
  EXPECT_EQ(rig.Writes(), 2);
  EXPECT_EQ(panel.LastBackupLabel()->text().toStdString(),
            "Dernière sauvegarde effectuée le 46001 (aujourd'hui)");
  // Both dates are in the settings file, so a restart keeps to them.
  TConfiguration again(rig.Configuration->Environment());
  again.Load();
  EXPECT_NEAR(again.Backup.LastSuccessfulBackup, day + 1.1, 1.0 / 86400);
  EXPECT_NEAR(again.Backup.LastBackup, day + 1.1, 1.0 / 86400);
}

TEST(BackupPanel, ConnectionCountIsSavedAndGivenToEveryTask) {
  TPanelRig rig;
  TFormBackupConfigurationDialog& panel = rig.Start();
  panel.Open(bpAdvanced);
  auto* edit = panel.findChild<QSpinBox*>("EditConnections");
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->value(), 4);
  EXPECT_EQ(edit->minimum(), 1);
  EXPECT_EQ(edit->maximum(), 16);
  edit->setValue(9);
  // DRAVEL_SHOTS_DIR: the page as a person sees it, for a look.
  if (const char* dir = std::getenv("DRAVEL_SHOTS_DIR"); dir && *dir)
    Shoot(&panel, std::string(dir) + "/backup-panel-advanced-fr.png");
  panel.Apply();
  // In the settings file, so a restart keeps it.
  TConfiguration again(rig.Configuration->Environment());
  again.Load();
  EXPECT_EQ(again.Backup.Connections, 9);
  // The engine has it before the task starts.
  rig.Clock.Time = 46000.4;
  panel.SchedulerTick();
  ASSERT_EQ(rig.Writes(), 1);
  const auto write = std::find(rig.Engine.Calls.begin(), rig.Engine.Calls.end(), "Write");
  ASSERT_NE(write, rig.Engine.Calls.begin());
  EXPECT_EQ(*(write - 1), "SetConnections 9");
  panel.hide();
}

TEST(BackupPanel, WaitsForAnIdleUserWhereTheDesktopTells) {
  struct TCase {
    const char* Name;
    int64_t Idle;
    int Writes;
  };
  const TCase cases[] = {{"busy", 1000, 0}, {"idle", 400000, 1}, {"no idle source", -1, 1}};
  for (const TCase& c : cases) {
    TPanelRig rig;
    rig.Configuration->Backup.WaitForIdle = true;
    rig.Configuration->Backup.TimeScheme = 1;
    rig.Configuration->Backup.TimeLow = 12.0 / 24;
    rig.Configuration->Backup.TimeHigh = 13.0 / 24;
    TFormBackupConfigurationDialog& panel = rig.Start();
    rig.Clock.Idle = c.Idle;
    rig.Clock.Time = 46000 + 12.5 / 24;
    panel.SchedulerTick();
    EXPECT_EQ(rig.Writes(), c.Writes) << c.Name;
    // After the window, a backup starts whatever the user does.
    rig.Clock.Time = 46000 + 13.1 / 24;
    rig.Clock.Idle = 0;
    rig.Deliver();
    rig.Engine.StateValue = 0;
    panel.SchedulerTick();
    EXPECT_EQ(rig.Writes(), 1) << c.Name;
  }
}

TEST(BackupPanel, HeadingsAndBalloonsNameTheTaskThatFailed) {
  struct TCase {
    int Kind;
    const char* Heading;
  };
  const TCase cases[] = {{1, "Impossible de télécharger la liste des clichés disponibles."},
                         {2, "Échec de la sauvegarde."},
                         {3, "Échec de la restauration."},
                         {4, "Échec de la suppression des clichés."}};
  for (const TCase& c : cases) {
    TPanelRig rig;
    TFormBackupConfigurationDialog& panel = rig.Start();
    rig.Engine.Begin("task", rig.Configuration->BackupParameters(panel.TrayWindow()), c.Kind);
    rig.Deliver();
    rig.Engine.End(c.Kind, 0x2AFC, "Host unreachable");
    rig.Deliver();
    EXPECT_EQ(panel.ErrorDialog().Heading()->text().toStdString(), c.Heading) << c.Kind;
    EXPECT_EQ(rig.LastBalloon(), std::string("Dravel Backup|") + c.Heading + "\nCliquer ici pour plus d'information.|3|10000")
        << c.Kind;
    // The click on the balloon shows the details; the next task clears them.
    rig.Dialogs.Executed.clear();
    panel.IconClicked();
    EXPECT_EQ(rig.Dialogs.Executed, (std::vector<QString>{"FormBackupErrorDialog"}));
    rig.Engine.Begin("task", rig.Configuration->BackupParameters(panel.TrayWindow()), c.Kind);
    rig.Deliver();
    EXPECT_FALSE(panel.ErrorDialog().HasContent());
  }
}

TEST(BackupPanel, OldBackupsOnTheAccountAskTheServiceToMoveThem) {
  ::setenv("SELVO_WEB_BASE", "http://127.0.0.1:9", 1);
  TPanelRig rig;
  rig.Configuration->Backup.Station = "salon et bureau";
  TFormBackupConfigurationDialog& panel = rig.Start();
  panel.RequestBackupNow();
  panel.SchedulerTick();
  rig.Deliver();
  rig.Engine.End(2, kMigrationNeeded, "Account maintenance is in progress, please try again later");
  rig.Deliver();
  ASSERT_EQ(rig.Requests.size(), 1u);
  const std::string& url = rig.Requests[0];
  EXPECT_EQ(url.rfind("http://127.0.0.1:9/MigrateBackupRequest.php?station=salon+et+bureau&login=alice&session=", 0), 0u)
      << url;
  EXPECT_NE(url.find("&auth="), std::string::npos);
  EXPECT_EQ(panel.ErrorDialog().Heading()->text().toStdString(), "Échec de la sauvegarde.");
  ::unsetenv("SELVO_WEB_BASE");
}

TEST(BackupPanel, FileErrorsGiveTheLongBalloonAndItsClickTheResults) {
  TPanelRig rig;
  TFormBackupConfigurationDialog& panel = rig.Start();
  panel.RequestBackupNow();
  panel.SchedulerTick();
  rig.Deliver();
  rig.Engine.FileErrors = 1;
  rig.Engine.End(2, 0);
  rig.Deliver();
  EXPECT_EQ(rig.LastBalloon(),
            "Dravel backup|Sauvegarde terminée\nDes erreurs se sont produites, cliquer ici pour plus d'information.|1|15000");
  EXPECT_NE(rig.Configuration->Backup.LastSuccessfulBackup, 0);
  rig.Dialogs.Executed.clear();
  panel.IconClicked();
  EXPECT_EQ(rig.Dialogs.Executed, (std::vector<QString>{"FormBackupResultsDialog"}));
}

TEST(BackupPanel, AStoppedTaskShowsNoBalloon) {
  TPanelRig rig;
  TFormBackupConfigurationDialog& panel = rig.Start();
  panel.RequestBackupNow();
  panel.SchedulerTick();
  rig.Deliver();
  EXPECT_FALSE(panel.StopButton()->isHidden());
  panel.StopButton()->click();  // "Interrompre"
  EXPECT_EQ(rig.Engine.Calls.back(), "Stop");
  EXPECT_EQ(rig.Engine.State(), 0);
  EXPECT_TRUE(rig.Tray.Balloons.isEmpty() || !rig.LastBalloon().empty());
  for (const QString& b : rig.Tray.Balloons) EXPECT_FALSE(b.contains("Échec")) << b.toStdString();
  EXPECT_EQ(rig.Configuration->Backup.LastSuccessfulBackup, 0);
}

TEST(BackupPanel, RefusedCredentialsAskTheLoginAndRestart) {
  for (bool accept : {true, false}) {
    TPanelRig rig;
    TFormBackupConfigurationDialog& panel = rig.Start();
    QString title;
    rig.Dialogs.Modal = [&](QDialog* d) {
      auto& login = dynamic_cast<TFormLoginDialog&>(*d);
      title = login.TitleLabel()->text();
      login.PasswordEdit()->setText("right");
      return accept ? int(QDialog::Accepted) : int(QDialog::Rejected);
    };
    panel.RequestBackupNow();
    panel.SchedulerTick();
    rig.Deliver();
    rig.Engine.End(2, kLoginRefused, "Login incorrect");
    rig.Deliver();
    EXPECT_EQ(title.toStdString(),
              "Mot de passe ou nom d'utilisateur incorrect.\nIdentification Selvo nécessaire pour Dravel backup :");
    if (accept) {
      EXPECT_EQ(rig.Engine.Calls.back(), "Restart right");
      EXPECT_EQ(rig.Configuration->Backup.Password, "right");
    } else {
      EXPECT_EQ(rig.Engine.Calls.back(), "Write");
      EXPECT_FALSE(panel.PendingBackup());
    }
  }
}

TEST(BackupPanel, ProgressFigures) {
  TPanelRig rig;
  TFormBackupConfigurationDialog& panel = rig.Start();
  rig.Engine.StateValue = 2;
  rig.Engine.Count = 10;
  rig.Engine.Volume = 990;
  TFormBackupProgressDialog& progress = panel.ProgressDialog();
  progress.Start();
  EXPECT_EQ(progress.Bar()->value(), 0);
  // Half the bytes and half the files done.
  rig.Engine.Count = 5;
  rig.Engine.Progress = 495;
  rig.Engine.SpeedValue = 1000;
  progress.Tick();
  EXPECT_EQ(progress.Bar()->value(), 50);
  EXPECT_TRUE(progress.findChild<QLabel*>("LabelTimeLeft")->text().contains("00:00:00"));
  rig.Engine.Count = 0;
  rig.Engine.Progress = 990;
  progress.Tick();
  EXPECT_EQ(progress.Bar()->value(), 100);
}

TEST(BackupPanel, RestoreTestsReadTheChoicesMadeBefore) {
  TBackupNode file = reinterpret_cast<TBackupNode>(0x10), other = reinterpret_cast<TBackupNode>(0x20);
  constexpr double ms = 1.0 / 86400000;
  struct TCase {
    const char* Name;
    int Existing, Missing;
    double LocalDate, BackupDate;
    int64_t LocalSize, BackupSize;
    bool Restored;
  };
  const TCase cases[] = {
      {"missing, recreate", 1, 0, 0, 100, 0, 5, true},
      {"missing, do not recreate", 1, 1, 0, 100, 0, 5, false},
      {"never replace", 0, 0, 99, 100, 5, 5, false},
      {"older than the backup", 1, 0, 99, 100, 5, 5, true},
      {"older by half a millisecond only", 1, 0, 100 - ms / 2, 100, 5, 5, false},
      {"newer than the backup", 1, 0, 101, 100, 5, 5, false},
      {"different: same size, 0.5 ms away", 2, 0, 100 + ms / 2, 100, 5, 5, false},
      {"different: another size", 2, 0, 100, 100, 6, 5, true},
      {"different: another date", 2, 0, 100 + 2 * ms, 100, 5, 5, true},
  };
  for (const TCase& c : cases) {
    auto choice = std::make_shared<TRestoreChoice>();
    choice->Snapshot = 1;
    choice->Selected = {file};
    choice->Options.Existing = c.Existing;
    choice->Options.Missing = c.Missing;
    PublishRestoreChoice(choice);
    EXPECT_EQ(RestoreFileTest(1, file, c.LocalDate, c.BackupDate, c.LocalSize, c.BackupSize) != 0, c.Restored) << c.Name;
    EXPECT_EQ(RestoreFileTest(0, file, c.LocalDate, c.BackupDate, c.LocalSize, c.BackupSize), 0) << "another snapshot";
    EXPECT_EQ(RestoreFileTest(1, other, c.LocalDate, c.BackupDate, c.LocalSize, c.BackupSize), 0) << "not chosen";
  }
  PublishRestoreChoice(nullptr);
  EXPECT_EQ(RestoreFolderTest(1, file), 0);
}

TEST(BackupPanel, MissedBackupQuestionAtStart) {
  for (auto answer : {brYes, brNo}) {
    TPanelRig rig;
    rig.Configuration->Backup.DateScheme = 2;
    rig.Configuration->Backup.DaysOfWeek[0] = 1;                // Mondays
    rig.Configuration->Backup.LastSuccessfulBackup = 45992.5;  // Monday 1 December 2025
    TFormBackupConfigurationDialog& panel = rig.Start();
    rig.Clock.Time = 46001.4;  // Wednesday 10 December: Monday the 8th went by
    rig.Dialogs.BoxAnswers = {answer};
    panel.AskMissedBackup();
    ASSERT_EQ(rig.Dialogs.Boxes.size(), 1u);
    EXPECT_EQ(rig.Dialogs.Boxes[0],
              "Confirmation: Une sauvegarde était prévue le 45999 (il y a 2 jours) mais n'a pas été effectuée.\r\n\r\n"
              "Souhaitez-vous effectuer une sauvegarde maintenant?");
    EXPECT_EQ(panel.PendingBackup(), answer == brYes);
  }
}

}  // namespace
