/*
 * Builds the service's page addresses and reads its version answer. Pages that need the user end
 * with WebLoginSuffix, which pairs a random session number with an MD5 of user, session and
 * password, so the password itself never appears in the address. IsServiceAddress, built on
 * HostOf, accepts only https addresses on the web base's host. ReadVersionAnswer offers an update
 * only for such an address.
 */
#include "Dravel/UnitWeb.h"

#include <algorithm>
#include <cctype>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "Platform/FtpProxy.h"

namespace Dravel {

uint32_t NewWebSession() {
  uint32_t value = 0;
  // The session only has to differ from one page to the next; the crypto
  // generator needs no seeding from the clock.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) value = 0;
  // A failed generator leaves 0. The modulo keeps the number below 0x70000000; for example,
  // 0x80000001 becomes 0x10000001.
  return value % 0x70000000u;
}

std::string WebLoginSuffix(const std::string& User, const std::string& Password, uint32_t Session) {
  static const char hex[] = "0123456789ABCDEF";
  std::string session(8, '0');
  // Digits are filled from the right, four bits at a time, and zeros pad the rest: 0x1A2B gives
  // "00001A2B".
  for (int i = 7; i >= 0; --i, Session >>= 4) session[size_t(i)] = hex[Session & 15];
  const std::string data = User + session + Password;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  static const char lower[] = "0123456789abcdef";
  std::string auth;
  for (unsigned int i = 0; i < length; ++i) {
    auth += lower[digest[i] >> 4];
    auth += lower[digest[i] & 15];
  }
  // The name is sent in its URL form so that no name can add to the query.
  return "&login=" + UrlForm(User) + "&session=" + session + "&auth=" + auth;
}

std::string UrlForm(const std::string& Text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : Text) {
    // Bytes are taken unsigned, so each UTF-8 byte is escaped on its own: "é" (C3 A9) becomes
    // "%C3%A9". Punctuation is escaped too, so "a.b" becomes "a%2Eb".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string ItemPageUrl(const std::string& WebBase, TItemPage Kind, const std::string& User,
                        const std::string& Password, const std::string& NodePath, uint32_t Session) {
  std::string path = "/" + User + "/" + NodePath;
  for (char& c : path)
    if (c == '\\') c = '/';
  // The Base64 text itself holds "+", "/" and "=", which a query value must
  // carry escaped so that the server reads back the same text.
  const std::string encoded = UrlForm(Platform::Base64Encode(UrlForm(path)));
  return WebBase + (Kind == ipPublication ? "/embed.php?page=filelink" : "/embed.php?page=sharingfolder") +
         "&filepath=" + encoded + WebLoginSuffix(User, Password, Session);
}

namespace {

std::string Lower(std::string Text) {
  for (char& c : Text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return Text;
}

// The host of an address "scheme://host[:port][/...]", lower-case; empty
// when the address has a user part or no host.
std::string HostOf(const std::string& Url, std::string* Scheme = nullptr) {
  const size_t colon = Url.find("://");
  if (colon == std::string::npos) return {};
  if (Scheme) *Scheme = Lower(Url.substr(0, colon));
  const size_t start = colon + 3;
  const size_t end = Url.find_first_of("/?#", start);
  std::string authority = Url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.find('@') != std::string::npos || authority.find('\\') != std::string::npos) return {};
  // A bracketed IPv6 host keeps its brackets and ends at ']', so "[::1]:8443" gives "[::1]". With
  // no ']', the host is empty.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    return close == std::string::npos ? std::string() : Lower(authority.substr(0, close + 1));
  }
  return Lower(authority.substr(0, authority.find(':')));
}

}  // namespace

std::string VersionCheckUrl(const std::string& WebBase) {
  return WebBase + "/version.php?seccode=" + kVersionAccessCode;
}

bool IsServiceAddress(const std::string& Url, const std::string& WebBase) {
  for (unsigned char c : Url)
    if (c <= ' ' || c == 0x7F) return false;  // one plain address, nothing around it
  std::string scheme;
  const std::string host = HostOf(Url, &scheme);
  // Both hosts pass through HostOf, so the port and letter case don't matter. If the web base has
  // no host, every address fails the empty check.
  return scheme == "https" && !host.empty() && host == HostOf(WebBase);
}

TUpdateOffer ReadVersionAnswer(const std::string& Answer, const std::string& Own, const std::string& WebBase) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Using <= lets an empty answer still give one empty line, which the trailing-line removal then
  // drops, leaving no offer.
  while (start <= Answer.size()) {
    size_t end = Answer.find('\n', start);
    std::string line = Answer.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the final line break
  TUpdateOffer offer;
  // Versions are compared as plain text, so an answer equal to Own still goes on to be offered.
  // Fewer than two lines, or an empty version, leaves both flags false.
  if (lines.size() < 2 || lines[0].empty() || lines[0] < Own) return offer;
  offer.Version = lines[0];
  offer.Address = lines[1];
  offer.Offered = IsServiceAddress(lines[1], WebBase);
  // AddressRefused can be true only here: the version is at or above Own, but its address failed
  // IsServiceAddress.
  offer.AddressRefused = !offer.Offered;
  return offer;
}

std::string VersionReportUrl(const std::string& WebBase, const std::string& Own, std::vector<std::string> Users) {
  // After empty names are dropped, the stable sort keeps the first of any names that differ only
  // by case, and unique keeps that one. For example, {"Bob", "", "alice", "BOB"} gives alice, Bob.
  Users.erase(std::remove(Users.begin(), Users.end(), std::string()), Users.end());
  std::stable_sort(Users.begin(), Users.end(),
                   [](const std::string& a, const std::string& b) { return Lower(a) < Lower(b); });
  Users.erase(std::unique(Users.begin(), Users.end(),
                          [](const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }),
              Users.end());
  std::string url = WebBase + "/dravelreport.php?version=" + UrlForm(Own);
  // The user indexes follow the sorted order, starting at user0.
  for (size_t i = 0; i < Users.size(); ++i) url += "&user" + std::to_string(i) + "=" + UrlForm(Users[i]);
  return url;
}

std::string MigrationRequestUrl(const std::string& WebBase, const std::string& Station, const std::string& User,
                                const std::string& Password, uint32_t Session) {
  return WebBase + "/MigrateBackupRequest.php?station=" + UrlForm(Station) + WebLoginSuffix(User, Password, Session);
}

std::string PhotoAlbumUrl(const std::string& WebBase, const std::string& User, const std::string& Password,
                          uint32_t Session) {
  return WebBase + "/embed.php?page=album" + WebLoginSuffix(User, Password, Session);
}

}  // namespace Dravel
