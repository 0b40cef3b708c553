// The language files of the tray program and its tools. Each program builds
// in its French texts; a language file (<language folder>/<name>.dat, INI in
// UTF-8) replaces any of them. Its sections and the object names it addresses
// are listed in doc/language-files.md.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Settings/IniFile.h"

namespace Dravel {

struct TLanguage {
  std::string Name;         // base name of the file: what the settings store
  std::string DisplayName;  // shown in the language list, in the language itself
  bool Default = false;
  bool BuiltIn = false;  // French, the program's own texts: no file
};

// The built-in language as the list shows it and the settings store it.
inline constexpr const char* kBuiltInLanguageName = "French";
inline constexpr const char* kBuiltInLanguageDisplayName = "Français";

// The texts of one program: its built-in ones (RegisterTexts, RegisterList),
// and those of the language applied. The tray program's TLocalizer
// (Dravel/UnitLocalize.h) builds in its French texts.
class TLanguageTexts {
 public:
  // The current text of a key; the key itself when unknown.
  std::string Text(const std::string& Key) const;
  // A translatable list (CacheStrategies, DriveWriteErrors, or one a form registered).
  const std::vector<std::string>& List(const std::string& Name) const;
  void RegisterList(const std::string& Name, std::vector<std::string> Items);
  void UnregisterList(const std::string& Name);
  // Built-in texts and the section of the language files that translates them
  // (the tray program's: [Strings]; dravel-cli's: [dravel-cli]); a key
  // belongs to one section only.
  void RegisterTexts(const std::string& Section, const std::vector<std::pair<const char*, const char*>>& Texts);

  // Reads every *.dat of Folder (in directory order), then lists French (the
  // built-in texts) last unless a file of that name exists, and picks the
  // default: the first file whose display name begins the system language's
  // name, else the file marked Default=1, else French.
  void EnumerateLanguages(const std::string& Folder, const std::string& SystemLanguageName);
  const std::vector<TLanguage>& Languages() const { return languages_; }
  int DefaultIndex() const { return defaultIndex_; }
  // The index of Name in the list, else the default index.
  int IndexOf(const std::string& Name) const;

  // Applies the texts and lists of language Index over the built-in ones, and
  // the size units of its texts (Common::SetSizeUnits); false when there is
  // none. The file stays loaded for the forms (LanguageFile(); empty for
  // French).
  bool Apply(int Index);
  const TIniFile& LanguageFile() const { return file_; }
  int Applied() const { return applied_; }

  const std::string& Folder() const { return folder_; }

 private:
  std::map<std::string, std::string> texts_;
  std::map<std::string, std::string> builtIn_;  // the French texts, to go back to
  std::map<std::string, std::vector<std::string>> builtInLists_;
  std::map<std::string, std::string> sections_;  // key -> section, "Strings" when absent
  std::map<std::string, std::vector<std::string>> lists_;
  std::vector<TLanguage> languages_;
  int defaultIndex_ = -1;
  int applied_ = -1;
  std::string folder_;
  TIniFile file_;
};

// "|" stands for a line break in language files.
std::string ExpandBars(const std::string& Value);

// The name of the user's language in English ("French", "English (United
// States)"...), from LC_ALL, LC_MESSAGES or LANG.
std::string SystemLanguageName();

}  // namespace Dravel
