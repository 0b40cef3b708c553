// Saves pictures of the write-error, conflict, shutdown and publication
// dialogs, filled as a person would see them, in the language of the
// environment (LANG): dravel_dialog_shots <language folder> <output folder>.
// In English the four dialogs; in each language the write error of a full
// account and the login dialog (-fr.png, -en.png).
// Run by scripts/tray-screenshots on its own display.
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "DialogFakes.h"
#include "Dravel/FormLoginDialog.h"
#include "Dravel/FormShutDownDialog.h"
#include "Dravel/FormSynchronizeDialog.h"
#include "Dravel/FormWriteErrorDialog.h"
#include "Dravel/FormWriteSynchronizeDialog.h"
#include "Dravel/UnitLocalizeForms.h"
#include "Platform/Time.h"
#include "QtSupport.h"

using namespace Dravel;
using namespace DravelTest;

int main(int Argc, char** Argv) {
  if (Argc != 3) {
    std::fprintf(stderr, "usage: %s <language folder> <output folder>\n", Argv[0]);
    return 2;
  }
  QApplication app(Argc, Argv);
  const std::string out = std::string(Argv[2]) + "/";
  ::setenv("DRAVEL_MOUNT_ROOT", "/home/claire/Selvo", 1);
  TLocalizer texts;
  texts.EnumerateLanguages(Argv[1], SystemLanguageName());
  TFakeDriveLibrary drives;
  TFakeSlot& k = drives.Slots[0];
  k.State = 2;
  k.Letter = 'K';
  k.User = "claire";
  k.Password = "demo";
  k.Count = 3;
  k.Volume = 48'500'000;
  k.Progress = 9'200'000;
  k.Speed = 1'350'000;
  k.CurrentPath = "/Photos/Vacances 2026/plage-017.jpg";
  k.NodeStatus["Documents/Rapport annuel.pdf"] = 2;
  k.NodeQueue["Documents/Rapport annuel.pdf"] = {2, 12'400'000};
  TScriptedDialogs dialogs;
  TRecordingOpener opener;
  TDialogServices services{&drives, &dialogs, &opener, &texts, [](const std::string&) {}};

  TFormWriteErrorDialog writeError(services);
  TFormWriteSynchronizeDialog conflict(services);
  TShutDownActions actions;
  TFormShutDownDialog shutDown(services, actions);
  TFormSynchronizeDialog publication(services);
  TFormLoginDialog login;
  ApplyLanguage(texts, texts.DefaultIndex(), {&writeError, &conflict, &shutDown, &publication, &login});
  const bool french = texts.Languages()[size_t(texts.DefaultIndex())].BuiltIn;
  const std::string suffix = french ? "-fr.png" : "-en.png";
  bool ok = true;

  // The write error of a full account, its details shown.
  {
    struct TFull : TFakeDriveLibrary {
      int32_t GetWriteRequestErrorCode(void*) override { return 0x2070D; }
    } full;
    full.Slots[0].User = "claire";
    TScriptedDialogs fullDialogs;
    TDialogServices fullServices{&full, &fullDialogs, &opener, &texts, [](const std::string&) {}};
    TFormWriteErrorDialog fullError(fullServices);
    ApplyLanguage(texts, texts.DefaultIndex(), {&fullError});
    fullDialogs.Modal = [&](QDialog* form) {
      fullError.show();
      fullError.SetDetailsShown(true);
      ok = Shoot(form, out + "write-error-full" + suffix) && ok;
      form->hide();
      return int(QDialog::Rejected);
    };
    TFakeDriveLibrary::TWriteQuestion q{1, 0, "Error --- Failed to upload file (ErrorCode: 0002070D)\r\n"
                                        "552 Quota limit exceeded: 4.2 GB asked, 1.1 GB free.",
                                        "/Videos/Anniversaire 2026.mkv", "/nonexistent/OutPacket"};
    fullError.Answer(&q);
  }
  // The login dialog of a known account: the cursor waits in the password.
  login.Prepare(texts.Text("DriveLoginNeeded"), false, "claire", true, "", true, false);
  login.show();
  QApplication::processEvents();
  ok = Shoot(&login, out + "login-known-account" + suffix) && ok;
  login.hide();
  if (french) return ok ? 0 : 1;  // the other dialogs are pictured in English

  dialogs.Modal = [&](QDialog* form) {
    if (form == &writeError) {
      writeError.SetDetailsShown(true);
      ok = Shoot(form, out + "write-error-dialog.png") && ok;
    } else if (form == &conflict) {
      ok = Shoot(form, out + "conflict-dialog.png") && ok;
      return int(QDialogButtonBox::Yes);
    } else {
      // The speed is smoothed over a few seconds before it is shown.
      shutDown.Timer().stop();
      ok = Shoot(form, out + "shutdown-dialog.png") && ok;
    }
    form->hide();
    return int(QDialog::Rejected);
  };

  TFakeDriveLibrary::TWriteQuestion question{1, 0,
                                       "Error --- Failed to upload file (ErrorCode: 00020706)\r\n"
                                       "451 Disk error: the server could not store the file.",
                                       "/Photos/Vacances 2026/plage-017.jpg", "/nonexistent/OutPacket"};
  writeError.Answer(&question);

  const TDateTime local = Platform::Now() - 0.02, server = Platform::Now() - 0.005;
  TFakeDriveLibrary::TSyncQuestion sync{"/Documents/Budget 2026.ods", local, server};
  conflict.Answer(&sync, 0);

  shutDown.Show(smExit, -1);

  publication.Request(0x709, "/home/claire/Selvo/K/Documents/Rapport annuel.pdf");
  publication.Timer().stop();
  ok = Shoot(&publication, out + "publication-dialog.png") && ok;
  return ok ? 0 : 1;
}
