/*
 * Expands the printf-like language of Format.h in one pass over the format, taking the arguments
 * in order. It also turns byte counts and seconds into display text, using process-wide size
 * units.
 */
#include "Common/Format.h"

#include <cstdio>
#include <vector>

namespace Common {

std::string Format(std::string_view fmt, std::initializer_list<TFormatArg> args) {
  std::vector<const TFormatArg*> list;
  for (const TFormatArg& a : args) list.push_back(&a);
  size_t next = 0;
  std::string out;
  out.reserve(fmt.size() + 32);
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A '%' as the last character is copied as is.
    if (c != '%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    // start keeps the '%' position so an unfinished or unknown spec can be copied verbatim.
    size_t start = i++;
    if (fmt[i] == '%') {
      out += '%';
      continue;
    }
    int precision = -1;
    if (fmt[i] == '.') {
      precision = 0;
      ++i;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') precision = precision * 10 + (fmt[i++] - '0');
    }
    // A spec cut off by the end of the format, such as a trailing "%.2", is copied unchanged.
    if (i >= fmt.size()) {
      out.append(fmt.substr(start));
      break;
    }
    char conv = fmt[i];
    if (conv != 's' && conv != 'd' && conv != 'u' && conv != 'x' && conv != 'X' && conv != 'f') {
      // An unknown conversion such as "%c" is copied with its '%' and consumes no argument.
      out.append(fmt.substr(start, i - start + 1));
      continue;
    }
    // A spec with no argument left prints nothing.
    if (next >= list.size()) continue;
    const TFormatArg& a = *list[next++];
    char buf[64];
    switch (conv) {
      case 's':
        out.append(a.kind() == TFormatArg::kText ? a.text() : std::string_view());
        break;
      case 'd':
        // Precision defaults to 1, giving at least one digit: "%.4d" of 42 gives "0042". A float
        // argument is truncated.
        std::snprintf(buf, sizeof buf, "%.*lld", precision < 0 ? 1 : precision, (long long)a.integer());
        out += buf;
        break;
      case 'u':
        std::snprintf(buf, sizeof buf, "%.*llu", precision < 0 ? 1 : precision,
                      (unsigned long long)(a.kind() == TFormatArg::kInt32 ? uint32_t(a.integer())
                                                                           : uint64_t(a.integer())));
        out += buf;
        break;
      case 'x':
      case 'X': {
        unsigned long long v = a.kind() == TFormatArg::kInt32 ? uint32_t(a.integer()) : uint64_t(a.integer());
        // Both 'x' and 'X' print upper case.
        std::snprintf(buf, sizeof buf, "%.*llX", precision < 0 ? 1 : precision, v);
        out += buf;
        break;
      }
      case 'f':
        std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 2 : precision, a.number());
        out += buf;
        break;
    }
  }
  return out;
}

namespace {
TSizeUnits& Units() {
  static TSizeUnits units;
  return units;
}
}  // namespace

void SetSizeUnits(const TSizeUnits& U) { Units() = U; }
const TSizeUnits& SizeUnits() { return Units(); }

std::string SizeText(int64_t Bytes) {
  const TSizeUnits& u = Units();
  double b = double(Bytes);
  std::string text;
  // Thresholds are strict: 1024 bytes stays in bytes, while 1536 gives "1.50" followed by the Kilo
  // unit.
  if (b > 1073741824.0) text = Format("%.2f", {b / 1073741824.0}) + " " + u.Giga;
  else if (b > 1048576.0) text = Format("%.2f", {b / 1048576.0}) + " " + u.Mega;
  else if (b > 1024.0) text = Format("%.2f", {b / 1024.0}) + " " + u.Kilo;
  else return Format("%.0f", {b}) + " " + u.Bytes;
  size_t dot = text.find('.');
  // The bytes branch returned early because "%.0f" has no point. Here the first '.' becomes the
  // user's decimal mark.
  if (dot != std::string::npos) text[dot] = u.Decimal;
  return text;
}

std::string DurationText(int64_t Seconds) {
  // The test is strict: exactly 86400 prints "24:00:00", and 3725 prints "01:02:05".
  if (Seconds > 86400) return ">24:00:00";
  if (Seconds < 0) Seconds = 0;
  return Format("%.2d:%.2d:%.2d", {Seconds / 3600, Seconds / 60 % 60, Seconds % 60});
}

}  // namespace Common
