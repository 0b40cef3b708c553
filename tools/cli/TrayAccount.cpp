/*
 * Writes an FTP account into the tray program's settings. The first argument must be a single
 * letter, every later one is --manual or an account option, and any account that is not FTP is
 * refused with exit 2. A configuration is then built from the folders computed for /proc/self/exe
 * and the login name. The first-run flag, the single-account mode and account 0's fields are set,
 * everything is saved, and the settings file's name is printed.
 */
#include "tools/cli/TrayAccount.h"

#include <cctype>
#include <cerrno>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Settings/UnitConfiguration.h"
#include "Settings/Folders.h"
#include "Platform/Text.h"
#include "tools/common/ToolAccount.h"

namespace dvcli {
namespace {

void TrayAccountUsage() {
  std::cerr << "usage: dravel-cli tray-account LETTER --ftp [--user NAME] [--password-file FILE]\n"
               "                               [--plain] [--compress] [--manual]\n"
               "Saves the account as the tray program's drive account (single-account\n"
               "mode, drive LETTER, password remembered, mounted at start unless --manual)\n"
               "in the tray program's settings file ($XDG_CONFIG_HOME/dravel/), and\n"
               "marks the first run as done, so that Dravel mounts the drive when it\n"
               "starts. Everything else in the file is kept.\n"
            << dvtools::AccountUsage();
}

}  // namespace

int RunTrayAccount(int Argc, char** Argv) {
  std::vector<std::string> args(Argv, Argv + Argc);
  // The letter must come first. Without it the usage is shown and the exit status is 2.
  if (args.empty() || args[0].size() != 1 || !std::isalpha(static_cast<unsigned char>(args[0][0]))) {
    TrayAccountUsage();
    return 2;
  }
  const char letter = char(std::toupper(static_cast<unsigned char>(args[0][0])));
  dvtools::TToolAccount account;
  bool automatic = true;
  std::string error;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--manual") {
      automatic = false;
    } else if (!dvtools::TakeAccountOption(args, i, account, error)) {
      std::cerr << "dravel-cli: unknown option " << args[i] << "\n";
      TrayAccountUsage();
      return 2;
    }
    // An account option that sets an error ends the loop, and the error is reported below.
    if (!error.empty()) break;
  }
  // No account option means FTP, the only kind this command accepts.
  if (error.empty() && account.Kind == 0) account.Kind = Common::ckFTP;
  if (error.empty() && account.Kind != Common::ckFTP) error = "the tray program's drive is an account of the service (--ftp)";
  if (error.empty()) dvtools::ResolveAccount(account, error);
  if (!error.empty()) {
    std::cerr << "dravel-cli: " << error << "\n";
    return 2;
  }

  // The folders and the user key the tray program itself uses.
  const Dravel::TFolders folders = Dravel::ComputeFolders("/proc/self/exe");
  // The user folder is made before anything is saved. If that fails, the errno left by that call
  // is reported and the exit status is 1.
  if (!Dravel::CreatePrivateFolder(folders.User)) {
    std::cerr << "dravel-cli: " << folders.User << ": " << Platform::SystemErrorMessage(errno) << "\n";
    return 1;
  }
  Dravel::TConfigurationEnvironment environment;
  environment.UserFolder = folders.User;
  environment.LogFolder = folders.Log;
  environment.CacheFolder = folders.Cache;
  environment.UserName = Dravel::LoginName();
  Dravel::TConfiguration configuration(environment);

  configuration.Main.FirstRun = false;
  Dravel::TDriveConfiguration& drive = configuration.Drive;
  drive.AccountMode = 1;
  Dravel::TDriveAccountConfiguration& first = drive.Account(0);
  first.Username = account.User;
  first.Password = account.Password;
  // The password is remembered, which the usage text pairs with mounting at start.
  first.RememberPassword = true;
  first.DriveLetter = letter;
  first.AutoMount = automatic;
  drive.Encryption = account.Encryption ? 1 : 0;
  // Compression is saved as off whenever encryption is on, so --compress together with encryption
  // stores false.
  drive.Compression = account.Compression && !account.Encryption;
  try {
    // A failed save is reported by an exception, and its message goes to stderr with exit status
    // 1.
    configuration.SaveAll();
  } catch (const std::exception& e) {
    std::cerr << "dravel-cli: " << e.what() << "\n";
    return 1;
  }
  // Only the file name goes to stdout. Every message goes to stderr.
  std::cout << configuration.SettingsFileName() << "\n";
  return 0;
}

}  // namespace dvcli
