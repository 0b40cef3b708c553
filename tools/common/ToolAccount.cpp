/*
 * Turns the account options the command-line tools share into a TToolAccount, and that into the
 * transfer library's connection record. A tool passes each word to TakeAccountOption, then calls
 * ResolveAccount once. ResolveAccount makes the paths absolute and fills the FTP user and password
 * from the environment or a password file. ClientConfiguration comes last, and its text cells
 * point into the account's strings. AbsolutePath resolves against the current directory, so it
 * must run before EnterLocalFolder changes that directory.
 */
#include "tools/common/ToolAccount.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Text.h"

namespace dvtools {
namespace {

// An unset variable reads as empty, so callers only test empty().
std::string Environment(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Strips every trailing CR or LF, so a file ending "secret\r\n" gives "secret". At end of input
// the result is empty.
std::string FirstLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

}  // namespace

// The result only says whether args[i] was an account option. A missing value or --password still
// returns true with error set, so callers must also check error. Options that take a value leave i
// on that value.
bool TakeAccountOption(const std::vector<std::string>& args, size_t& i, TToolAccount& account, std::string& error) {
  const std::string& a = args[i];
  // If args has no further word, the target stays unchanged and error names the option.
  auto value = [&](std::string& target) {
    if (i + 1 >= args.size()) {
      error = "option " + a + " needs a value";
      return true;
    }
    target = args[++i];
    return true;
  };
  if (a == "--local") {
    account.Kind = Common::ckLocal;
    return value(account.LocalFolder);
  }
  if (a == "--archive") {
    account.Kind = Common::ckExport;
    return value(account.ArchiveBase);
  }
  // These set only their own field. The kind comes from --local, --archive or --ftp, and the last
  // of those on the line wins.
  if (a == "--public-key") return value(account.PublicKey);
  if (a == "--ftp") {
    account.Kind = Common::ckFTP;
    return true;
  }
  if (a == "--user") return value(account.User);
  if (a == "--password-file") return value(account.PasswordFile);
  if (a == "--tls") {  // the default; kept so that older command lines still work
    account.Encryption = true;
    return true;
  }
  if (a == "--plain") {
    account.Encryption = false;
    return true;
  }
  if (a == "--compress") {
    account.Compression = true;
    return true;
  }
  if (a == "--password") {
    error = "passwords are not taken on the command line: use --password-file FILE or " +
            std::string(kPasswordVariable);
    return true;
  }
  return false;
}

// An empty file still succeeds, with an empty password. Reading "-" from standard input always
// returns true.
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error) {
  if (path == "-") {
    password = FirstLine(std::cin);
    return true;
  }
  std::ifstream in(path);
  if (!in) {
    error = "cannot read the password file " + path + " (" + Platform::SystemErrorMessage(errno) + ")";
    return false;
  }
  password = FirstLine(in);
  return true;
}

// Stops with a message at the first gap for the chosen kind. For FTP, --user beats SELVO_USER. A
// password file beats SELVO_PASSWORD even when the file's first line is empty.
bool ResolveAccount(TToolAccount& account, std::string& error) {
  if (account.Kind == Common::ckLocal) {
    if (account.LocalFolder.empty()) {
      error = "--local needs a folder";
      return false;
    }
    account.LocalFolder = AbsolutePath(account.LocalFolder);
    return true;
  }
  if (account.Kind == Common::ckExport) {
    if (account.ArchiveBase.empty() || account.PublicKey.empty()) {
      error = "--archive BASE needs --public-key FILE";
      return false;
    }
    account.ArchiveBase = AbsolutePath(account.ArchiveBase);
    account.PublicKey = AbsolutePath(account.PublicKey);
    // The folder is everything before the last slash. "/data/set" gives "/data", while "/set"
    // gives "" and skips the check.
    std::string folder = account.ArchiveBase.substr(0, account.ArchiveBase.find_last_of('/'));
    struct stat st;
    if (!folder.empty() && (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      error = "the folder of the archive " + account.ArchiveBase + " does not exist";
      return false;
    }
    return true;
  }
  if (account.Kind != Common::ckFTP) {
    error = "choose the account: --local DIR, --ftp or --archive BASE --public-key FILE";
    return false;
  }
  if (account.User.empty()) account.User = Environment(kUserVariable);
  if (account.User.empty()) {
    error = std::string("--ftp needs a user: --user NAME or ") + kUserVariable;
    return false;
  }
  if (!account.PasswordFile.empty()) return ReadPasswordFile(account.PasswordFile, account.Password, error);
  account.Password = Environment(kPasswordVariable);
  if (account.Password.empty()) {
    error = std::string("--ftp needs a password: --password-file FILE or ") + kPasswordVariable;
    return false;
  }
  return true;
}

// Zeroing first leaves every cell not set below at 0 or null. The c_str() pointers stay valid only
// while account lives and its strings are unchanged.
Common::TClientConfiguration ClientConfiguration(const TToolAccount& account) {
  Common::TClientConfiguration c;
  std::memset(&c, 0, sizeof c);
  c.ClientKind = account.Kind;
  if (account.Kind == Common::ckFTP) {
    c.AccountName = account.User.c_str();
    c.Username = account.User.c_str();
    c.Password = account.Password.c_str();
    c.Encryption = account.Encryption ? 1 : 0;
    // --compress together with the default TLS is dropped without a message.
    c.Compression = account.Compression && !account.Encryption ? 1 : 0;
    c.Passive = 1;
  } else if (account.Kind == Common::ckExport) {
    c.AccountName = "archive";
    c.Username = account.ArchiveBase.c_str();
    c.Password = account.PublicKey.c_str();
  } else {
    c.AccountName = "local";
  }
  c.ProxyType = Common::ptDirect;
  return c;
}

std::string AccountText(const TToolAccount& account) {
  return account.Kind == Common::ckFTP      ? "ftp:" + account.User
         : account.Kind == Common::ckExport ? "archive:" + account.ArchiveBase
                                            : "local:" + account.LocalFolder;
}

// Does nothing for the other kinds. For the local kind it changes the process-wide current
// directory, so later relative paths resolve inside the folder.
bool EnterLocalFolder(const TToolAccount& account, std::string& error) {
  if (account.Kind != Common::ckLocal) return true;
  if (::chdir(account.LocalFolder.c_str()) != 0) {
    error = "cannot use the folder " + account.LocalFolder + " (" + Platform::SystemErrorMessage(errno) + ")";
    return false;
  }
  return true;
}

// With cwd "/home/u", "././a/b" gives "/home/u/a/b" and "." gives "/home/u". With cwd "/", "a"
// gives "/a". Only leading "./" pieces are removed.
std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char* cwd = ::getcwd(nullptr, 0);
  std::string base = cwd ? cwd : "";
  std::free(cwd);
  std::string rel = path;
  while (rel.rfind("./", 0) == 0) rel.erase(0, 2);
  if (rel == ".") return base;
  return base == "/" ? "/" + rel : base + "/" + rel;
}

const char* AccountUsage() {
  return "Account (one of):\n"
         "  --local DIR            the account is the folder DIR\n"
         "  --ftp                  the service over FTP (SELVO_FTP_HOST, SELVO_FTP_PORT)\n"
         "      --user NAME            FTP user (default: $SELVO_USER)\n"
         "      --password-file FILE   first line of FILE, '-' for standard input\n"
         "                             (default: $SELVO_PASSWORD)\n"
         "      (explicit TLS by default; SELVO_CA_FILE: extra CA certificate)\n"
         "      --plain                plain FTP: the password crosses the network in the clear\n"
         "      --compress             compressed transfers (with --plain)\n"
         "  --archive BASE --public-key FILE\n"
         "                         an encrypted export archive (BASE.fat, BASE.000, ...) for\n"
         "                         the RSA public key in FILE; backup only, read it back\n"
         "                         with dravel-export and the private key\n";
}

}  // namespace dvtools
