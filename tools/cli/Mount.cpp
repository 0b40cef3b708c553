#include "tools/cli/Mount.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "dvdrv/Dokan.h"
#include "dvdrv/Local.h"

namespace dvcli {

namespace {

void MountUsage() {
  std::cerr << "usage: dravel-cli mount LETTER [--local DIR] [--cache DIR] [--mount-root DIR]\n"
               "                  [--log-folder DIR] [--user NAME] [--latency MS] [--cache-strategy 0|1|2]\n"
               "Shows the drive LETTER at MOUNT-ROOT/LETTER (default ~/Selvo/LETTER), its\n"
               "server being the folder DIR (default ~/.local/share/dravel/server). The\n"
               "cache and the session stay in the cache folder (default\n"
               "~/.cache/dravel/LETTER) from one mount to the next. Ctrl-C or SIGTERM\n"
               "unmounts and saves the session; changes not yet sent are sent at the next\n"
               "mount.\n";
}

std::string Home() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/tmp";
}

std::string XdgFolder(const char* Variable, const std::string& Fallback) {
  const char* value = std::getenv(Variable);
  return value && *value == '/' ? value : Home() + "/" + Fallback;
}

std::string Absolute(const std::string& Path) {
  if (!Path.empty() && Path[0] == '/') return Path;
  char* cwd = ::getcwd(nullptr, 0);
  std::string out = std::string(cwd ? cwd : "/") + "/" + Path;
  std::free(cwd);
  return out;
}

}  // namespace

int RunMount(int Argc, char** Argv) {
  dvdrv::TLocalDriveSettings settings;
  std::string letter, error;
  const char* user = std::getenv("USER");
  settings.Username = user && *user ? user : "user";
  int latency = 0;
  for (int i = 0; i < Argc && error.empty(); ++i) {
    std::string a = Argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= Argc) {
        error = "option " + a + " needs a value";
        return {};
      }
      return Argv[++i];
    };
    if (a == "--local") {
      settings.ServerFolder = Absolute(value());
    } else if (a == "--cache") {
      settings.CacheFolder = Absolute(value());
    } else if (a == "--mount-root") {
      settings.MountRoot = Absolute(value());
    } else if (a == "--log-folder") {
      settings.LogFolder = Absolute(value());
    } else if (a == "--user") {
      settings.Username = value();
    } else if (a == "--latency") {
      latency = std::atoi(value().c_str());
    } else if (a == "--cache-strategy") {
      settings.CacheStrategy = std::atoi(value().c_str());
    } else if (a == "--help" || a == "-h") {
      MountUsage();
      return 0;
    } else if (letter.empty() && a.size() == 1 && std::isalpha(static_cast<unsigned char>(a[0]))) {
      letter = std::string(1, char(std::toupper(static_cast<unsigned char>(a[0]))));
    } else {
      error = "unexpected argument " + a;
    }
  }
  if (error.empty() && letter.empty()) error = "a drive letter is needed";
  if (!error.empty()) {
    std::cerr << "dravel-cli: " << error << "\n";
    MountUsage();
    return 2;
  }
  settings.Letter = letter[0];
  if (settings.ServerFolder.empty()) settings.ServerFolder = XdgFolder("XDG_DATA_HOME", ".local/share") + "/dravel/server";
  if (settings.CacheFolder.empty()) settings.CacheFolder = XdgFolder("XDG_CACHE_HOME", ".cache") + "/dravel/" + letter;
  if (settings.MountRoot.empty()) settings.MountRoot = Home() + "/Selvo";

  // Signals are taken by this thread alone: the drive's threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  dvdrv::TLocalDrive drive(settings);
  drive.Server.LatencyMs = latency;
  drive.Mount();
  std::cerr << "Mounting " << letter << ": at " << drive.MountPoint() << " (server folder " << settings.ServerFolder
            << ")\n";
  bool announced = false;
  while (true) {
    timespec wait{0, 200 * 1000 * 1000};
    int signal = sigtimedwait(&signals, nullptr, &wait);
    if (signal > 0) {
      std::cerr << "Unmounting...\n";
      drive.SetMounted(false, true);
      break;
    }
    if (!announced && drive.MountState() > 0 && dvdrv::IsMountPoint(drive.MountPoint())) {
      std::cerr << "Mounted. Ctrl-C unmounts.\n";
      announced = true;
    }
    // Unmounted from outside (fusermount3 -u) or failed.
    if (drive.MountState() == 0 && !drive.HasMountThread()) break;
  }
  int32_t code;
  std::string text;
  {
    dvdrv::TLockGuard guard(drive);
    code = drive.ErrorCode;
    text = drive.ErrorText;
  }
  if (code != 0) {
    std::cerr << "dravel-cli: the drive failed: " << text << "\n";
    return 1;
  }
  std::cerr << "Unmounted; session saved.\n";
  return 0;
}

}  // namespace dvcli
