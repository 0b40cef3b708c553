// The drive control panel over the seams: when "Appliquer" is enabled, what
// the access mode does to the account list, the fields OK refuses, the
// passive-mode question, and the cache cleaner on caches in a scratch folder.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Dravel/FormCacheCleanerDialog.h"
#include "Dravel/FormDriveConfigurationDialog.h"
#include "MainMenuSupport.h"

using namespace Dravel;
using namespace DravelTest;
namespace fs = std::filesystem;

namespace {

// Adds to the main menu rig a drive panel over the rig's configuration and fake drive library,
// plus a count of how often the panel has applied.
struct TPanelRig : TMainMenuRig {
  // Held by pointer so each test can shape the configuration first and build the panel only
  // afterwards, in Make.
  std::unique_ptr<TFormDriveConfigurationDialog> Panel;
  int Applied = 0;
  // Wires the panel's hooks: mount points under Folder/mnt/<letter>, nothing mounted, no drive
  // space known, OnApplied counted. Then Open(true) loads the configuration, so changes made after
  // Make go to the stored settings only.
  TFormDriveConfigurationDialog& Make() {
    Panel = std::make_unique<TFormDriveConfigurationDialog>(*Configuration, Texts);
    Panel->Dialogs = &Dialogs;
    Panel->Drives = &FakeDrives;
    // 'K' maps to Folder/mnt/K, the path the cache-folder case in RefusedFields checks for in its
    // box text.
    Panel->MountPointOf = [this](char c) { return (Folder / "mnt" / std::string(1, c)).string(); };
    Panel->IsMounted = [](const std::string&) { return false; };
    Panel->DriveSpace = [](const std::string&, int64_t&, int64_t&) { return false; };
    Panel->OnApplied = [this] { ++Applied; };
    Panel->Open(true);
    return *Panel;
  }
  template <class T>
  T* Find(const char* Name) {
    // A missing control throws with its name instead of crashing on a null pointer.
    T* w = Panel->findChild<T*>(Name);
    if (!w) throw std::runtime_error(std::string("no control ") + Name);
    return w;
  }
  // The tests take the settings file's existence as proof that the panel saved.
  bool Saved() const { return fs::exists(Configuration->SettingsFileName()); }
};

TEST(DrivePanel, ApplyButtonRules) {
  struct TCase {
    const char* Name;
    bool FirstRun;
    std::function<void(TPanelRig&)> Change;
    bool Enabled;
  };
  // setText does not emit textEdited, so the signal is sent by hand, as a keystroke would, for the
  // panel to see an edit.
  auto typePassword = [](TPanelRig& r, const char* text) {
    auto* e = r.Find<QLineEdit>("EditPassword");
    e->setText(text);
    emit e->textEdited(text);
  };
  const TCase cases[] = {
      {"nothing changed", false, [](TPanelRig&) {}, false},
      {"first run: enabled before any change", true, [](TPanelRig&) {}, true},
      {"a connection option", false, [](TPanelRig& r) { r.Find<QCheckBox>("CheckBoxCompression")->setChecked(true); },
       true},
      {"an option changed and changed back", false,
       [](TPanelRig& r) {
         // Checked and then unchecked again: the button must go back to disabled once the value
         // equals the stored one.
         r.Find<QCheckBox>("CheckBoxCompression")->setChecked(true);
         r.Find<QCheckBox>("CheckBoxCompression")->setChecked(false);
       },
       false},
      {"a password changed then typed back stays enabled", false,
       [&](TPanelRig& r) {
         // Unlike the checkbox, typing the password back to its stored value "pw" leaves Apply
         // enabled.
         typePassword(r, "other");
         typePassword(r, "pw");
       },
       true},
      {"a general setting", false, [](TPanelRig& r) { r.Find<QCheckBox>("CheckBoxShowTooltips")->setChecked(false); },
       true},
      {"the upload limit", false, [](TPanelRig& r) { r.Find<QComboBox>("ComboBoxUploadLimit")->setCurrentIndex(3); },
       true},
      {"the cache strategy", false, [](TPanelRig& r) { r.Panel->findChild<QWidget*>("TrackBarCacheStrategy")->setProperty("value", 2); },
       true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPanelRig rig;
    rig.Accounts(1, {{"alice", "pw", true, 'K', true}});
    // On a first run Apply is enabled before any change, and applying must clear the flag.
    rig.Configuration->Main.FirstRun = c.FirstRun;
    rig.Make();
    c.Change(rig);
    EXPECT_EQ(rig.Panel->ApplyButton()->isEnabled(), c.Enabled);
    // Apply returns true here, because every enabled case has a single valid account.
    if (c.Enabled) {
      // Applying saves, runs the drive options once and disables the button.
      ASSERT_TRUE(rig.Panel->Apply());
      EXPECT_TRUE(rig.Saved());
      EXPECT_EQ(rig.Applied, 1);
      EXPECT_FALSE(rig.Panel->ApplyButton()->isEnabled());
      EXPECT_FALSE(rig.Configuration->Main.FirstRun);
    }
  }
}

TEST(DrivePanel, AccessModeChanges) {
  TPanelRig rig;
  // An empty name and a second account with the first one's name are seeded, so the switch to
  // several accounts has entries to drop. The mode is then set to one account before the panel
  // opens.
  rig.Accounts(2, {{"alice", "pw", true, 0, true}, {"", "", false, 0, true}, {"bob", "", false, 'T', true},
                   {"alice", "x", true, 0, true}});
  rig.Configuration->Drive.AccountMode = 1;
  auto& panel = rig.Make();
  auto* mode = rig.Find<QComboBox>("ComboBoxAccountMode");
  // To several accounts: empty names and repeats of the first one go.
  mode->setCurrentIndex(2);
  std::vector<std::string> names;
  for (int i = 0; i < panel.WorkingDrive.Accounts; ++i) names.push_back(panel.WorkingDrive.Account(i).Username);
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_TRUE(panel.AccountList()->isVisible());
  // Back to one account: the list stays, the frame edits its first account.
  mode->setCurrentIndex(1);
  // Going back to one account keeps both accounts in the list; the frame shows account 0.
  EXPECT_EQ(panel.WorkingDrive.Accounts, 2);
  EXPECT_EQ(rig.Find<QLineEdit>("EditUsername")->text(), "alice");
  auto* user = rig.Find<QLineEdit>("EditUsername");
  // An edit in the one-account frame renames account 0 and leaves account 1 alone.
  user->setText("carol");
  emit user->textEdited("carol");
  EXPECT_EQ(panel.WorkingDrive.Account(0).Username, "carol");
  EXPECT_EQ(panel.WorkingDrive.Account(1).Username, "bob");
  // Disabled: no account, connection or cache control takes input.
  mode->setCurrentIndex(0);
  for (const char* name : {"GroupBoxAccount", "CheckBoxCompression", "ComboBoxUploadLimit", "EditCacheFolder",
                           "RadioButtonManualProxy", "CheckBoxStartWithWindows"})
    EXPECT_FALSE(panel.findChild<QWidget*>(name)->isEnabled()) << name;
  mode->setCurrentIndex(1);
  EXPECT_TRUE(panel.findChild<QWidget*>("CheckBoxCompression")->isEnabled());

  // An account dragged onto another's place: the accounts in between shift by one.
  mode->setCurrentIndex(2);
  // A third account is put straight into the working copy; switching to one account and back
  // rebuilds the list, which then has three rows.
  rig.Panel->WorkingDrive.Accounts = 3;
  rig.Panel->WorkingDrive.Account(2) = {"dave", "", false, 0, true};
  mode->setCurrentIndex(1);
  mode->setCurrentIndex(2);
  ASSERT_EQ(panel.AccountList()->topLevelItemCount(), 3);
  // Moving row 0 to the end stands for a drag. After processEvents the working accounts follow the
  // rows: the renamed first account goes last and the others move up one.
  QTreeWidgetItem* first = panel.AccountList()->takeTopLevelItem(0);
  panel.AccountList()->insertTopLevelItem(2, first);
  QCoreApplication::processEvents();
  names.clear();
  for (int i = 0; i < panel.WorkingDrive.Accounts; ++i) names.push_back(panel.WorkingDrive.Account(i).Username);
  EXPECT_EQ(names, (std::vector<std::string>{"bob", "dave", "carol"}));
  EXPECT_EQ(panel.AccountList()->topLevelItem(0)->text(0), "bob");
  mode->setCurrentIndex(1);

  // No account at all: one account mode starts from the default account.
  TPanelRig empty;
  // No accounts at all: one-account mode must create a single blank default account.
  empty.Accounts(2, {});
  auto& p2 = empty.Make();
  empty.Find<QComboBox>("ComboBoxAccountMode")->setCurrentIndex(1);
  EXPECT_EQ(p2.WorkingDrive.Accounts, 1);
  EXPECT_EQ(p2.WorkingDrive.Account(0).Username, "");

  // Expert mode shows the five middle pages.
  panel.SetExpertMode(false);
  for (int p = dpConnection; p <= dpDrivers; ++p) EXPECT_FALSE(panel.Pages()->isTabVisible(p));
  EXPECT_TRUE(panel.Pages()->isTabVisible(dpAbout));
  panel.SetExpertMode(true);
  for (int p = dpConnection; p <= dpDrivers; ++p) EXPECT_TRUE(panel.Pages()->isTabVisible(p));
}

// Each case breaks one field and presses OK. The expected result is the first box's text and the
// page that is brought to the front for that field.
TEST(DrivePanel, RefusedFields) {
  struct TCase {
    const char* Name;
    std::function<void(TPanelRig&)> Set;
    std::vector<TBoxResult> Answers;
    std::string Box;  // the first box shown, "" none
    int Page;         // the page shown afterwards
  };
  const TCase cases[] = {
      {"first run with an empty user name", [](TPanelRig& r) { r.Configuration->Drive.Account(0) = {}; }, {},
       "Dravel: Saisissez le nom d'utilisateur de votre compte Selvo.", dpConfiguration},
      {"a remembered password left empty",
       [](TPanelRig& r) { r.Configuration->Drive.Account(0) = {"alice", "", true, 0, true}; }, {},
       "Dravel: Saisissez le mot de passe du compte, ou décochez « Retenir » pour qu'il soit demandé à l'activation "
       "du disque.",
       dpConfiguration},
      {"several accounts but none", [](TPanelRig& r) { r.Accounts(2, {}); }, {},
       "Dravel: Ajoutez au moins un compte, ou choisissez un autre mode d'accès.", dpConfiguration},
      {"manual proxy without address",
       [](TPanelRig& r) {
         r.Configuration->Drive.ProxyType = 2;
         r.Configuration->Drive.ProxyPort = 8080;
       },
       {}, "Dravel: Saisissez l'adresse du proxy, ou choisissez une autre configuration du proxy.", dpProxy},
      {"a port typed with the letter O: OK goes back to it",
       [](TPanelRig& r) {
         r.Configuration->Drive.ProxyType = 2;
         r.Configuration->Drive.ProxyURL = "proxy";
         r.Configuration->Drive.ProxyPort = 8080;
       },
       {brOk}, "Dravel: La valeur \"8O80\" ne représente pas un port valide.", dpProxy},
      {"an empty cache folder", [](TPanelRig& r) { r.Configuration->Drive.CacheFolder = ""; }, {},
       "Dravel: Choisissez un dossier pour le cache.", dpCache},
      {"a cache folder on an active drive",
       [](TPanelRig& r) {
         r.FakeDrives.Mounted(0, "alice", "pw", 'K');
         r.Configuration->Drive.CacheFolder = (r.Folder / "mnt" / "K" / "cache").string();
       },
       {}, "", dpCache},
      {"a cache percentage out of range", [](TPanelRig& r) { r.Configuration->Drive.CacheSizeDiskPercentage = 10; },
       {brOk}, "Dravel: La valeur \"250\" ne représente pas un pourcentage valide.", dpCache},
      {"encryption in active mode: Cancel stops",
       [](TPanelRig& r) {
         r.Configuration->Drive.Encryption = 1;
         r.Configuration->Drive.Passive = 0;
       },
       {brCancel}, "Dravel: Les connexions sécurisées ou compressées en mode Actif peuvent poser problème sur les "
                   "ordinateurs situés sur un réseau privé. Souhaitez vous utiliser le mode Passif?",
       dpConfiguration},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPanelRig rig;
    rig.Accounts(1, {{"alice", "pw", true, 0, true}});
    // Set for every case so the check below can prove that a refused OK does not end the first
    // run.
    rig.Configuration->Main.FirstRun = true;
    c.Set(rig);
    rig.Dialogs.BoxAnswers = {c.Answers.begin(), c.Answers.end()};
    auto& panel = rig.Make();
    // The case name decides what is typed, because these values can only reach the fields as text
    // after the panel has loaded.
    if (std::string(c.Name).find("letter O") != std::string::npos) rig.Find<QLineEdit>("EditProxyPort")->setText("8O80");
    if (std::string(c.Name).find("percentage") != std::string::npos) rig.Find<QLineEdit>("EditCacheSize")->setText("250");
    panel.Accept();
    // Refused: nothing saved, the panel stays, the first run is still to come.
    EXPECT_FALSE(rig.Saved());
    EXPECT_EQ(rig.Applied, 0);
    EXPECT_TRUE(rig.Configuration->Main.FirstRun);
    EXPECT_TRUE(panel.isVisible());
    ASSERT_FALSE(rig.Dialogs.Boxes.empty());
    if (!c.Box.empty()) EXPECT_EQ(rig.Dialogs.Boxes.front(), c.Box);
    else EXPECT_NE(rig.Dialogs.Boxes.front().find((rig.Folder / "mnt" / "K").string()), std::string::npos);
    // Each refusal brings the page of the refused field to the front.
    EXPECT_EQ(panel.Pages()->currentIndex(), c.Page);
  }
}

// Compression in active mode asks about passive mode. Yes and No both let OK go on and save, and
// only Yes sets Passive to 1.
TEST(DrivePanel, PassiveModeQuestion) {
  for (TBoxResult answer : {brYes, brNo}) {
    TPanelRig rig;
    rig.Accounts(1, {{"alice", "pw", true, 0, true}});
    rig.Configuration->Drive.Compression = true;
    rig.Configuration->Drive.Passive = 0;
    rig.Dialogs.BoxAnswers = {answer};
    auto& panel = rig.Make();
    panel.Accept();
    EXPECT_TRUE(rig.Saved());
    EXPECT_FALSE(panel.isVisible());
    EXPECT_EQ(rig.Configuration->Drive.Passive, answer == brYes ? 1 : 0);
  }
}

TEST(DrivePanel, DriveFolderAndLetters) {
  TPanelRig rig;
  rig.Accounts(1, {{"alice", "pw", true, 'M', true}});
  auto& panel = rig.Make();
  (void)panel;
  auto* letters = rig.Panel->findChild<TLetterBox*>("ComboBoxDriveLetter");
  ASSERT_TRUE(letters);
  // Folders, not "C:\": the stored letter shows as its mount path.
  EXPECT_EQ(letters->currentText().toStdString(), (rig.Folder / "mnt" / "M").string());
  // A folder that something else is mounted on is not offered, unless it is the stored one.
  rig.Panel->IsMounted = [&](const std::string& f) {
    return f == (rig.Folder / "mnt" / "D").string() || f == (rig.Folder / "mnt" / "M").string();
  };
  // Refilled with 'M' as the stored letter: D is dropped and M stays, because it is the stored
  // one.
  rig.Panel->FillLetters(letters, 'M');
  EXPECT_EQ(letters->findData(int('D')), -1);
  EXPECT_NE(letters->findData(int('M')), -1);
  EXPECT_EQ(letters->Letter(), 'M');
  // An active drive's own folder stays offered.
  rig.FakeDrives.Mounted(0, "alice", "pw", 'D');
  rig.Panel->FillLetters(letters, 0);
  EXPECT_NE(letters->findData(int('D')), -1);
  EXPECT_EQ(letters->Letter(), 0);
}

// Creates the parent folders, then writes Bytes 'x' characters.
void WriteFile(const fs::path& Path, size_t Bytes) {
  fs::create_directories(Path.parent_path());
  std::ofstream(Path, std::ios::binary) << std::string(Bytes, 'x');
}

TEST(CacheCleaner, EmptiesTheCheckedCaches) {
  struct TCase {
    const char* Name;
    // Applied to the list rows in order, in the dialog's row order.
    std::vector<bool> Checks;  // by account name order: alice (active), bob (inactive)
    TBoxResult Confirm;
    bool ClearedAlice, BobKept;
  };
  const TCase cases[] = {
      {"defaults: the active cache only", {true, false}, brYes, true, true},
      {"an inactive cache after Yes", {false, true}, brYes, false, false},
      {"an inactive cache, No keeps it", {true, true}, brNo, true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPanelRig rig;
    const fs::path cache = rig.Folder / "cache";
    // Cache folders are named by FileNameBase64 of the user name. Bob's size counts only the
    // 3000-byte file lying directly inside. The folders with an invalid name and the one with a
    // non-canonical spelling, as well as the loose file, are left out, so exactly two entries
    // appear.
    WriteFile(cache / FileNameBase64("alice") / "0001", 10);
    WriteFile(cache / FileNameBase64("bob") / "0001", 3000);
    WriteFile(cache / FileNameBase64("bob") / "sub" / "0002", 5000);  // only files directly inside count
    WriteFile(cache / "not-base64!" / "0001", 10);
    WriteFile(cache / "QWxpY2U" / "0001", 10);  // not the canonical spelling
    WriteFile(cache / "loose-file", 10);
    // Alice is mounted in slot 3, so her cache is active and its size comes from the drive's
    // CacheUsed (123456), not from the 10 bytes on disk.
    rig.FakeDrives.Mounted(3, "alice");
    rig.FakeDrives.Slots[3].CacheUsed = 123456;
    TFormCacheCleanerDialog cleaner(rig.Texts);
    cleaner.Drives = &rig.FakeDrives;
    cleaner.Dialogs = &rig.Dialogs;
    // The confirmation answer: in the third case No keeps bob's inactive cache, while alice's
    // active cache is still emptied.
    rig.Dialogs.BoxAnswers = {c.Confirm};
    std::vector<std::string> shown;
    // Records each row as name|state|check and then sets the check boxes from the case.
    rig.Dialogs.Modal = [&](QDialog*) {
      QTreeWidget* list = cleaner.List();
      for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list->topLevelItem(i);
        shown.push_back((item->text(0) + "|" + item->text(2) + "|" + (item->checkState(0) == Qt::Checked ? "x" : "-"))
                            .toStdString());
        item->setCheckState(0, c.Checks[size_t(i)] ? Qt::Checked : Qt::Unchecked);
      }
      return int(QDialog::Accepted);
    };
    EXPECT_TRUE(cleaner.Run(cache.string()));
    EXPECT_EQ(shown, (std::vector<std::string>{"alice|Actif|x", "bob|Inactif|-"}));
    ASSERT_EQ(cleaner.Entries().size(), 2u);
    EXPECT_EQ(cleaner.Entries()[0].Size, 123456);
    EXPECT_EQ(cleaner.Entries()[1].Size, 3000);
    // An active cache is emptied through its slot (3) in the drive library, not by deleting its
    // files.
    EXPECT_EQ(rig.FakeDrives.ClearedCaches, c.ClearedAlice ? std::vector<int32_t>{3} : std::vector<int32_t>{});
    // An inactive cache's folder is deleted only when it was checked and Yes was answered.
    EXPECT_EQ(fs::exists(cache / FileNameBase64("bob")), c.BobKept);
    EXPECT_TRUE(fs::exists(cache / FileNameBase64("alice") / "0001"));  // an active cache is the drive's to empty
    EXPECT_TRUE(fs::exists(cache / "not-base64!"));
    EXPECT_TRUE(fs::exists(cache / "loose-file"));
  }
  // Nothing that qualifies: no dialog.
  TPanelRig rig;
  // Only a folder with an invalid name: no entry qualifies, so Run returns false without showing
  // any dialog.
  fs::create_directories(rig.Folder / "empty" / "not-base64!");
  TFormCacheCleanerDialog cleaner(rig.Texts);
  cleaner.Dialogs = &rig.Dialogs;
  EXPECT_FALSE(cleaner.Run((rig.Folder / "empty").string()));
  EXPECT_EQ(rig.Dialogs.Showings, 0);
}

}  // namespace

#include <QHelpEvent>
#include <QLabel>

#include "Dravel/UnitToolTip.h"

namespace {

TEST(HintWindow, BalloonForEveryControlWithAHint) {
  TestApplication();
  QWidget window;
  auto* edit = new QLineEdit(&window);
  // The edit is disabled, so the DISABLED part is included and its BR becomes a line break in the
  // body; TITLE gives the balloon's title and INFO shows the icon.
  edit->setToolTip("<INFO><TITLE>Mot de passe</TITLE>Votre mot de passe<DISABLED><BR>Cocher Retenir.</DISABLED>");
  auto* label = new QLabel("Mot de passe :", &window);
  label->setBuddy(edit);
  auto* plain = new QPushButton("OK", &window);
  plain->setToolTip("Valider");
  auto* bare = new QPushButton("Rien", &window);
  edit->setEnabled(false);
  window.show();
  bool enabled = true;
  THintWindowEx hints;
  // Checked on every hover, so setting enabled to false later suppresses the balloon.
  hints.Enabled = [&] { return enabled; };
  // Installed on the whole application, so it sees the ToolTip events of every widget.
  qApp->installEventFilter(&hints);
  auto hover = [](QWidget* w) {
    // A ToolTip help event is sent directly, so no hover delay is needed.
    QHelpEvent e(QEvent::ToolTip, QPoint(2, 2), w->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(w, &e);
  };
  // A label speaks for its buddy: the buddy's hint, parsed with its state.
  hover(label);
  EXPECT_TRUE(hints.Balloon().isVisible());
  EXPECT_EQ(hints.HintControl(), edit);
  EXPECT_EQ(hints.Balloon().TitleLabel()->text(), "Mot de passe");
  EXPECT_EQ(hints.Balloon().BodyLabel()->text(), "Votre mot de passe\nCocher Retenir.");
  EXPECT_FALSE(hints.Balloon().IconLabel()->isHidden());
  // A plain hint: no title, no icon.
  hover(plain);
  EXPECT_EQ(hints.HintControl(), plain);
  EXPECT_TRUE(hints.Balloon().TitleLabel()->isHidden());
  EXPECT_TRUE(hints.Balloon().IconLabel()->isHidden());
  EXPECT_EQ(hints.Balloon().BodyLabel()->text(), "Valider");
  // No hint: no balloon; hints switched off: none either.
  hover(bare);
  EXPECT_FALSE(hints.Balloon().isVisible());
  enabled = false;
  hover(plain);
  EXPECT_FALSE(hints.Balloon().isVisible());
  qApp->removeEventFilter(&hints);
}

}  // namespace
