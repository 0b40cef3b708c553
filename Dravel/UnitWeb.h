// The service's embedded web pages opened in the user's browser: the one-time
// web login that follows every page address, and the publication and sharing
// pages of an item of a drive.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace Dravel
