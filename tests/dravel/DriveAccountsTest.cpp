// The account list of the drive panel's several-accounts mode: adding,
// editing and removing accounts through the account dialog.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "Dravel/FormDriveConfigurationDialog.h"
#include "MainMenuSupport.h"

using namespace Dravel;
using namespace DravelTest;

namespace {

// One scripted reply of the account dialog. Letter is a list index, not a letter code: with 0 the
// automatic entry and 'C' at index 1, 'T' - 'C' + 1 = 17 + 1 = 18 picks 'T', and index 5 picks
// 'G', as the edit0 case expects.
struct TAnswer {
  // Only written when the dialog's name field is not read-only; when editing, the field is
  // read-only, so "ignored" never reaches the account.
  std::string User;      // typed when the name is editable
  int Letter = 0;        // index in the letter list (0 automatic)
  // False makes Modal return Rejected, which ends an add that would otherwise reopen the dialog.
  bool Accept = true;
};

TEST(DriveAccounts, AddEditRemove) {
  struct TCase {
    const char* Name;
    // A refused entry shows the dialog again, so refusing cases carry a second, rejecting answer
    // to close it.
    std::vector<TAnswer> Dialogs;        // one per showing of the account dialog
    std::vector<TBoxResult> Boxes;       // answers to the questions asked meanwhile
    const char* Action;                  // add, edit0, remove0
    std::vector<std::string> Accounts;   // user names afterwards
    std::vector<std::string> BoxTexts;   // boxes shown
  };
  // Expected when the new account picks the folder the second account already uses; the path comes
  // from the MountPointOf set below.
  const std::string letterQuestion =
      "Dossier déjà utilisé: Le compte \"bob\" utilise déjà le dossier \"/media/selvo/T\". Ces deux comptes ne pourront pas être "
      "actifs en même temps.\r\nSouhaitez-vous continuer malgré tout?";
  const TCase cases[] = {
      {"a new account is appended", {{"carol"}}, {}, "add", {"alice", "bob", "carol"}, {}},
      {"a name already used is refused and the dialog comes back", {{"bob"}, {"", 0, false}}, {}, "add",
       {"alice", "bob"}, {"Dravel: Le compte \"bob\" existe déjà."}},
      {"a letter already used: No brings the dialog back", {{"carol", 'T' - 'C' + 1}, {"", 0, false}}, {brNo}, "add",
       {"alice", "bob"}, {letterQuestion}},
      {"a letter already used: Yes keeps it", {{"carol", 'T' - 'C' + 1}}, {brYes}, "add", {"alice", "bob", "carol"},
       {letterQuestion}},
      {"an empty name is refused and the dialog comes back", {{"  "}, {"", 0, false}}, {}, "add", {"alice", "bob"},
       {"Dravel: Saisissez le nom d'utilisateur de votre compte Selvo."}},
      {"a cancelled dialog changes nothing", {{"carol", 0, false}}, {}, "add", {"alice", "bob"}, {}},
      {"removing the first moves the others up", {}, {}, "remove0", {"bob"}, {}},
      {"editing keeps the name", {{"ignored", 5}}, {}, "edit0", {"alice", "bob"}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMainMenuRig rig;
    // Every case starts from the same two accounts: the first with letter 0 (automatic), the
    // second on 'T', which the letter-conflict cases collide with.
    rig.Accounts(2, {{"alice", "pw", true, 0, true}, {"bob", "pw", true, 'T', false}});
    TLocalizer texts;
    TFormDriveConfigurationDialog panel(*rig.Configuration, texts);
    panel.Dialogs = &rig.Dialogs;
    panel.MountPointOf = [](char c) { return std::string("/media/selvo/") + c; };
    // Nothing counts as mounted, so every letter folder stays in the dialog's list and the indexes
    // above keep their meaning.
    panel.IsMounted = [](const std::string&) { return false; };
    rig.Dialogs.BoxAnswers = {c.Boxes.begin(), c.Boxes.end()};
    size_t showing = 0;
    bool nameEditable = true;
    // Stands in for running the dialog: each showing consumes the next answer, fills the fields
    // and returns Accepted or Rejected.
    rig.Dialogs.Modal = [&](QDialog* d) {
      auto& form = dynamic_cast<TFormAccountParametersDialog&>(*d);
      // Showings beyond the script are rejected, so a dialog that keeps coming back still ends.
      if (showing >= c.Dialogs.size()) return int(QDialog::Rejected);
      const TAnswer& a = c.Dialogs[showing++];
      // Recorded for the edit case, which checks that the name could not be changed.
      nameEditable = !form.UsernameEdit()->isReadOnly();
      if (nameEditable) form.UsernameEdit()->setText(QString::fromStdString(a.User));
      form.LetterBox()->setCurrentIndex(a.Letter);
      return a.Accept ? int(QDialog::Accepted) : int(QDialog::Rejected);
    };
    std::string action = c.Action;
    if (action == "add") {
      panel.AddAccount();
    } else {
      // Edit and remove act on the current row, so the first row is selected first.
      panel.AccountList()->setCurrentItem(panel.AccountList()->topLevelItem(0));
      if (action == "remove0") panel.RemoveAccount();
      else panel.EditAccount();
    }
    std::vector<std::string> names;
    // Reads the panel's working accounts rather than the saved configuration, since nothing is
    // applied here.
    for (int i = 0; i < panel.WorkingDrive.Accounts; ++i) names.push_back(panel.WorkingDrive.Account(i).Username);
    EXPECT_EQ(names, c.Accounts);
    // The list widget must stay in step with the working accounts, one row per account.
    EXPECT_EQ(panel.AccountList()->topLevelItemCount(), int(names.size()));
    // Every message box text is recorded in order, so equality also proves that no extra box
    // appeared.
    EXPECT_EQ(rig.Dialogs.Boxes, c.BoxTexts);
    if (action == "edit0") {
      EXPECT_FALSE(nameEditable);
      // Index 5 in the letter list: automatic, then C, D, E, F, G.
      EXPECT_EQ(panel.WorkingDrive.Account(0).DriveLetter, 'G');
      // The password given in the rig survives an edit done through the dialog.
      EXPECT_EQ(panel.WorkingDrive.Account(0).Password, "pw");
    }
  }
}

}  // namespace
