// Text encodings. "ANSI" text is UTF-8 here; interfaces and stored formats that
// say UTF-16 keep UTF-16 (std::u16string, char16_t).
#pragma once

#include <string>
#include <string_view>

namespace Platform {

// Invalid sequences become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s);
std::u16string Utf8ToUtf16(std::string_view s);

// Null pointers read as empty strings.
std::u16string WideFromPointer(const char16_t* p);
std::string AnsiFromPointer(const char* p);

// The system's message for an errno value; "Unspecified error" for 0.
std::string SystemErrorMessage(int error);

}  // namespace Platform
