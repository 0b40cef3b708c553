// What the tests and the pictures of the backup control panel share: its
// services over the parts a test gives, as the program fills them.
#pragma once

#include "Dravel/FormBackupConfigurationDialog.h"
#include "Dravel/FormLoginDialog.h"
#include "MainMenuSupport.h"

namespace DravelTest {

// The selection tree's roots, the dates and the browsers keep the panel's
// defaults until the test sets them.
inline Dravel::TBackupPanelServices PanelServices(Dravel::TConfiguration& Configuration, Dravel::TLocalizer& Texts,
                                                  Dravel::IBackupLibrary& Engine, Dravel::IClock& Clock,
                                                  Dravel::IDialogs& Dialogs, Dravel::ITrayHost& Tray,
                                                  Dravel::TFormLoginDialog& Login) {
  Dravel::TBackupPanelServices s;
  s.Configuration = &Configuration;
  s.Localizer = &Texts;
  s.Backup = &Engine;
  s.Clock = &Clock;
  s.Dialogs = &Dialogs;
  s.TrayHost = &Tray;
  s.LoginDialog = &Login;
  return s;
}

}  // namespace DravelTest
