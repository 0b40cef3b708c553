// Applying a language file to the program's forms and its data module, by the
// object names that doc/language-files.md lists.
#pragma once

#include <QObject>
#include <QString>
#include <vector>

#include "Settings/IniFile.h"
#include "Dravel/UnitLocalize.h"

namespace Dravel {

// A form that refills what it built from lists once a language is applied.
class ILocalizedForm {
 public:
  virtual ~ILocalizedForm() = default;
  virtual void LanguageApplied(const TLocalizer& Localizer) = 0;
};

// "|" in caption and hint values stands for a line break.
QString CaptionText(const std::string& Value);

// Captions from [<Owner>.Captions], hints from [<Owner>.Hints]: the owner's
// title (key Title), then every named child: labels, buttons, check boxes,
// group boxes, menus and menu items (not separators) take their caption; every
// widget and action its hint; a tree or table its column captions
// ("<Name>.Columns[i]") and header sections ("<Name>.Sections[i]"). Edits and
// combo boxes keep their text. Then each label without a hint takes the hint
// of its buddy. A key that names no object is ignored; a missing key keeps the
// current text.
void ApplyLanguageToOwner(QObject* Owner, const TIniFile& File);

// The whole program: the localizer's texts and lists, then every owner in order.
void ApplyLanguage(TLocalizer& Localizer, int Index, const std::vector<QObject*>& Owners);

}  // namespace Dravel
