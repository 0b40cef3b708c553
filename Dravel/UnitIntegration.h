// What the tray program changes on the machine (UnitIntegration): autorun,
// the file-manager extension's files, and the FUSE readiness that stands for
// the driver and mounter services. Everything here is per user and runs in
// this process; what needs root goes through UnitAuthority's helper.
//
// Autorun is the XDG autostart entry <config>/autostart/dravel.desktop. The
// extension's files are the per-user places each file manager reads:
//   <data>/nemo/actions/dravel-publish.nemo_action, dravel-share.nemo_action
//   <data>/kio/servicemenus/dravel-publish.desktop, dravel-share.desktop (Dolphin)
//   <config>/Thunar/uca.xml, the actions whose unique-id is dravel-publish, dravel-share
// Each runs the dvpub command beside the program, which asks the running
// program (0x708-0x70A) before it does anything. Nautilus loads the package's
// module from the system folder: it has no per-user place to register.
//
// Every change is written to the setup log (TSetupLog) when one is given.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Dravel/Seams.h"

namespace Dravel {

// "Setup-<timestamp>.log" in the log folder, made at the first message of the
// run; each operation opens with a line of '=' around the date and time.
class TSetupLog {
 public:
  explicit TSetupLog(std::string LogFolder) : folder_(std::move(LogFolder)) {}
  void Operation(const std::string& Title);
  void Message(const std::string& Text);
  // The file written so far; empty before the first message.
  const std::string& FileName() const { return file_; }

 private:
  std::string folder_, file_;
};

// Where the per-user files go; UserIntegrationPlaces fills it from the XDG
// variables (XDG_CONFIG_HOME, XDG_DATA_HOME, else under HOME).
struct TIntegrationPlaces {
  std::string Executable;  // the program, as the autostart entry starts it
  std::string Dvpub;       // the extension's command, as the action files run it
  std::string ConfigHome;  // without a final "/"
  std::string DataHome;
};
TIntegrationPlaces UserIntegrationPlaces(const std::string& ExecutablePath);

// The captions and help texts the action files show (the program's language).
struct TExtensionTexts {
  std::string Publish = "Publier sur Selvo";
  std::string PublishHelp = "Publie le fichier sur votre compte Selvo";
  std::string Share = "Partager sur Selvo";
  std::string ShareHelp = "Partage le répertoire avec d'autres utilisateurs de Selvo";
};

class TXdgIntegration : public IIntegration {
 public:
  explicit TXdgIntegration(std::string ExecutablePath, TSetupLog* Log = nullptr);
  TXdgIntegration(TIntegrationPlaces Places, TSetupLog* Log);

  bool IsRegistered(TIntegrationOption Option) override;
  // False with errno set when the change could not be made; nothing is rolled back.
  bool Register(TIntegrationOption Option, bool Wanted) override;

  bool AutorunRegistered() const;
  bool RegisterAutorun(bool Wanted);
  // Registered when every file is there (and uca.xml holds both actions).
  bool ShellExtensionRegistered() const;
  bool RegisterShellExtension(bool Wanted);

  std::string AutostartFile() const;
  // The whole files this registration owns (uca.xml is shared and not among them).
  std::vector<std::string> ExtensionFiles() const;
  std::string ThunarActionsFile() const;

  TExtensionTexts Texts;

 private:
  bool WriteFile(const std::string& File, const std::string& Text, unsigned Mode);
  bool DeleteFile(const std::string& File);
  bool EditThunarActions(bool Wanted);
  std::string ExtensionFileText(size_t Index) const;

  TIntegrationPlaces places_;
  TSetupLog* log_;
  bool optimizeExplorer_ = true;  // no counterpart here: it stays as wanted
};

// The uninstall mode: autorun and the extension's files removed when
// registered. True when everything that was there is gone.
bool UninstallIntegration(TXdgIntegration& Integration);

}  // namespace Dravel
