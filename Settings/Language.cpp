/*
 * Keeps one program's texts. Built-in French texts and lists are registered once.
 * EnumerateLanguages scans the language folder and picks a default index. Apply rebuilds texts_
 * and lists_ from the built-in copies, then lays the chosen .dat file over them and passes the
 * translated size units to Common::SetSizeUnits. Apply only visits keys already registered, so
 * texts registered after it stay French until the next Apply. SystemLanguageName turns the locale
 * variables into the English name that EnumerateLanguages matches against display names.
 */
#include "Settings/Language.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>

#include "Common/Format.h"

namespace Dravel {

std::string ExpandBars(const std::string& Value) {
  std::string out;
  // Each bar becomes CR LF, so "a|b" gives "a\r\nb".
  for (char c : Value) out += c == '|' ? std::string("\r\n") : std::string(1, c);
  return out;
}

std::string TLanguageTexts::Text(const std::string& Key) const {
  auto it = texts_.find(Key);
  return it == texts_.end() ? Key : it->second;
}

const std::vector<std::string>& TLanguageTexts::List(const std::string& Name) const {
  // A function-local static, so an unknown name still returns a reference that outlives the call.
  static const std::vector<std::string> none;
  auto it = lists_.find(Name);
  return it == lists_.end() ? none : it->second;
}

void TLanguageTexts::RegisterList(const std::string& Name, std::vector<std::string> Items) {
  // The copy in builtInLists_ is what Apply starts from again, so a list registered after a
  // language was applied shows French until the next Apply.
  builtInLists_[Name] = Items;
  lists_[Name] = std::move(Items);
}

void TLanguageTexts::UnregisterList(const std::string& Name) {
  lists_.erase(Name);
  builtInLists_.erase(Name);
}

void TLanguageTexts::RegisterTexts(const std::string& Section,
                               const std::vector<std::pair<const char*, const char*>>& Texts) {
  for (const auto& [key, text] : Texts) {
    // A key registered twice keeps its last text and its last section.
    texts_[key] = text;
    builtIn_[key] = text;
    sections_[key] = Section;
  }
}

void TLanguageTexts::EnumerateLanguages(const std::string& Folder, const std::string& SystemLanguageName) {
  folder_ = Folder;
  if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
  languages_.clear();
  defaultIndex_ = -1;
  int fallback = -1;
  DIR* dir = ::opendir(folder_.c_str());
  while (dir) {
    dirent* e = ::readdir(dir);
    if (!e) break;
    std::string name = e->d_name;
    // Only names longer than ".dat" that end in it count, so a file named just ".dat" is skipped;
    // files that fail to load are skipped too.
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".dat") != 0) continue;
    TIniFile ini;
    if (!ini.Load(folder_ + name)) continue;
    TLanguage l;
    l.Name = name.substr(0, name.size() - 4);
    l.Default = ini.ReadBool("Language", "Default", false);
    l.DisplayName = ini.ReadString("Language", "DisplayName", l.Name);
    int index = int(languages_.size());
    // fallback is the first file marked Default; later Default files are ignored.
    if (l.Default && fallback < 0) fallback = index;
    // Prefix match: a system name "English (United States)" picks the first file displayed as
    // "English"; an empty display name never matches.
    if (defaultIndex_ < 0 && !l.DisplayName.empty() && SystemLanguageName.rfind(l.DisplayName, 0) == 0)
      defaultIndex_ = index;
    languages_.push_back(l);
  }
  if (dir) ::closedir(dir);
  // French is always offered, under its own name, so that it can be chosen back.
  bool french = false;
  for (const TLanguage& l : languages_) french = french || l.Name == kBuiltInLanguageName;
  if (!french) {
    TLanguage l;
    l.Name = kBuiltInLanguageName;
    l.DisplayName = kBuiltInLanguageDisplayName;
    l.BuiltIn = true;
    // With no file marked Default, French becomes the fallback.
    if (fallback < 0) fallback = int(languages_.size());
    languages_.push_back(l);
  }
  if (defaultIndex_ < 0) defaultIndex_ = fallback;
}

int TLanguageTexts::IndexOf(const std::string& Name) const {
  for (size_t i = 0; i < languages_.size(); ++i)
    if (languages_[i].Name == Name) return int(i);
  // An unknown name, such as one stored before its file was removed, gives the default index.
  return defaultIndex_;
}

bool TLanguageTexts::Apply(int Index) {
  if (Index < 0 || size_t(Index) >= languages_.size()) return false;
  // Every language starts from the built-in texts: what a file does not name
  // is French, whatever language was shown before.
  texts_ = builtIn_;
  lists_ = builtInLists_;
  file_.Clear();
  // For French, file_ stays empty, so every lookup below keeps the built-in value.
  if (!languages_[size_t(Index)].BuiltIn) file_.Load(folder_ + languages_[size_t(Index)].Name + ".dat");
  for (auto& [name, items] : lists_)
    for (size_t n = 0; n < items.size(); ++n) items[n] = file_.ReadString(name, "Item" + std::to_string(n), items[n]);
  for (auto& [key, text] : texts_) {
    auto section = sections_.find(key);
    const std::string& name = section == sections_.end() ? std::string("Strings") : section->second;
    // Only keys the file holds are replaced, and only those replaced texts get their bars
    // expanded.
    if (file_.HasKey(name, key)) text = ExpandBars(file_.ReadString(name, key, text));
  }
  Common::TSizeUnits units;
  units.Giga = Text("GigaBytes");
  units.Mega = Text("MegaBytes");
  units.Kilo = Text("KiloBytes");
  units.Bytes = Text("Bytes");
  // An empty DecimalSeparator text falls back to '.'; otherwise its first byte is used.
  units.Decimal = Text("DecimalSeparator").empty() ? '.' : Text("DecimalSeparator")[0];
  Common::SetSizeUnits(units);
  applied_ = Index;
  return true;
}

std::string SystemLanguageName() {
  const char* value = nullptr;
  for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* x = std::getenv(v);
    if (x && *x) {
      value = x;
      break;
    }
  }
  std::string code = value ? value : "";
  // "fr_BE.UTF-8" splits into language "fr" and country "BE", giving "French (Belgium)";
  // "en.UTF-8" has no country part and gives "English".
  std::string language = code.substr(0, code.find_first_of("_.@"));
  std::string country = code.size() > language.size() && code[language.size()] == '_'
                            ? code.substr(language.size() + 1, 2)
                            : "";
  static const std::pair<const char*, const char*> languages[] = {
      {"fr", "French"}, {"en", "English"}, {"de", "German"}, {"es", "Spanish"},
      {"it", "Italian"}, {"nl", "Dutch"}, {"pt", "Portuguese"}};
  static const std::pair<const char*, const char*> countries[] = {
      {"FR", "France"}, {"BE", "Belgium"}, {"CH", "Switzerland"}, {"CA", "Canada"},
      {"US", "United States"}, {"GB", "United Kingdom"}, {"DE", "Germany"}};
  std::string name;
  for (const auto& [c, n] : languages)
    if (language == c) name = n;
  // An unset locale, "C", or any language outside the table gives an empty name, and an empty name
  // matches no language file.
  if (name.empty()) return "";
  for (const auto& [c, n] : countries)
    if (country == c) return name + " (" + n + ")";
  return name;
}

}  // namespace Dravel
