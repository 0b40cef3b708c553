/*
 * Formats what the backup host shows: dates, and the progress line built from the count of files,
 * the done and total sizes, the speed and the current job. Lengths are measured in code points by
 * counting UTF-8 lead bytes. KeepTail shortens a text from the left behind "...", first the
 * current job into the room left, then the whole line if it is still too wide.
 */
#include "tools/cli/Progress.h"

#include <vector>

#include "Common/Format.h"
#include "Platform/Time.h"

namespace dvcli {

using Common::Format;

// The year is padded to 4 digits, and each other field to 2.
std::string DateText(double date) {
  Platform::TDateTimeFields f = Platform::DecodeDateTime(date);
  return Format("%.4d-%.2d-%.2d %.2d:%.2d:%.2d", {f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second});
}

namespace {

// Counts code points, not bytes, so UTF-8 names shorten right.
size_t Columns(const std::string& s) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx).
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string KeepTail(const std::string& s, size_t columns) {
  std::vector<size_t> starts;  // where each code point begins
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  // A text that fits is returned unchanged. Otherwise it keeps the last columns-3 code points
  // after "...", so 10 code points cut to 6 columns give "..." and the last 3.
  if (starts.size() <= columns) return s;
  if (columns <= 3) return std::string(columns, '.');
  return "..." + s.substr(starts[starts.size() - (columns - 3)]);
}

}  // namespace

std::string ProgressLine(const TProgress& p, size_t width) {
  // Done is clamped to the range 0 to Volume, so Done 12 against a Volume of 10 shows 10, and -5
  // shows 0.
  int64_t done = p.Done < 0 ? 0 : (p.Done > p.Volume ? p.Volume : p.Done);
  std::string line = Format("%d fichier(s) | %s / %s", {p.Jobs, SizeText(done), SizeText(p.Volume)});
  if (p.Speed > 0) line += " | " + SizeText(p.Speed) + "/s";
  if (!p.Current.empty()) {
    line += " | ";
    // The job is added only while the fixed part is narrower than the width, and then only into
    // the columns that are left.
    if (width == 0)
      line += p.Current;
    else if (Columns(line) < width)
      line += KeepTail(p.Current, width - Columns(line));
  }
  // When the fixed part alone is wider than the width, the whole line is also cut from the left.
  if (width > 0 && Columns(line) > width) line = KeepTail(line, width);
  return line;
}

}  // namespace dvcli
