/*
 * Text handling for the FTP control conversation, without sockets: TFtpReplyParser gathers reply
 * lines into one TFtpReply, and free functions check and mask command lines, read and write the
 * PASV, EPSV, PORT and EPRT address forms, judge addresses, and convert MDTM-style times and byte
 * counts. Numbers are read digit by digit against bounds, so oversized values are rejected rather
 * than wrapped.
 */
#include "Platform/FtpProtocol.h"

#include <arpa/inet.h>

#include <cctype>
#include <cmath>
#include <cstdio>

namespace Platform {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A code is three digits followed by nothing, a space or a hyphen; "2000 x" or "22 x" has no code.
bool HasCode(std::string_view line) {
  return line.size() >= 3 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) &&
         (line.size() == 3 || line[3] == ' ' || line[3] == '-');
}

// Reads an unsigned decimal number at text[pos], at most maxValue.
bool ReadNumber(std::string_view text, size_t& pos, long long maxValue, long long& out) {
  size_t start = pos;
  long long v = 0;
  while (pos < text.size() && IsDigit(text[pos])) {
    v = v * 10 + (text[pos] - '0');
    // Stops once the value passes maxValue, so a long digit run cannot overflow; at least one
    // digit is required.
    if (v > maxValue) return false;
    ++pos;
  }
  out = v;
  return pos > start;
}

}  // namespace

std::string TFtpReply::Text() const {
  std::string out;
  for (size_t i = 0; i < Lines.size(); ++i) {
    if (i) out += "\r\n";
    out += Lines[i];
  }
  return out;
}

std::string TFtpReply::LastText() const {
  // Lines shorter than four characters carry no text after the code and separator.
  if (Lines.empty() || Lines.back().size() < 4) return {};
  return Lines.back().substr(4);
}

TFtpReplyParser::TState TFtpReplyParser::Feed(std::string_view line) {
  // Each line counts with its CR LF, so the limit matches the bytes received.
  size_ += line.size() + 2;
  if (size_ > kFtpMaxReplyText) return TState::Malformed;
  if (!open_) {
    if (!HasCode(line)) return TState::Malformed;
    reply_.Code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    reply_.Lines.emplace_back(line);
    if (line.size() > 3 && line[3] == '-') {
      open_ = true;
      return TState::NeedMore;
    }
    return TState::Complete;
  }
  reply_.Lines.emplace_back(line);
  // Only the opening code followed by a space or the end closes the reply: inside a 150 reply,
  // "150-more" or "226 done" stay as text.
  if (HasCode(line) && (line.size() == 3 || line[3] == ' ')) {
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (code == reply_.Code) {
      open_ = false;
      return TState::Complete;
    }
  }
  return TState::NeedMore;
}

TFtpReply TFtpReplyParser::Take() {
  TFtpReply r = std::move(reply_);
  reply_ = TFtpReply{};
  size_ = 0;
  open_ = false;
  return r;
}

bool IsSafeFtpArgument(std::string_view arg) {
  // The explicit length 3 keeps the NUL inside the set searched for.
  return arg.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string FtpVerb(std::string_view commandLine) {
  // With no space, npos makes the verb the whole line.
  size_t end = commandLine.find(' ');
  std::string verb(commandLine.substr(0, end));
  for (char& c : verb) c = char(std::toupper((unsigned char)c));
  return verb;
}

std::string MaskFtpCommand(std::string_view commandLine) {
  std::string verb = FtpVerb(commandLine);
  // Masks only when something follows the verb, and keeps the verb as typed: "pass secret" logs as
  // "pass ****".
  if ((verb == "PASS" || verb == "ACCT") && commandLine.size() > verb.size())
    return std::string(commandLine.substr(0, verb.size())) + " ****";
  return std::string(commandLine);
}

const char* FtpReplyTag(std::string_view verb) {
  if (verb == "SIZE") return "sizeResponse";
  if (verb == "CWD") return "Response15";
  return "Response";
}

std::optional<TFtpHostPort> ParsePasvReply(std::string_view text) {
  // The first run of six comma-separated numbers after the code.
  for (size_t i = 3; i < text.size(); ++i) {
    // A run may start only at a digit that does not continue an earlier number; the scan starts
    // past the reply code.
    if (!IsDigit(text[i]) || IsDigit(text[i - 1])) continue;
    size_t pos = i;
    long long n[6];
    int k = 0;
    for (; k < 6; ++k) {
      if (!ReadNumber(text, pos, 255, n[k])) break;
      if (k < 5) {
        if (pos >= text.size() || text[pos] != ',') break;
        ++pos;
      }
    }
    if (k == 6) {
      char host[32];
      std::snprintf(host, sizeof host, "%lld.%lld.%lld.%lld", n[0], n[1], n[2], n[3]);
      int port = int(n[4] * 256 + n[5]);
      if (port == 0) return std::nullopt;
      return TFtpHostPort{host, port};
    }
  }
  return std::nullopt;
}

std::optional<TFtpHostPort> ParseEpsvReply(std::string_view text) {
  size_t open = text.find('(');
  if (open == std::string_view::npos || open + 1 >= text.size()) return std::nullopt;
  char d = text[open + 1];
  // The delimiter must be printable and not a digit; "(|||6446|)" yields port 6446 with an empty
  // host.
  if (d < 33 || d > 126 || IsDigit(d)) return std::nullopt;
  size_t pos = open + 1;
  // (d d d port d)
  for (int i = 0; i < 3; ++i) {
    if (pos >= text.size() || text[pos] != d) return std::nullopt;
    ++pos;
  }
  long long port;
  if (!ReadNumber(text, pos, 65535, port) || port == 0) return std::nullopt;
  if (pos >= text.size() || text[pos] != d) return std::nullopt;
  return TFtpHostPort{"", int(port)};
}

std::string FormatPortArgument(const std::string& ipv4, int port) {
  std::string a = ipv4;
  for (char& c : a)
    if (c == '.') c = ',';
  return a + "," + std::to_string(port / 256) + "," + std::to_string(port % 256);
}

std::string FormatEprtArgument(const std::string& address, bool ipv6, int port) {
  return std::string("|") + (ipv6 ? "2" : "1") + "|" + address + "|" + std::to_string(port) + "|";
}

bool IsNonPublicAddress(const std::string& a) {
  in_addr v4;
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) {
    uint32_t h = ntohl(v4.s_addr);
    uint8_t b0 = h >> 24, b1 = (h >> 16) & 0xff;
    return b0 == 0 || b0 == 10 || b0 == 127 || (b0 == 169 && b1 == 254) ||
           (b0 == 172 && (b1 & 0xf0) == 16) || (b0 == 192 && b1 == 168) ||
           (b0 == 100 && (b1 & 0xc0) == 64) || b0 >= 224;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
    const uint8_t* b = v6.s6_addr;
    static const uint8_t zero[16] = {};
    // Fifteen zero bytes followed by 0 or 1 are the addresses :: and ::1.
    bool unspecifiedOrLoopback = std::equal(b, b + 15, zero) && (b[15] == 0 || b[15] == 1);
    if (unspecifiedOrLoopback) return true;
    if (b[0] == 0xff) return true;                        // multicast
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local
    if ((b[0] & 0xfe) == 0xfc) return true;               // unique local
    // v4-mapped: judge the v4 address.
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(b, b + 12, mapped)) {
      char s[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, b + 12, s, sizeof s);
      return IsNonPublicAddress(s);
    }
    return false;
  }
  return true;  // not an address at all
}

std::optional<TDateTime> ParseFtpTimeVal(std::string_view text) {
  if (text.size() < 14) return std::nullopt;
  for (int i = 0; i < 14; ++i)
    if (!IsDigit(text[i])) return std::nullopt;
  auto num = [&](int at, int len) {
    int v = 0;
    for (int i = 0; i < len; ++i) v = v * 10 + (text[at + i] - '0');
    return v;
  };
  TDateTimeFields f;
  f.Year = num(0, 4);
  f.Month = num(4, 2);
  f.Day = num(6, 2);
  f.Hour = num(8, 2);
  f.Minute = num(10, 2);
  f.Second = num(12, 2);
  if (text.size() > 14) {
    if (text[14] != '.') return std::nullopt;
    size_t i = 15;
    int ms = 0, digits = 0;
    // Only the first three fraction digits count, and fewer are scaled up: ".5" gives 500 ms,
    // ".12345" gives 123; the text must end right after the digits.
    for (; i < text.size() && IsDigit(text[i]); ++i, ++digits)
      if (digits < 3) ms = ms * 10 + (text[i] - '0');
    if (digits == 0 || i != text.size()) return std::nullopt;
    for (; digits < 3; ++digits) ms *= 10;
    f.Millisecond = ms;
  }
  TDateTime t;
  if (!TryEncodeDateTime(f, t)) return std::nullopt;
  return t;
}

std::string FormatFtpTimeVal(TDateTime utc) {
  // Whole seconds: round through Unix seconds so 12:00:00.999 does not fall back.
  double unix = std::round(DateTimeToUnix(utc));
  TDateTimeFields f = DecodeDateTime(UnixToDateTime(unix));
  char s[32];
  std::snprintf(s, sizeof s, "%04d%02d%02d%02d%02d%02d", f.Year, f.Month, f.Day, f.Hour, f.Minute,
                f.Second);
  return s;
}

int64_t ParseAnnouncedSize(std::string_view text) {
  size_t close = text.rfind(" bytes)");
  if (close == std::string_view::npos) return -1;
  // Searching back from the last " bytes)" pairs it with the nearest parenthesis before it: "(1234
  // bytes)" gives 1234.
  size_t open = text.rfind('(', close);
  if (open == std::string_view::npos) return -1;
  auto v = ParseFtpSize(text.substr(open + 1, close - open - 1));
  return v ? *v : -1;
}

std::optional<int64_t> ParseFtpSize(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    // Checks that v * 10 + digit stays within INT64_MAX before computing it; the 19-character
    // limit rejects longer texts early.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace Platform
