/*
 * Converts text between UTF-16 and UTF-8, and turns null C strings and errno values into strings.
 * Each conversion walks its input once and writes U+FFFD in place of unpaired surrogates and of
 * malformed, overlong or out-of-range byte sequences.
 */
#include "Platform/Text.h"

#include <cstring>

namespace Platform {

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    // A high surrogate followed by a low one forms one code point, and the low unit is consumed:
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A lone surrogate of either kind becomes U+FFFD, which the three-byte branch below encodes.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = s[i];
    uint32_t c;
    size_t len;
    if (b < 0x80) { c = b; len = 1; }
    else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; len = 2; }
    else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; len = 3; }
    else if ((b & 0xF8) == 0xF0) { c = b & 0x07; len = 4; }
    else { out += char16_t(0xFFFD); ++i; continue; }
    // A lead byte whose sequence would run past the end yields one U+FFFD and ends the conversion.
    if (i + len > s.size()) { out += char16_t(0xFFFD); break; }
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cb = s[i + k];
      if ((cb & 0xC0) != 0x80) { ok = false; break; }
      c = (c << 6) | (cb & 0x3F);
    }
    // The smallest code point each length may carry, indexed by len; a smaller value is an
    // overlong form, such as C0 80 for NUL.
    static const uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || c < minimum[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += char16_t(0xFFFD);
      // A sequence broken by a byte that is not a continuation byte skips only its lead byte, so
      // the breaking byte is read again as a new start. A complete but invalid sequence is skipped
      // whole.
      i += ok ? len : 1;
      continue;
    }
    // Code points above U+FFFF are split back into a surrogate pair.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
    i += len;
  }
  return out;
}

std::u16string WideFromPointer(const char16_t* p) { return p ? std::u16string(p) : std::u16string(); }
std::string AnsiFromPointer(const char* p) { return p ? std::string(p) : std::string(); }

std::string SystemErrorMessage(int error) {
  if (error == 0) return "Unspecified error";
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(error, buf, sizeof buf);
  // An empty message from the system also falls back to the fixed text.
  return text && *text ? std::string(text) : std::string("Unspecified error");
}

}  // namespace Platform
