// The restore page over the real backup engine, on the service emulation: a
// snapshot saved by dravel-cli on the same account shows in the panel's list
// and content tree as it was saved, one file of it restores into another
// folder byte for byte, and deleting all snapshots empties the list.
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "Dravel/FormBackupConfigurationDialog.h"
#include "Dravel/FormLoginDialog.h"
#include "Dravel/UnitPlatform.h"
#include "DialogFakes.h"
#include "BackupPanelSupport.h"
#include "QtSupport.h"
#include "ServiceEmulator.h"
#include "TestBuffers.h"
#include "TestWait.h"

namespace fs = std::filesystem;
using namespace Dravel;
using namespace DravelTest;

namespace {

// Waits, handling the GUI's events, until Ready holds.
bool Pumped(const std::function<bool()>& Ready, int Ms = 30000) {
  // Events are processed before each test of Ready, so queued work of the panel and the engine can
  // finish while the test waits.
  return TestSupport::Until(
      [&] {
        QApplication::processEvents();
        return Ready();
      },
      Ms);
}

// Every node of the content tree as "path size" lines (folders without size),
// expanding as a person does.
void Walk(QTreeWidgetItem* Item, const std::string& Path, std::map<std::string, std::string>& Out) {
  // Expanding first lets a node that fills its rows on expansion have them before its children are
  // read.
  Item->setExpanded(true);
  // Top-level text is already a full path, so only the rows below it get joined with "/".
  std::string path = Path.empty() ? Item->text(0).toStdString() : Path + "/" + Item->text(0).toStdString();
  Out[path] = Item->text(1).toStdString();
  for (int i = 0; i < Item->childCount(); ++i) Walk(Item->child(i), path, Out);
}

TEST(RestorePage, ShowsAndRestoresASnapshotSavedByTheCommandLine) {
  TestApplication();
  TestSupport::TServiceEmulator emulator;
  emulator.SetEnvironment();

  // The process id keeps this work folder apart from other test runs. It is removed first so that
  // files left by a failed run cannot show in the tree.
  fs::path work = fs::temp_directory_path() / ("dravel-restore-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "src/docs/letters");
  fs::create_directories(work / "src/empty");
  fs::create_directories(work / "User");
  std::ofstream(work / "src/docs/a.txt") << "first file";
  // 300000 + 3 bytes over 1024 gives 292.97, the "292.97 Ko" expected in the tree. The 4096-byte
  // top.bin gives "4.00 Ko", and the 10 characters of a.txt give "10 Octets".
  std::ofstream(work / "src/docs/letters/march.odt") << std::string(300000, 'm') + "end";
  std::ofstream(work / "src/top.bin") << std::string(4096, '\x01');
  {
    std::ofstream pw(work / "password");
    pw << "secret\n";
  }
  const std::string source = (work / "src").string();
  std::string command = std::string(DRAVEL_CLI) + " --ftp --user alice --password-file " + (work / "password").string() +
                        " --station desk --quiet backup " + source + " > " + (work / "cli.log").string() + " 2>&1";
  // The command's output goes to cli.log, which is printed when the backup exits with a non-zero
  // status.
  ASSERT_EQ(std::system(command.c_str()), 0) << TestSupport::ReadFile(work / "cli.log");

  // The panel gets the same user, password and station as the command line, so it reads the
  // snapshot dravel-cli just saved.
  TConfiguration configuration(FolderEnvironment(work, "tester"));
  configuration.Drive.Encryption = 1;  // explicit TLS, as dravel-cli
  configuration.Backup.Username = "alice";
  configuration.Backup.Password = "secret";
  configuration.Backup.Station = "desk";
  configuration.SaveAll();
  TLocalizer texts;
  TBackupExports engine;
  TFixedClock clock;
  TScriptedDialogs dialogs;
  TRecordingTray tray;
  TFormLoginDialog login;
  TBackupPanelServices s = PanelServices(configuration, texts, engine, clock, dialogs, tray, login);
  // Only the work folder is offered as a root to the panel's trees.
  s.Roots = [&] { return std::vector<TTreeRoot>{{"work", work.string()}}; };
  TFormBackupConfigurationDialog panel(s);
  // Stopping the scheduler timer leaves the test's own calls as the only ones that start the
  // engine.
  panel.SchedulerTimer().stop();

  // Opening the page starts an asynchronous listing, so the test waits until the content tree has
  // a row. On failure it reports the status label and the engine's error.
  panel.Open(bpRestore);
  ASSERT_TRUE(Pumped([&] { return panel.ContentTree()->topLevelItemCount() > 0; }))
      << panel.StatusLabel()->text().toStdString() << " / " << engine.ErrorText();
  ASSERT_EQ(panel.BackupList()->count(), 1);
  EXPECT_TRUE(panel.BackupList()->item(0)->text().startsWith("Sauvegarde #1 - "));
  ASSERT_EQ(panel.ContentTree()->topLevelItemCount(), 1);
  std::map<std::string, std::string> shown;
  Walk(panel.ContentTree()->topLevelItem(0), "", shown);
  const std::map<std::string, std::string> saved = {
      {source, ""},
      {source + "/docs", ""},
      {source + "/docs/a.txt", "10 Octets"},
      {source + "/docs/letters", ""},
      {source + "/docs/letters/march.odt", "292.97 Ko"},
      {source + "/empty", ""},
      {source + "/top.bin", "4.00 Ko"},
  };
  EXPECT_EQ(shown, saved);

  // One file, into another folder.
  QTreeWidgetItem* march = panel.ContentTree()->topLevelItem(0)->child(0)->child(0)->child(0);
  ASSERT_EQ(march->text(0).toStdString(), "march.odt");
  march->setCheckState(0, Qt::Checked);
  fs::create_directories(work / "restored");
  TRestoreOptions options;
  options.Destination = (work / "restored").string();
  // Only march.odt is checked, so only it is restored. It lands under the destination below its
  // folders from src, as the expected path shows.
  panel.RestoreSelected(options);
  // The engine returns to state 0 and a tray balloon appears once the restore ends.
  ASSERT_TRUE(Pumped([&] { return engine.State() == 0 && tray.Balloons.size() > 0; }));
  EXPECT_EQ(engine.ErrorCode(), 0) << engine.ErrorText();
  EXPECT_EQ(tray.Balloons.last().toStdString(), "Dravel Backup|Restauration terminée|1|5000");
  fs::path restored = work / "restored/src/docs/letters/march.odt";
  EXPECT_EQ(TestSupport::ReadFile(restored), TestSupport::ReadFile(work / "src/docs/letters/march.odt"));
  EXPECT_FALSE(fs::exists(work / "restored/src/docs/a.txt"));
  EXPECT_FALSE(fs::exists(work / "restored/src/top.bin"));

  // Deleting all snapshots, after the question.
  dialogs.BoxAnswers = {brYes};
  panel.DeleteAllBackups();
  ASSERT_TRUE(Pumped([&] { return engine.State() == 0 && panel.BackupList()->count() == 0; }));
  EXPECT_EQ(engine.ErrorCode(), 0) << engine.ErrorText();
  // dravel-cli lists the snapshots straight from the service, which shows they are gone there and
  // not only from the panel's list.
  command = std::string(DRAVEL_CLI) + " --ftp --user alice --password-file " + (work / "password").string() +
            " --station desk snapshots > " + (work / "list.log").string() + " 2>&1";
  std::system(command.c_str());
  EXPECT_EQ(TestSupport::ReadFile(work / "list.log").find("#1"), std::string::npos) << TestSupport::ReadFile(work / "list.log");
  panel.hide();
  std::error_code e;
  // The error_code overload lets cleanup failures pass without throwing.
  fs::remove_all(work, e);
}

}  // namespace
