/*
 * Runs the mount command in the foreground. It parses the drive letter and the account options,
 * fills the drive settings with defaults built from HOME and XDG_CACHE_HOME, then mounts either a
 * local-folder drive or, for an FTP account, a server drive configured through a message queue.
 * Both paths block SIGINT, SIGTERM and SIGHUP before the drive is created, so that Serve can take
 * those signals with sigtimedwait in a loop that turns five times a second until a signal arrives
 * or the drive unmounts itself. On the server path each turn first answers the unattended
 * questions that are due, then pumps the drive's messages. Write-error and newer-copy questions go
 * to the terminal, or, with nobody there, to TUnattendedAnswers, which holds each question until
 * its pause is over and drops any question the drive has withdrawn.
 */
#include "tools/cli/Mount.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "Common/Constants.h"
#include "Platform/Messages.h"
#include "Platform/Time.h"
#include "dvdrv/Dokan.h"
#include "dvdrv/FTP.h"
#include "dvdrv/Local.h"
#include "tools/common/ToolAccount.h"

namespace dvcli {

namespace {

// Declared here because RunMount calls these before they are defined in the second part of this
// anonymous namespace, which is the same namespace reopened.
int RunServerMount(const dvdrv::TLocalDriveSettings& Settings, const dvtools::TToolAccount& Account);
sigset_t BlockSignals();
int Serve(dvdrv::TDrive& Drive, const sigset_t& Signals, const std::function<void()>& EachTurn);

void MountUsage() {
  std::cerr << "usage: dravel-cli mount LETTER [ACCOUNT] [--cache DIR] [--mount-root DIR]\n"
               "                  [--log-folder DIR] [--latency MS] [--cache-strategy 0|1|2]\n"
               "Shows the drive LETTER at MOUNT-ROOT/LETTER (default ~/Selvo/LETTER). The\n"
               "account is the service over FTP (the default; SELVO_FTP_HOST and\n"
               "SELVO_FTP_PORT name the server, as for backups), or, with --local DIR, a\n"
               "folder standing in for it (--latency: milliseconds per operation).\n"
            << dvtools::AccountUsage()
            << "The cache and the session stay in the cache folder (default\n"
               "~/.cache/dravel/LETTER) from one mount to the next. Ctrl-C or SIGTERM\n"
               "unmounts and saves the session; changes not yet sent are sent at the next\n"
               "mount. When an upload keeps failing, or the server holds a newer copy of a\n"
               "file, the question is asked on the terminal. Without a terminal the answer\n"
               "loses nothing: a failing change is retried after a pause, the drive's copy\n"
               "of a file is kept and sent; the drive stays mounted.\n";
}

// Falls back to /tmp when HOME is unset or empty, so the default paths built from it always start
// with a slash.
std::string Home() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/tmp";
}

// Only an absolute value is used: with XDG_CACHE_HOME unset, empty or relative,
// XdgFolder("XDG_CACHE_HOME", ".cache") gives $HOME/.cache.
std::string XdgFolder(const char* Variable, const std::string& Fallback) {
  const char* value = std::getenv(Variable);
  return value && *value == '/' ? value : Home() + "/" + Fallback;
}

// Option paths are made absolute against the working directory at parse time. getcwd with a null
// buffer allocates the result, hence the free, and if it returns null the root "/" is used
// instead.
std::string Absolute(const std::string& Path) {
  if (!Path.empty() && Path[0] == '/') return Path;
  char* cwd = ::getcwd(nullptr, 0);
  std::string out = std::string(cwd ? cwd : "/") + "/" + Path;
  std::free(cwd);
  return out;
}


// The write-error and newer-copy questions of the server drive, answered on
// the terminal. Without one (a script, a service) or once it is closed, nobody
// can answer: the drive gets the answer that loses nothing, and stays mounted.

// The choice typed, or 0 without a terminal or at the end of the input.
char Prompt(const std::string& Text, const std::string& Choices) {
  // isatty returns 1 only for a terminal. Every other result makes the caller use the unattended
  // answer.
  if (::isatty(STDIN_FILENO) != 1) return 0;
  std::cerr << Text << std::flush;
  std::string line;
  // Reads lines until one starts with a character whose lowercase form is in Choices, so "Retry"
  // answers 'r'. Any other line shows the choices again, and end of input leaves the loop and
  // returns 0.
  while (std::getline(std::cin, line)) {
    if (!line.empty() && Choices.find(char(std::tolower(static_cast<unsigned char>(line[0])))) != std::string::npos)
      return char(std::tolower(static_cast<unsigned char>(line[0])));
    std::cerr << "[" << Choices << "]? " << std::flush;
  }
  std::cerr << "(no answer)\n";
  return 0;
}

// Questions answered without a terminal. A change that keeps failing is
// retried after a pause that doubles with each question in a row (5 s up to
// 5 min), so a server that refuses it is not asked again at once; the pause
// starts again from 5 s once every change is on the server.
class TUnattendedAnswers {
 public:
  // The pause used is the one from before the doubling. The first question in a row waits 5 s, the
  // next ones 10, 20, 40, 80 and 160 s, and every later one waits 300 s, the cap.
  void Add(dvdrv::TRequeueWriteRequest* Question) {
    const auto wait = pause_;
    pause_ = std::min(pause_ * 2, std::chrono::seconds(300));
    std::cerr << "No one to answer: the " << dvdrv::RequestKindText(Question->RequestType) << " of " << Question->Path
              << " failed twice (" << Question->ErrorText << "); retrying in " << wait.count() << " s.\n";
    // A drive asks one question at a time, in the same record: one asked
    // again replaces the one the drive withdrew (its request was cancelled).
    std::erase_if(waiting_, [&](const TWaiting& w) { return w.Question == Question; });
    waiting_.push_back({Question, std::chrono::steady_clock::now() + wait});
  }
  // Called on the drive's queue-drained message, so the next change that fails starts again from a
  // 5 s wait.
  void Drained() { pause_ = std::chrono::seconds(5); }
  // Answers the questions whose pause is over.
  void AnswerDue() {
    const auto now = std::chrono::steady_clock::now();
    // Erases in place: the iterator only steps over questions that are still open and not yet due,
    // and erase returns the next one after an answered or withdrawn question.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      // A question the drive withdrew meanwhile gets no answer.
      const bool open = it->Question->Drive->OpenWriteQuestion.load() == it->Question;
      if (open && it->Due > now) {
        ++it;
        continue;
      }
      if (open) {
        // Status 2 is the value AnswerQuestion sets for [r]etry, so an unanswered write error is
        // retried once its pause is over.
        it->Question->Status = 2;
        it->Question->Drive->Answer();
      }
      it = waiting_.erase(it);
    }
  }

 private:
  // The drive's question record, which this class does not own, and the moment its pause ends.
  struct TWaiting {
    dvdrv::TRequeueWriteRequest* Question;
    std::chrono::steady_clock::time_point Due;
  };
  std::vector<TWaiting> waiting_;
  std::chrono::seconds pause_{5};
};

// The message's LParam carries the drive's question record. The answer goes into its Status, and
// Drive->Answer() hands it back. A write error with no typed choice is queued in Unattended
// instead, so the drive keeps waiting until AnswerDue answers it.
void AnswerQuestion(const Platform::TMessage& Message, TUnattendedAnswers& Unattended) {
  if (Message.Msg == dvdrv::kMsgWriteError) {
    auto* q = reinterpret_cast<dvdrv::TRequeueWriteRequest*>(Message.LParam);
    const char c = Prompt("\nThe " + std::string(dvdrv::RequestKindText(q->RequestType)) + " of " + q->Path +
                              " failed twice:\n" + q->ErrorText + "\n[r]etry, [g]ive the change up, or [s]top the drive? ",
                          "rgs");
    if (c == 0) return Unattended.Add(q);
    // r gives Status 2, g gives 1 and s gives 0.
    q->Status = c == 'r' ? 2 : c == 'g' ? 1 : 0;
    q->Drive->Answer();
  } else if (Message.Msg == dvdrv::kMsgSyncWrite) {
    auto* q = reinterpret_cast<dvdrv::TSyncWrite*>(Message.LParam);
    const std::string question = "The server's copy of " + q->FileName + " (" +
                                 Platform::ShortDateTimeText(q->Date2) + ") is newer than this one (" +
                                 Platform::ShortDateTimeText(q->Date1) + ")";
    // o and y both give Status 1, and n gives 0. A line that starts with any other character is
    // asked again.
    const char c = Prompt("\n" + question + ".\nReplace the server's copy with this one? [o/N] ", "oyn");
    if (c == 0) {
      // The copy on this drive exists nowhere else: it is kept and sent.
      std::cerr << "No one to answer: " << question << "; the drive's copy is kept and sent.\n";
      q->Status = 1;
    } else {
      q->Status = c == 'o' || c == 'y' ? 1 : 0;
    }
    q->Drive->Answer();
  }
}

}  // namespace

// Arguments are read left to right. TakeAccountOption consumes the account options first, and the
// loop stops after the first option that sets error.
int RunMount(int Argc, char** Argv) {
  dvdrv::TLocalDriveSettings settings;
  dvtools::TToolAccount account;
  std::string letter, error;
  int latency = 0;
  std::vector<std::string> args(Argv, Argv + Argc);
  for (size_t i = 0; i < args.size() && error.empty(); ++i) {
    const std::string& a = args[i];
    if (dvtools::TakeAccountOption(args, i, account, error)) continue;
    // Takes the next argument and steps i past it. At the end of the arguments it sets error and
    // returns an empty string, and the loop then ends after this option.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        error = "option " + a + " needs a value";
        return {};
      }
      return args[++i];
    };
    if (a == "--cache") {
      settings.CacheFolder = Absolute(value());
    } else if (a == "--mount-root") {
      settings.MountRoot = Absolute(value());
    } else if (a == "--log-folder") {
      settings.LogFolder = Absolute(value());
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
  // With no account option the account is FTP, and only an FTP account is resolved here. A local
  // account goes on with the folder it was given.
  if (account.Kind == 0) account.Kind = Common::ckFTP;
  if (error.empty() && account.Kind == Common::ckFTP) dvtools::ResolveAccount(account, error);
  if (!error.empty()) {
    std::cerr << "dravel-cli: " << error << "\n";
    MountUsage();
    return 2;
  }
  settings.Letter = letter[0];
  const char* user = std::getenv("USER");
  // The user name is the account's user, else $USER, else "user".
  settings.Username = !account.User.empty() ? account.User : user && *user ? user : "user";
  settings.ServerFolder = Absolute(account.LocalFolder);
  // The cache is kept per letter: for letter D with XDG_CACHE_HOME unset it is
  // $HOME/.cache/dravel/D.
  if (settings.CacheFolder.empty()) settings.CacheFolder = XdgFolder("XDG_CACHE_HOME", ".cache") + "/dravel/" + letter;
  if (settings.MountRoot.empty()) settings.MountRoot = Home() + "/Selvo";
  // An FTP account returns from here. The lines below serve the local-folder drive.
  if (account.Kind == Common::ckFTP) return RunServerMount(settings, account);

  // The signals are blocked before the drive is created and mounted, so any thread it starts
  // inherits the mask and only Serve's sigtimedwait receives them.
  sigset_t signals = BlockSignals();
  dvdrv::TLocalDrive drive(settings);
  // --latency reaches only the local drive. RunServerMount does not take it.
  drive.Server.LatencyMs = latency;
  drive.Mount();
  std::cerr << "Mounting " << letter << ": at " << drive.MountPoint() << " (server folder " << settings.ServerFolder
            << ")\n";
  // The local drive needs no extra work between turns.
  return Serve(drive, signals, [] {});
}

namespace {

// Signals are taken by the calling thread alone: the drive's threads never see them.
sigset_t BlockSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // pthread_sigmask changes only the calling thread's mask. The returned set is the one Serve
  // waits on.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// Until a signal or an unmount from outside (fusermount3 -u, a failure):
// EachTurn runs five times a second. The drive's error, if any, is the result.
int Serve(dvdrv::TDrive& Drive, const sigset_t& Signals, const std::function<void()>& EachTurn) {
  bool announced = false;
  while (true) {
    // A 200 ms timeout gives the five turns a second.
    timespec wait{0, 200 * 1000 * 1000};
    // sigtimedwait returns a signal number, or -1 on a timeout or an interruption, so only a
    // signal that really arrived leads to the unmount.
    int signal = sigtimedwait(&Signals, nullptr, &wait);
    if (signal > 0) {
      std::cerr << "Unmounting...\n";
      Drive.SetMounted(false, true);
      break;
    }
    EachTurn();
    // Announced once, and only when the drive reports it is mounted and the mount point really is
    // one, so the message does not come before the file system shows up.
    if (!announced && Drive.MountState() > 0 && dvdrv::IsMountPoint(Drive.MountPoint())) {
      std::cerr << "Mounted" << (Drive.Offline ? " (offline)" : "") << ". Ctrl-C unmounts.\n";
      announced = true;
    }
    // The loop ends when the drive reports it is unmounted and its mount thread has finished, for
    // example after an unmount from outside or a failed mount.
    if (Drive.MountState() == 0 && !Drive.HasMountThread()) break;
  }
  int32_t code;
  std::string text;
  {
    // The drive's lock is taken while its error code and text are copied, and released before they
    // are printed.
    dvdrv::TLockGuard guard(Drive);
    code = Drive.ErrorCode;
    text = Drive.ErrorText;
  }
  if (code != 0) {
    std::cerr << "dravel-cli: the drive failed: " << text << "\n";
    return 1;
  }
  std::cerr << "Unmounted; session saved.\n";
  return 0;
}

int RunServerMount(const dvdrv::TLocalDriveSettings& Settings, const dvtools::TToolAccount& Account) {
  sigset_t signals = BlockSignals();
  ::setenv("DRAVEL_MOUNT_ROOT", Settings.MountRoot.c_str(), 1);
  // The queue's handle is the notify window the drive posts its questions and state messages to.
  // Pump, called in Serve's turn, delivers them on this thread.
  Platform::TMessageQueue window;
  Common::TMountConfiguration config{};
  config.NotifyWindow = window.Handle();
  config.DriveLetter = Settings.Letter;
  config.CacheStrategy = Settings.CacheStrategy;
  // The configuration keeps c_str pointers into Settings, which is a parameter and so lives longer
  // than the drive in this function.
  config.CacheFolder = Settings.CacheFolder.c_str();
  config.CacheSizeDiskPercentage = 10;
  config.SaveConnectionLogs = Settings.LogFolder.empty() ? 0 : 1;
  config.LogFolder = Settings.LogFolder.c_str();
  config.Client = dvtools::ClientConfiguration(Account);
  Common::CacheKeyDigestOf(Account.User, Account.Password, config.Client.CacheKeyDigest);
  dvdrv::TFTPDrive drive(config, 0);
  drive.Mount();
  std::cerr << "Mounting " << Settings.Letter << ": at " << drive.MountRoot() << "/" << Settings.Letter << " ("
            << Account.User << " on " << Common::ServiceFtpHost() << ":" << Common::ServiceFtpPort() << ")\n";
  // Starts true, so a drained message with no transfer since the last one prints nothing. A
  // transfer sets it to false, and the next drained message prints the sentence once.
  bool drained = true;
  TUnattendedAnswers unattended;
  return Serve(drive, signals, [&] {
    unattended.AnswerDue();
    window.Pump([&](const Platform::TMessage& m) -> intptr_t {
      if (m.Msg == dvdrv::kMsgWriteError || m.Msg == dvdrv::kMsgSyncWrite) AnswerQuestion(m, unattended);
      if (m.Msg == dvdrv::kMsgQueueDrained) unattended.Drained();
      if (m.Msg == dvdrv::kMsgOffline) std::cerr << (drive.Offline ? "Offline\n" : "Online\n");
      if (m.Msg == dvdrv::kMsgTransfer) drained = false;
      if (m.Msg == dvdrv::kMsgQueueDrained && !drained) {
        drained = true;
        std::cerr << "Every change is on the server.\n";
      }
      return 0;
    });
  });
}

}  // namespace

}  // namespace dvcli
