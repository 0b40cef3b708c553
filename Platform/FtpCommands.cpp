// Simple commands of the FTP engine (directories, files, sizes, times, raw
// commands and quotes), listings of the current directory and the deletion of
// its tree.
#include <fnmatch.h>

#include <algorithm>
#include <ctime>

#include "Platform/Ftp.h"

namespace Platform {

// ---- Simple commands -----------------------------------------------------------------

namespace {
bool Fail() { return false; }
}  // namespace

// Expands to a whole function body and declares op and line, so it can only be the entire body of
// a member function. Nothing is sent when the guard or the building of the line fails; otherwise
// ExchangeOk with both wanted values gives the result.
#define FTP_SIMPLE(verb, arg, wanted1, wanted2)        \
  TOperation op(*this);                                \
  std::string line;                                    \
  if (!op || !WithArgument(verb, arg, line)) return Fail(); \
  return ExchangeOk(line, wanted1, wanted2)

bool TFtpConnection::ChangeRemoteDir(const std::string& path) { FTP_SIMPLE("CWD", path, 2, 0); }
bool TFtpConnection::CreateRemoteDir(const std::string& path) { FTP_SIMPLE("MKD", path, 2, 0); }
bool TFtpConnection::RemoveRemoteDir(const std::string& path) { FTP_SIMPLE("RMD", path, 2, 0); }
bool TFtpConnection::DeleteRemoteFile(const std::string& path) { FTP_SIMPLE("DELE", path, 2, 0); }
#undef FTP_SIMPLE

// Both lines are built before anything is sent, so an argument that cannot be formed sends no
// RNFR; RNTO goes out only after ExchangeOk accepted the RNFR reply against 350.
bool TFtpConnection::RenameRemoteFile(const std::string& from, const std::string& to) {
  TOperation op(*this);
  std::string l1, l2;
  if (!op || !WithArgument("RNFR", from, l1) || !WithArgument("RNTO", to, l2)) return false;
  return ExchangeOk(l1, 350) && ExchangeOk(l2, 2);
}

// The result tells only whether the rename completed; replies gets at most one entry, the query's
// reply, and stays empty when an exchange fails before that reply arrives.
bool TFtpConnection::RenameRemoteFileAndQuery(const std::string& from, const std::string& to, const std::string& query,
                                              std::vector<TFtpReply>& replies) {
  TOperation op(*this);
  replies.clear();
  std::string l1, l2;
  if (!op || !WithArgument("RNFR", from, l1) || !WithArgument("RNTO", to, l2)) return false;
  TFtpReply reply;
  if (!Exchange(l1, reply)) return false;
  if (reply.Code != 350) {
    // No rename: the query is asked all the same.
    if (Exchange(query, reply)) replies.push_back(reply);
    return false;
  }
  std::vector<TFtpReply> got;
  // RNTO and the query go out together through ExchangeAll; the code takes got[0] as the RNTO
  // reply and got[1] as the query's.
  if (!ExchangeAll({l2, query}, got)) return false;
  replies.push_back(got[1]);
  return got[0].Completion();
}

namespace {
// The size a SIZE reply states, "" when it states none.
std::string SizeTextOf(const TFtpReply& reply) {
  if (reply.Code != 213 || reply.Lines.size() != 1) return "";
  std::string text = reply.Lines[0].size() > 4 ? reply.Lines[0].substr(4) : "";
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return ParseFtpSize(text) ? text : "";
}
}  // namespace

std::string TFtpConnection::GetSizeText(const std::string& path) {
  TOperation op(*this);
  std::string line;
  TFtpReply reply;
  if (!op || !WithArgument("SIZE", path, line) || !Exchange(line, reply)) return "";
  return SizeTextOf(reply);
}

std::string TFtpConnection::GetSizeTextBeforeDownload(const std::string& path) {
  TOperation op(*this);
  std::string line;
  TFtpReply reply;
  if (!op || !WithArgument("SIZE", path, line)) return "";
  // SIZE goes alone when this exact line is the one remembered, when neither Passive nor the proxy
  // is in use, or when EPSV was refused before; otherwise it is sent together with EPSV.
  if (line == knownSizeLine_ || !(Passive || viaProxy_) || epsvRefused_) {
    if (!Exchange(line, reply)) return "";
    return SizeTextOf(reply);
  }
  std::vector<TFtpReply> got;
  if (!ExchangeAll({line, "EPSV"}, got)) return "";
  // The EPSV reply is handed on whatever SIZE answered; only a 213 answer replaces the remembered
  // line and reply.
  KeepPassiveAhead(std::move(got[1]));
  if (got[0].Code == 213) {
    // Known to the download that follows, as any SIZE answered last.
    knownSizeLine_ = line;
    knownSize_ = got[0];
  }
  return SizeTextOf(got[0]);
}

int64_t TFtpConnection::GetSize(const std::string& path) {
  auto v = ParseFtpSize(GetSizeText(path));
  return v ? *v : -1;
}

bool TFtpConnection::SetRemoteFileDateTime(TDateTime utc, const std::string& path) {
  TOperation op(*this);
  std::string line;
  TFtpReply reply;
  if (!op || !WithArgument("MFMT", FormatFtpTimeVal(utc) + " " + path, line) || !Exchange(line, reply)) return false;
  // Only a 500 or 502 reply leads to the fallback; any other reply decides through Completion(),
  // and the MDTM retry reuses the same time-and-path argument.
  if (reply.Code != 500 && reply.Code != 502) return reply.Completion();
  // A server without MFMT may set dates with the two-argument MDTM.
  Verbose("MFMT unknown to the server; setting the date with MDTM");
  return WithArgument("MDTM", FormatFtpTimeVal(utc) + " " + path, line) && ExchangeOk(line, 2);
}

bool TFtpConnection::SetModeZ() {
  TOperation op(*this);
  if (!op) return false;
  // A success is cached in modeZ_ so MODE Z is sent once; a refusal leaves it false and the next
  // call asks again.
  if (modeZ_) return true;
  modeZ_ = ExchangeOk("MODE Z", 2);
  return modeZ_;
}

// The line is sent as given, without WithArgument, and only a Positive() reply counts as success.
bool TFtpConnection::SendCommand(const std::string& commandLine) {
  TOperation op(*this);
  TFtpReply reply;
  return op && Exchange(commandLine, reply) && reply.Positive();
}

std::string TFtpConnection::Quote(const std::string& commandLine) {
  TOperation op(*this);
  TFtpReply reply;
  if (!op || !Exchange(commandLine, reply)) return "";
  return reply.Text();
}

// ---- Listing ------------------------------------------------------------------------

int TFtpConnection::GetDirCount() {
  TOperation op(*this);
  // entries_ is emptied before the guard is checked, so a failed call never leaves the entries of
  // an earlier listing for the accessors.
  entries_.clear();
  if (!op) return -1;
  std::string body;
  bool mlsd = false;
  if (!ListInto(body, mlsd)) return -1;
  TDateTime nowUtc = UnixToDateTime(double(time(nullptr)));
  entries_ = ParseListing(body, mlsd, nowUtc);
  const std::string& p = ListPattern;
  // An empty pattern, "-a", "*" and "*.*" keep every entry; any other pattern drops names fnmatch
  // does not match, and with no flags a leading dot or a slash gets no special treatment.
  if (!p.empty() && p != "-a" && p != "*" && p != "*.*") {
    std::erase_if(entries_, [&](const TFtpListEntry& e) { return fnmatch(p.c_str(), e.Name.c_str(), 0) != 0; });
  }
  return int(std::min<size_t>(entries_.size(), INT32_MAX));
}

// An index outside entries_ gives each accessor's empty result ("", false or 0); GetEntrySizeText
// formats Size even for directories.
std::string TFtpConnection::GetFilename(int i) const {
  return i >= 0 && size_t(i) < entries_.size() ? entries_[i].Name : "";
}
bool TFtpConnection::GetIsDirectory(int i) const {
  return i >= 0 && size_t(i) < entries_.size() && entries_[i].IsDirectory;
}
int64_t TFtpConnection::GetEntrySize(int i) const {
  return i >= 0 && size_t(i) < entries_.size() ? entries_[i].Size : 0;
}
std::string TFtpConnection::GetEntrySizeText(int i) const {
  return i >= 0 && size_t(i) < entries_.size() ? std::to_string(entries_[i].Size) : "";
}
TDateTime TFtpConnection::GetLastModifiedTime(int i) const {
  return i >= 0 && size_t(i) < entries_.size() ? entries_[i].Modified : 0;
}
TDateTime TFtpConnection::GetCreateTime(int i) const {
  return i >= 0 && size_t(i) < entries_.size() ? entries_[i].Created : 0;
}
TDateTime TFtpConnection::GetLastAccessTime(int i) const {
  return i >= 0 && size_t(i) < entries_.size() ? entries_[i].Accessed : 0;
}

bool TFtpConnection::DeleteTree() {
  TOperation op(*this);
  // Deletes everything below the current directory but not the directory itself, stopping at the
  // first failure; what was already removed stays removed.
  return op && DeleteTreeAt(0);
}

bool TFtpConnection::DeleteTreeAt(int depth) {
  // A server that lists a directory inside itself must not recurse us forever.
  if (depth > 64) {
    Log("Directory tree too deep");
    return false;
  }
  std::string body;
  bool mlsd = false;
  if (!ListInto(body, mlsd)) return false;
  auto entries = ParseListing(body, mlsd, UnixToDateTime(double(time(nullptr))));
  for (const TFtpListEntry& e : entries) {
    std::string line;
    if (e.IsDirectory) {
      if (!WithArgument("CWD", e.Name, line) || !ExchangeOk(line, 2)) return false;
      bool ok = DeleteTreeAt(depth + 1);
      // CDUP is sent even when the subtree failed, so the working directory goes back up before
      // the failure is reported; RMD follows only when both succeeded.
      if (!ExchangeOk("CDUP", 2) || !ok) return false;
      if (!WithArgument("RMD", e.Name, line) || !ExchangeOk(line, 2)) return false;
    } else {
      if (!WithArgument("DELE", e.Name, line) || !ExchangeOk(line, 2)) return false;
    }
  }
  return true;
}

}  // namespace Platform
