#include "Dravel/UnitWeb.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "Platform/FtpProxy.h"

namespace Dravel {

uint32_t NewWebSession() {
  uint32_t value = 0;
  // The session only has to differ from one page to the next; the crypto
  // generator needs no seeding from the clock.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) value = 0;
  return value % 0x70000000u;
}

std::string WebLoginSuffix(const std::string& User, const std::string& Password, uint32_t Session) {
  static const char hex[] = "0123456789ABCDEF";
  std::string session(8, '0');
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

}  // namespace Dravel
