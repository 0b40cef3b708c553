// The service's embedded web pages opened in the user's browser: the one-time
// web login that follows every page address, and the publication and sharing
// pages of an item of a drive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Dravel {

// A new web session number: at least 0 and below 0x70000000.
uint32_t NewWebSession();

// "&login=" + user (URL form) + "&session=" + the session as eight upper-case hex digits
// + "&auth=" + MD5 (lower-case hex) of user + session text + password.
std::string WebLoginSuffix(const std::string& User, const std::string& Password, uint32_t Session);

// The URL form of a text: ASCII letters and digits stay, a space becomes "+",
// every other byte "%" and two upper-case hex digits.
std::string UrlForm(const std::string& Text);

enum TItemPage { ipPublication = 0, ipSharing = 1 };

// The page of an item: <web base>/embed.php?page=filelink (publication) or
// page=sharingfolder (sharing), "&filepath=" + the Base64 of the URL form of
// "/" + user + "/" + node path ("\" turned into "/"), then the web login.
std::string ItemPageUrl(const std::string& WebBase, TItemPage Kind, const std::string& User,
                        const std::string& Password, const std::string& NodePath, uint32_t Session);

// ---- the update check, the version report and the other pages ----

// The word the version page expects: seven capital letters.
inline constexpr const char* kVersionAccessCode = "DRVCHEK";

// <web base>/version.php?seccode=<access code>.
std::string VersionCheckUrl(const std::string& WebBase);

// Whether Url is an https address on the host of WebBase (any port; no user
// part, which could hide another host): the only kind of address an answer of
// the service may make the program open.
bool IsServiceAddress(const std::string& Url, const std::string& WebBase);

// What the version page answered: line 0 the latest version, line 1 the
// download page. An update is offered when there are at least two lines and
// line 0 is not lower than Own, compared as texts byte by byte (so "1.10" is
// lower than "1.9"), and only when line 1 is an https page of the service.
struct TUpdateOffer {
  bool Offered = false;
  std::string Version, Address;
  bool AddressRefused = false;  // newer, but line 1 is no page of the service
};
TUpdateOffer ReadVersionAnswer(const std::string& Answer, const std::string& Own, const std::string& WebBase);

// <web base>/dravelreport.php?version=<Own>&user0=...&user1=...: the names
// sorted and made unique without regard to case, each in its URL form.
std::string VersionReportUrl(const std::string& WebBase, const std::string& Own, std::vector<std::string> Users);

// <web base>/MigrateBackupRequest.php?station=<station> + web login.
std::string MigrationRequestUrl(const std::string& WebBase, const std::string& Station, const std::string& User,
                                const std::string& Password, uint32_t Session);

// <web base>/embed.php?page=album + web login.
std::string PhotoAlbumUrl(const std::string& WebBase, const std::string& User, const std::string& Password,
                          uint32_t Session);

}  // namespace Dravel
