/*
 * Parses the hint tag language in one left-to-right pass into an icon, a title and a body. A stack
 * of saved entries (tag, output string, enabled flag) lets TITLE send text into Title and ENABLED
 * or DISABLED switch text off, each closing tag restoring what its opener saved. BalloonTitle then
 * shortens a parsed title to 99 characters for display.
 */
#include "Dravel/UnitHintText.h"

#include <cctype>
#include <vector>

namespace Dravel {
namespace {

enum { tBR, tINFO, tWARNING, tERROR, tCAPTION, tTITLE, tENABLED, tDISABLED };
const char* const kTags[] = {"BR", "INFO", "WARNING", "ERROR", "CAPTION", "TITLE", "ENABLED", "DISABLED"};

// Control characters and space count as blanks; NUL does not.
bool Blank(unsigned char c) { return c >= 1 && c <= 32; }

// Reads a tag from At (just after "<" or "</"): blanks, the name, blanks, ">".
// At moves past what was read; false when no ">" closes it.
bool ReadTag(const std::string& Text, size_t& At, std::string& Name) {
  Name.clear();
  while (At < Text.size() && Blank(Text[At])) ++At;
  while (At < Text.size() && (unsigned char)Text[At] > 32 && Text[At] != '>') Name += Text[At++];
  while (At < Text.size() && Blank(Text[At])) ++At;
  // On failure At has still moved on, so the caller resumes after the unclosed part and drops it:
  // "a<b" yields the body "a".
  if (At >= Text.size() || Text[At] != '>') return false;
  ++At;
  return true;
}

int TagIndex(std::string Name) {
  // Uppercasing first makes "<br>" and "<Br >" match "BR".
  for (char& c : Name) c = char(std::toupper((unsigned char)c));
  for (int i = 0; i < int(sizeof kTags / sizeof *kTags); ++i)
    if (Name == kTags[i]) return i;
  return -1;
}

struct TSaved {
  int Tag;
  std::string* Output;
  bool Enabled;
};

}  // namespace

THint ParseHint(const std::string& Text, const THintControl& Control) {
  THint hint;
  // The bottom entry's tag -2 matches no TagIndex result, not even -1 for unknown names, so a
  // stray closing tag never pops it.
  std::vector<TSaved> stack = {{-2, &hint.Body, true}};
  std::string* output = &hint.Body;
  bool enabled = true;
  size_t at = 0;
  while (at < Text.size()) {
    if (Text[at] != '<') {
      // Plain text inside a region switched off is dropped byte by byte.
      if (enabled) *output += Text[at];
      ++at;
      continue;
    }
    std::string name;
    if (at + 1 < Text.size() && Text[at + 1] == '/') {
      at += 2;
      if (!ReadTag(Text, at, name)) continue;
      // Only the innermost open TITLE, ENABLED or DISABLED closes.
      if (TagIndex(name) == stack.back().Tag) {
        output = stack.back().Output;
        enabled = stack.back().Enabled;
        stack.pop_back();
      }
      continue;
    }
    // Skips the '<' of an opening tag.
    ++at;
    if (!ReadTag(Text, at, name)) continue;
    const int tag = TagIndex(name);
    switch (tag) {
      case tBR:
        if (enabled) *output += "\r\n";
        break;
      // When several icon tags appear, the last one wins.
      case tINFO: hint.Icon = hiInformation; break;
      case tWARNING: hint.Icon = hiWarning; break;
      case tERROR: hint.Icon = hiError; break;
      case tCAPTION:
        if (enabled && Control.Present) *output += Control.Caption;
        break;
      case tTITLE:
        // The current output is saved so that </TITLE> returns to it; text inside goes to Title
        // whatever region it sits in.
        stack.push_back({tag, output, enabled});
        output = &hint.Title;
        break;
      case tENABLED:
      case tDISABLED:
        stack.push_back({tag, output, enabled});
        // Without a control, both kinds of section are kept; with one, only the section matching
        // its state is kept.
        enabled = !Control.Present || (tag == tENABLED ? Control.Enabled : !Control.Enabled);
        break;
      default: break;  // not a tag of the language: dropped
    }
  }
  return hint;
}

std::string BalloonTitle(const std::string& Title) {
  // 99 characters, not bytes: a UTF-8 sequence is never cut.
  size_t at = 0;
  // Counts lead bytes only: UTF-8 continuation bytes (10xxxxxx) are skipped with their character,
  // so "é" counts once while taking two bytes.
  for (int n = 0; at < Title.size() && n < 99; ++n) {
    ++at;
    while (at < Title.size() && (static_cast<unsigned char>(Title[at]) & 0xC0) == 0x80) ++at;
  }
  return Title.substr(0, at);
}

}  // namespace Dravel
