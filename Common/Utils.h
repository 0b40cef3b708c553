// Text, date and number routines used by the connection code of the transfer
// library, the drive library and the backup engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Time.h"

namespace Common {

using Platform::TDateTime;

// Splits a text into lines at CR LF, CR or LF; a final break opens no empty line.
std::vector<std::string> SplitLines(const std::string& Text);

// Removes the lines that name the FTP engine ("FTP", "Chilkat", "ActiveX"),
// drops "Ftp" and says "Compression" for "ModeZ" in the rest. Each line of the
// result ends with CR LF.
std::string CleanSessionLog(const std::string& Log);

// "YYYY-MM-DD-HH-NN-SS"
std::string FormatTimestamp(TDateTime Time);

// Reads numbers out of a server reply by a small pattern: "<" a 32-bit value,
// ">" a 64-bit value, any other character (the terminating zero included) must
// match the next text character. Values[i] points at an int32_t or an int64_t
// as the pattern says. True when every step matched and LastIndex + 1 values
// were read. A number too large for its value, or a pattern asking for more than
// LastIndex + 1 values, fails.
bool ScanPattern(const char* Text, const char* Pattern, void* const* Values, int LastIndex);

// The service's "site QUOTA" reply.
bool ParseQuotaReply(const std::string& Reply, int64_t& Used, int64_t& Quota);
// The " Current Time:" line of the same reply, in the server's clock (UTC).
bool ParseServerTime(const std::string& Reply, TDateTime& Time);
// The "- Rights : 'n'" line of a share folder: 1, 2, or 0 for anything else.
bool ParseRights(const std::string& Reply, int32_t& Rights);

// True for the extensions of files that are not worth compressing in transit.
bool IsCompressedFileName(const std::string& Name);

// Date predicates of the drive, interchangeable as one function type.
using TDatePredicate = bool (*)(TDateTime A, TDateTime B, TDateTime C);
bool DatesClose(TDateTime A, TDateTime B, TDateTime C);
bool DateNotLater(TDateTime A, TDateTime B, TDateTime C);
bool DateAcceptable(TDateTime A, TDateTime B, TDateTime C);
bool DateNotOlder(TDateTime A, TDateTime B, TDateTime C);

// The same instant seen through a clock shifted by whole hours (up to two).
bool SameTimeModuloHours(TDateTime A, TDateTime B);

// Time taken as UTC, converted to local time with the zone rules of its date,
// then back to UTC with the current offset, as a file time; zero on failure.
Platform::TFileTime UtcToFileTime(TDateTime Time);

// Clock seconds with 32 random bits ORed into the upper half.
int64_t RandomSeed64();

// The multiplier of the cache key generator and of the fast stream key table.
// Its remainder modulo 4 is 1, so the step State * M + 1 (mod 2^64) runs through
// all 2^64 states. Existing caches depend on it: it must never change.
inline constexpr uint64_t kKeyStateMultiplier = 6364136223846793005ULL;
static_assert(kKeyStateMultiplier % 4 == 1);
void NextKeyState(int64_t& State);
int64_t XorInt64(int64_t A, int64_t B);

// Hexadecimal codecs, digits "0123456789ABCDEF", low nibble first.
std::string HexEncode(const std::string& S);
std::string HexEncodeCounted(const std::string& S);
std::string HexDecode(const std::string& S);
bool HexDecodeCounted(const std::string& S, std::string& Decoded);

// Stores Value in two 32-bit halves, low half first, each atomically.
void StoreInt64(int64_t& Target, int64_t Value);

}  // namespace Common
