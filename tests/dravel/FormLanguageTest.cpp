// A language file applied to forms by their object names.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DialogFakes.h"
#include "FakeDrives.h"

#include "Dravel/FormDriveConfigurationDialog.h"
#include "Dravel/FormLoginDialog.h"
#include "Dravel/FormMountErrorDialog.h"
#include "Dravel/UnitLocalizeForms.h"
#include "Dravel/UnitMainMenu.h"
#include "QtSupport.h"

namespace fs = std::filesystem;
using namespace Dravel;

namespace {

// Creates a widget owned by parent, so the form deletes it with its children, and gives it the
// object name that the language file's keys are matched against.
template <class T>
T* Make(QWidget* parent, const char* name) {
  T* w = new T(parent);
  w->setObjectName(name);
  return w;
}

}  // namespace

// Builds one form with one control of each kind, parses a language file whose sections are the
// form's object name plus ".Captions" or ".Hints", and applies it. Keys for the line edit, the
// combo box, column 9 of a three-column tree, a separator, a control that does not exist, and
// another form's section must all leave things as they are.
TEST(FormLanguageTest, CaptionsHintsColumnsAndSections) {
  TestApplication();
  QWidget form;
  form.setObjectName("FormSample");
  form.setWindowTitle("Titre");
  auto* label = Make<QLabel>(&form, "LabelName");
  label->setText("Nom :");
  auto* edit = Make<QLineEdit>(&form, "EditName");
  edit->setText("jdoe");
  // The buddy link is what makes the label show the edit's hint, which the last check compares.
  label->setBuddy(edit);
  auto* button = Make<QPushButton>(&form, "ButtonGo");
  button->setText("Aller");
  auto* check = Make<QCheckBox>(&form, "CheckBoxKeep");
  auto* group = Make<QGroupBox>(&form, "GroupBoxMain");
  auto* combo = Make<QComboBox>(&form, "ComboBoxMode");
  combo->addItems({"un", "deux"});
  // Item 1 ("deux") is checked after the apply, to show that the combo's items and selection are
  // not replaced by its caption key.
  combo->setCurrentIndex(1);
  auto* tree = Make<QTreeWidget>(&form, "ListViewItems");
  tree->setHeaderLabels({"Nom", "Taille", "Date"});
  auto* table = Make<QTableWidget>(&form, "HeaderControl");
  // The table gets no header items here, so the assertion on column 1 expects the Sections[1] key
  // to create one.
  table->setColumnCount(2);
  auto* menu = Make<QMenu>(&form, "MenuFile");
  QAction* item = menu->addAction("Ouvrir");
  item->setObjectName("MenuItemOpen");
  QAction* separator = menu->addSeparator();
  // The separator has a caption key, yet its text is expected to stay empty.
  separator->setObjectName("N1");

  TIniFile f;
  // A '|' in a value is expected to become a line break, for both captions and hints: "Go|now"
  // gives "Go\nnow".
  f.Parse(
      "[FormSample.Captions]\n"
      "Title=Sample\nLabelName=Name:\nEditName=must not change\nButtonGo=Go|now\nCheckBoxKeep=Keep\n"
      "GroupBoxMain=Main\nComboBoxMode=must not change\nListViewItems.Columns[0]=Name\nListViewItems.Columns[2]=Date\n"
      "ListViewItems.Columns[9]=no such column\nHeaderControl.Sections[1]=Second\nMenuFile=File\nMenuItemOpen=Open\n"
      "N1=not a separator's\nNoSuchControl=ignored\n"
      "[FormSample.Hints]\nEditName=Your name|as the service knows it\nButtonGo=Starts\n"
      "[OtherForm.Captions]\nLabelName=other form's\n");
  // Only the sections named after this form's object name are read. The OtherForm section must not
  // reach LabelName.
  ApplyLanguageToOwner(&form, f);

  EXPECT_EQ(form.windowTitle(), "Sample");
  EXPECT_EQ(label->text(), "Name:");
  EXPECT_EQ(edit->text(), "jdoe");
  EXPECT_EQ(button->text(), "Go\nnow");
  EXPECT_EQ(check->text(), "Keep");
  EXPECT_EQ(group->title(), "Main");
  EXPECT_EQ(combo->currentText(), "deux");
  EXPECT_EQ(tree->headerItem()->text(0), "Name");
  EXPECT_EQ(tree->headerItem()->text(1), "Taille");  // no key: kept
  EXPECT_EQ(tree->headerItem()->text(2), "Date");
  ASSERT_NE(table->horizontalHeaderItem(1), nullptr);
  EXPECT_EQ(table->horizontalHeaderItem(1)->text(), "Second");
  EXPECT_EQ(menu->title(), "File");
  EXPECT_EQ(item->text(), "Open");
  EXPECT_EQ(separator->text(), "");
  EXPECT_EQ(edit->toolTip(), "Your name\nas the service knows it");
  EXPECT_EQ(button->toolTip(), "Starts");
  // A label shows the hint of the control it names.
  EXPECT_EQ(label->toolTip(), edit->toolTip());
}

// The shipped English file on the program's own panel and tray menu.
TEST(FormLanguageTest, EnglishFileOnTheDrivePanelAndMenu) {
  TestApplication();
  // The folder name carries the process id so that parallel runs do not share it. The folder is
  // removed at the end of the test.
  fs::path dir = fs::temp_directory_path() / ("dravel-formlang-" + std::to_string(::getpid()));
  fs::create_directories(dir / "User");
  TConfigurationEnvironment env;
  env.UserFolder = (dir / "User").string() + "/";
  env.LogFolder = (dir / "Log").string() + "/";
  env.CacheFolder = (dir / "Cache").string() + "/";
  env.UserName = "jdoe";
  TConfiguration configuration(env);
  // Account mode 2 is checked later as the combo's index. The check shows that the selection
  // survives the retranslation.
  configuration.Drive.AccountMode = 2;
  configuration.Drive.Accounts = 1;
  configuration.Drive.Account(0) = {"jdoe", "", false, 'S', false};
  TLocalizer localizer;
  // The test needs this name at index 0, because ApplyLanguage below is given index 0.
  localizer.EnumerateLanguages(DRAVEL_SOURCE_DIR "/Lang", "English (United Kingdom)");
  ASSERT_EQ(localizer.DefaultIndex(), 0);
  TFormDriveConfigurationDialog panel(configuration, localizer);
  panel.Open(true);

  DravelTest::TFakeDriveLibrary drives;
  // TRecorder keeps only the last tooltip, so the tray text can be compared before and after the
  // language change. Every other tray call does nothing.
  class TRecorder : public ITrayHost {
   public:
    QString Tip;
    void SetIcon(const QIcon&) override {}
    void SetToolTip(const QString& t) override { Tip = t; }
    void SetVisible(bool) override {}
    void ShowMessage(const QString&, const QString&, int, int) override {}
    void SetMenu(QMenu*) override {}
  } host;
  DravelTest::TFixedClock clock;
  TMainMenuServices s;
  s.Configuration = &configuration;
  s.Localizer = &localizer;
  s.TrayHost = &host;
  s.Drives = &drives;
  s.Clock = &clock;
  s.DrivePanel = &panel;
  TDataModuleMainMenu menu(s);
  // Before any language is applied, the tray tip is the built-in French text.
  EXPECT_EQ(host.Tip, QString::fromUtf8("Dravel\nDisques inactifs"));

  TFormLoginDialog login;
  TFormMountErrorDialog mountError;
  // One call translates the menu, the panel and both dialogs. The tray tip is only rebuilt by
  // UpdateTrayState, so that call must come before the English tip is checked.
  ApplyLanguage(localizer, 0, {&menu, &panel, &login, &mountError});
  menu.UpdateTrayState();
  EXPECT_EQ(panel.windowTitle(), "Dravel drive control panel");
  EXPECT_EQ(panel.findChild<QLabel*>("LabelUsername")->text(), "User name:");
  // The tooltip keeps the hint's tag markup as written. The label shares it through its buddy.
  const QString userHint = "<INFO><TITLE>User name</TITLE>Your Selvo user name";
  EXPECT_EQ(panel.findChild<QLineEdit*>("EditUsername")->toolTip(), userHint);
  EXPECT_EQ(panel.findChild<QLabel*>("LabelUsername")->toolTip(), userHint);
  auto* accounts = panel.findChild<QTreeWidget*>("ListViewAccounts");
  EXPECT_EQ(accounts->headerItem()->text(1), "Drive folder");
  ASSERT_EQ(accounts->topLevelItemCount(), 1);
  EXPECT_EQ(accounts->topLevelItem(0)->text(2), "Manual");  // the named text, now English
  auto* mode = panel.findChild<QComboBox*>("ComboBoxAccountMode");
  EXPECT_EQ(mode->itemText(0), "Disable Dravel drive");
  EXPECT_EQ(mode->currentIndex(), 2);  // the selection survives the change
  EXPECT_EQ(menu.findChild<QAction*>("MenuItemExit")->text(), "Exit");
  EXPECT_EQ(menu.findChild<QAction*>("MenuItemControlPanel")->text(), "Dravel drive control panel");
  EXPECT_EQ(host.Tip, "Dravel\nDrives inactive");
  // The options submenus and the two drive dialogs by their fixed names.
  EXPECT_EQ(menu.findChild<QAction*>("MenuItemCacheStrategy")->text(), "Caching strategy");
  EXPECT_EQ(menu.findChild<QAction*>("MenuItemCacheTotal")->text(), "Total (offline mode)");
  EXPECT_EQ(menu.findChild<QAction*>("MenuItemUploadUnlimited")->text(), "None");
  EXPECT_EQ(login.windowTitle(), "Selvo login");
  EXPECT_EQ(login.findChild<QCheckBox*>("CheckBoxRememberPassword")->text(), "Remember the password");
  EXPECT_EQ(mountError.findChild<QLabel*>("LabelHeading")->text(), "The Dravel drive could not be activated");
  EXPECT_EQ(mountError.findChild<QPushButton*>("ButtonCopy")->text(), "Copy to the clipboard");
  // The panel shown by Open(true) is hidden before its temporary folder is removed.
  panel.hide();
  fs::remove_all(dir);
}
