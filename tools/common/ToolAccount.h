// The account options that the command-line tools share, and where passwords
// come from. A password is read from a file or from the environment, never from
// the command line, and nothing here ever prints it.
//
//   --local DIR            the account is the folder DIR (transfer client kind 2)
//   --ftp                  the service over FTP (kind 1); host and port come from
//                          SELVO_FTP_HOST and SELVO_FTP_PORT
//   --user NAME            FTP user (default: SELVO_USER)
//   --password-file FILE   FTP password: the file's first line ("-": standard
//                          input); default: SELVO_PASSWORD
//   --plain                plain FTP; explicit TLS is the default (SELVO_CA_FILE
//                          may name an extra CA; --tls is still accepted)
//   --compress             compressed transfers (with --plain only)
//   --archive BASE         an encrypted export archive (kind 3): the files
//   --public-key FILE      BASE.fat, BASE.000, ... for the RSA public key in FILE
//                          (written only; dravel-export reads it back)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common/Configuration.h"

namespace dvtools {

inline constexpr const char* kUserVariable = "SELVO_USER";
inline constexpr const char* kPasswordVariable = "SELVO_PASSWORD";

struct TToolAccount {
  int32_t Kind = 0;  // Common::ckFTP, Common::ckLocal or Common::ckExport once chosen
  std::string LocalFolder;
  std::string ArchiveBase, PublicKey;  // kind 3
  std::string User;
  std::string PasswordFile;
  std::string Password;
  bool Encryption = true;
  bool Compression = false;
};

// True when Args[I] is an account option; I then points at its last word.
// Error is set for an option without its value.
bool TakeAccountOption(const std::vector<std::string>& Args, size_t& I, TToolAccount& Account, std::string& Error);

// Fills in what the options left to the environment and reads the password.
// False with an error text when the account is incomplete.
bool ResolveAccount(TToolAccount& Account, std::string& Error);

// The first line of a file, without its line end; "-" reads standard input.
bool ReadPasswordFile(const std::string& Path, std::string& Password, std::string& Error);

// The connection record for the transfer library. Its text cells point into
// Account, which must outlive the record's use.
Common::TClientConfiguration ClientConfiguration(const TToolAccount& Account);

// The account as the tools show it, never with the password: "ftp:USER",
// "local:FOLDER" or "archive:BASE".
std::string AccountText(const TToolAccount& Account);

// Kind 2 only: the local client's root is the current directory when it opens,
// so the tools make the account folder current. The folder must exist.
bool EnterLocalFolder(const TToolAccount& Account, std::string& Error);

// Turns a path given on the command line into an absolute one (before
// EnterLocalFolder changes the current directory).
std::string AbsolutePath(const std::string& Path);

// The lines of the usage text that describe the account options.
const char* AccountUsage();

}  // namespace dvtools
