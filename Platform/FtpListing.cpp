/*
 * Turns the body of a directory listing into TFtpListEntry records. ParseListing cuts the body
 * into lines, strips a trailing carriage return, and hands each line either to the MLSD fact
 * parser or to ParseListLine, which picks the DOS-style parser for a line starting with a digit
 * and the Unix ls parser otherwise. Lines no parser accepts, and the "." and ".." entries, are
 * dropped without error. Where a format gives no creation or access time, the modification time
 * fills them.
 */
#include "Platform/FtpListing.h"

#include <cctype>
#include <cstring>

#include "Platform/FtpProtocol.h"

namespace Platform {
namespace {

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = char(std::tolower((unsigned char)c));
  return r;
}

bool IsDotName(std::string_view n) { return n == "." || n == ".."; }

// Splits off whitespace-separated fields; `rest` is what follows the last one
// taken, with its leading blanks removed.
bool NextField(std::string_view& rest, std::string_view& field) {
  // Only spaces separate fields, so a tab stays inside a field; false when only blanks are left.
  size_t b = rest.find_first_not_of(' ');
  if (b == std::string_view::npos) return false;
  rest.remove_prefix(b);
  size_t e = rest.find(' ');
  field = rest.substr(0, e);
  rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
  return true;
}

int MonthOf(std::string_view m) {
  static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                "jul", "aug", "sep", "oct", "nov", "dec"};
  // Case-insensitive English three-letter names; 0 for anything else.
  if (m.size() != 3) return 0;
  std::string l = Lower(m);
  for (int i = 0; i < 12; ++i)
    if (l == names[i]) return i + 1;
  return 0;
}

bool ToInt(std::string_view s, int& out) {
  // At most nine digits so the value cannot overflow an int; signs and blanks are rejected.
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// "-rw-r--r--   1 owner group   1234 Jan 31 12:34 name" (also "Jan 31  2020").
std::optional<TFtpListEntry> ParseUnix(std::string_view line, TDateTime nowUtc) {
  std::string_view rest = line, perms, f;
  // The first field must be a permission string of ten or more characters whose type letter is one
  // of -dlbcps.
  if (!NextField(rest, perms) || perms.size() < 10) return std::nullopt;
  char kind = perms[0];
  if (!std::strchr("-dlbcps", kind)) return std::nullopt;
  // Collect fields until a month name is found; the one before it is the size.
  std::vector<std::string_view> fields;
  int month = 0;
  while (NextField(rest, f)) {
    // A month name counts only from the third field on, so an owner or group spelled like a month
    // stays a field; in the example the fields are 1, owner, group and 1234, and a seventh field
    // rejects the line.
    if (fields.size() >= 2 && (month = MonthOf(f)) != 0) break;
    fields.push_back(f);
    if (fields.size() > 6) return std::nullopt;
  }
  if (!month || fields.empty()) return std::nullopt;
  auto size = ParseFtpSize(fields.back());
  if (!size) return std::nullopt;
  std::string_view dayText, yearOrTime;
  int day;
  if (!NextField(rest, dayText) || !ToInt(dayText, day) || !NextField(rest, yearOrTime))
    return std::nullopt;
  // Exactly one blank separates the time (or year) from the name, as "ls"
  // writes it; further blanks are the name's own.
  if (rest.size() < 2 || rest[0] != ' ') return std::nullopt;
  std::string_view name = rest.substr(1);

  TDateTimeFields t;
  t.Month = month;
  t.Day = day;
  size_t colon = yearOrTime.find(':');
  if (colon != std::string_view::npos) {
    if (!ToInt(yearOrTime.substr(0, colon), t.Hour) || !ToInt(yearOrTime.substr(colon + 1), t.Minute))
      return std::nullopt;
    TDateTimeFields now = DecodeDateTime(nowUtc);
    t.Year = now.Year;
    TDateTime candidate;
    // A time instead of a year means the current year unless that date cannot be encoded or falls
    // after nowUtc + 1.0, then the year before: on Jan 5 a listed Dec 31 becomes last year's.
    if (!TryEncodeDateTime(t, candidate) || candidate > nowUtc + 1.0) {
      t.Year = now.Year - 1;
    }
  } else if (!ToInt(yearOrTime, t.Year)) {
    return std::nullopt;
  }
  TFtpListEntry e;
  if (!TryEncodeDateTime(t, e.Modified)) return std::nullopt;
  // Only 'd' makes a directory, so symlinks are never directories here; a link's name is cut
  // before " -> " and its target.
  if (kind == 'l') {
    size_t arrow = name.find(" -> ");
    if (arrow != std::string_view::npos) name = name.substr(0, arrow);
  }
  if (IsDotName(name)) return std::nullopt;
  e.Name = std::string(name);
  e.IsDirectory = kind == 'd';
  e.Size = *size;
  e.Created = e.Accessed = e.Modified;
  return e;
}

// "01-31-20  12:34PM       <DIR>          name" or "01-31-2020  12:34  1234 name".
std::optional<TFtpListEntry> ParseWindows(std::string_view line) {
  std::string_view rest = line, date, time, sizeOrDir;
  if (!NextField(rest, date) || !NextField(rest, time) || !NextField(rest, sizeOrDir))
    return std::nullopt;
  if (date.size() != 8 && date.size() != 10) return std::nullopt;
  TDateTimeFields t;
  if (date[2] != '-' || date[5] != '-') return std::nullopt;
  if (!ToInt(date.substr(0, 2), t.Month) || !ToInt(date.substr(3, 2), t.Day) ||
      !ToInt(date.substr(6), t.Year))
    return std::nullopt;
  // Two-digit years below 70 are 2000s: "01-31-20" is 2020, "12-31-99" is 1999.
  if (date.size() == 8) t.Year += t.Year < 70 ? 2000 : 1900;
  size_t colon = time.find(':');
  if (colon == std::string_view::npos || !ToInt(time.substr(0, colon), t.Hour)) return std::nullopt;
  std::string_view minutes = time.substr(colon + 1);
  bool pm = false, am = false;
  // Four characters after the colon mean an AM/PM suffix; with one the hour must be 1 to 12, and
  // "12:34PM" stays 12 while "12:05AM" becomes 0.
  if (minutes.size() == 4) {
    std::string suffix = Lower(minutes.substr(2));
    pm = suffix == "pm";
    am = suffix == "am";
    if (!pm && !am) return std::nullopt;
    minutes = minutes.substr(0, 2);
  }
  if (!ToInt(minutes, t.Minute)) return std::nullopt;
  if (pm || am) {
    if (t.Hour < 1 || t.Hour > 12) return std::nullopt;
    t.Hour = t.Hour % 12 + (pm ? 12 : 0);
  }
  // The name column: one blank after a size; after "<DIR>" the blanks that
  // pad the size column (ten), further blanks are the name's own.
  if (rest.size() < 2 || rest[0] != ' ') return std::nullopt;
  std::string_view name = rest.substr(1);
  if (sizeOrDir == "<DIR>") {
    // The name starts at the first non-blank, or at blank ten when more padding follows: with
    // twelve blanks after <DIR> the name keeps two leading blanks.
    size_t pad = rest.find_first_not_of(' ');
    if (pad == std::string_view::npos) return std::nullopt;
    name = rest.substr(std::min<size_t>(pad, 10));
  }
  TFtpListEntry e;
  if (!TryEncodeDateTime(t, e.Modified)) return std::nullopt;
  if (sizeOrDir == "<DIR>") {
    e.IsDirectory = true;
  } else {
    auto size = ParseFtpSize(sizeOrDir);
    if (!size) return std::nullopt;
    e.Size = *size;
  }
  if (IsDotName(name)) return std::nullopt;
  e.Name = std::string(name);
  e.Created = e.Accessed = e.Modified;
  return e;
}

}  // namespace

std::optional<TFtpListEntry> ParseMlsdLine(std::string_view line) {
  // Facts end at the first space and the name is all that follows it, blanks included; an empty
  // name rejects the line.
  size_t space = line.find(' ');
  if (space == std::string_view::npos || space + 1 >= line.size()) return std::nullopt;
  std::string_view facts = line.substr(0, space);
  std::string_view name = line.substr(space + 1);
  TFtpListEntry e;
  bool haveType = false, haveCreate = false;
  while (!facts.empty()) {
    size_t semi = facts.find(';');
    std::string_view fact = facts.substr(0, semi);
    facts.remove_prefix(semi == std::string_view::npos ? facts.size() : semi + 1);
    size_t eq = fact.find('=');
    // Facts without '=' are skipped; keys are case-insensitive and a repeated key overwrites the
    // earlier value.
    if (eq == std::string_view::npos) continue;
    std::string key = Lower(fact.substr(0, eq));
    std::string_view value = fact.substr(eq + 1);
    if (key == "type") {
      std::string v = Lower(value);
      // The listed directory itself and its parent are not entries.
      if (v == "cdir" || v == "pdir") return std::nullopt;
      e.IsDirectory = v == "dir";
      haveType = true;
    } else if (key == "size" || key == "sizd") {
      // sizd is recognised but only size is stored; an unparsable size leaves the default.
      if (auto s = ParseFtpSize(value); s && key == "size") e.Size = *s;
    } else if (key == "modify") {
      if (auto t = ParseFtpTimeVal(value)) e.Modified = *t;
    } else if (key == "create") {
      if (auto t = ParseFtpTimeVal(value)) {
        e.Created = *t;
        haveCreate = true;
      }
    }
  }
  // A line without a type fact is rejected.
  if (!haveType || IsDotName(name)) return std::nullopt;
  e.Name = std::string(name);
  if (!haveCreate) e.Created = e.Modified;
  e.Accessed = e.Modified;
  return e;
}

std::optional<TFtpListEntry> ParseListLine(std::string_view line, TDateTime nowUtc) {
  // Lines starting with "total " are the block count ls prints, not entries.
  if (line.empty() || line.rfind("total ", 0) == 0) return std::nullopt;
  if (line[0] >= '0' && line[0] <= '9') return ParseWindows(line);
  return ParseUnix(line, nowUtc);
}

std::vector<TFtpListEntry> ParseListing(std::string_view body, bool mlsd, TDateTime nowUtc) {
  std::vector<TFtpListEntry> out;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    // A last line without a newline is still parsed.
    body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto e = mlsd ? ParseMlsdLine(line) : ParseListLine(line, nowUtc);
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace Platform
