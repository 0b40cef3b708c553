// The text side of the FTP conversation: replies, command lines, the
// conversation log's masking, passive and active address forms and MDTM times.
// Pure functions, no I/O, so each rule is tested on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Time.h"

namespace Platform {

// Bounds that keep a hostile server from making us allocate without end.
inline constexpr size_t kFtpMaxReplyLine = 8192;        // one reply line, CR LF excluded
inline constexpr size_t kFtpMaxReplyText = 1024 * 1024;  // all lines of one reply

// One reply of the server: its three-digit code and every line as received
// (CR LF removed from each line).
struct TFtpReply {
  int Code = 0;
  std::vector<std::string> Lines;
  // All lines joined by CR LF; no break after the last one.
  std::string Text() const;
  // The text of the last line after its code and separator: where a
  // multi-line reply carries its result.
  std::string LastText() const;
  bool Positive() const { return Code >= 100 && Code < 400; }
  bool Preliminary() const { return Code >= 100 && Code < 200; }
  bool Completion() const { return Code >= 200 && Code < 300; }
  bool Intermediate() const { return Code >= 300 && Code < 400; }
};

// Collects reply lines as they arrive. A reply is either one line "ddd text" or
// opens with "ddd-" and ends with the first line that starts with the same
// "ddd " (RFC 959, 4.2); lines in between are kept whatever they hold.
class TFtpReplyParser {
 public:
  enum class TState { NeedMore, Complete, Malformed };
  // Feeds one line (without CR LF). Malformed: the first line has no code, or
  // the reply grew beyond kFtpMaxReplyText.
  TState Feed(std::string_view line);
  // Takes the finished reply and readies the parser for the next one.
  TFtpReply Take();

 private:
  TFtpReply reply_;
  size_t size_ = 0;
  bool open_ = false;  // a multi-line reply has started
};

// True when an argument can go on a command line: no CR, LF or NUL, which would
// let a file name carry a second command.
bool IsSafeFtpArgument(std::string_view arg);

// The line written to the conversation log for a command: the PASS argument
// (and that of ACCT) becomes "****".
std::string MaskFtpCommand(std::string_view commandLine);

// The tag under which the conversation log shows the reply to a command. The
// client libraries read two of them: "sizeResponse" (SIZE) tells a missing file
// by "sizeResponse: 550", and "Response15" (CWD) a missing directory by
// "Response15: 550". Every other reply shows as "Response".
const char* FtpReplyTag(std::string_view verb);

// The verb of a command line, upper case ("CWD" for "cwd /a").
std::string FtpVerb(std::string_view commandLine);

struct TFtpHostPort {
  std::string Host;  // numeric address; empty for "the control connection's peer" (EPSV)
  int Port = 0;
};

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": the six numbers anywhere in
// the reply text.
std::optional<TFtpHostPort> ParsePasvReply(std::string_view text);
// "229 Entering Extended Passive Mode (|||port|)": the delimiter is the first
// character after the opening parenthesis.
std::optional<TFtpHostPort> ParseEpsvReply(std::string_view text);
// Arguments of PORT and EPRT for a local address and port (ipv6 for EPRT "2").
std::string FormatPortArgument(const std::string& ipv4, int port);
std::string FormatEprtArgument(const std::string& address, bool ipv6, int port);

// True for addresses that a server on the Internet has no business sending us
// to: loopback, private, link-local, unspecified, multicast (v4 and v6).
bool IsNonPublicAddress(const std::string& numericAddress);

// "YYYYMMDDHHMMSS" with an optional ".fff" fraction (MDTM, MLSD "modify"), in
// UTC as the service states it; returned as the TDateTime of that UTC wall
// clock, not shifted to local time.
std::optional<TDateTime> ParseFtpTimeVal(std::string_view text);
// The reverse, for MFMT (whole seconds, rounded).
std::string FormatFtpTimeVal(TDateTime utc);

// The byte count a "150 Opening ... (1234 bytes)" reply announces; -1 if none.
int64_t ParseAnnouncedSize(std::string_view text);

// Decimal text of a 64-bit number that the server sent: digits only, no sign,
// no overflow.
std::optional<int64_t> ParseFtpSize(std::string_view text);

}  // namespace Platform
