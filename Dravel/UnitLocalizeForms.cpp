#include "Dravel/UnitLocalizeForms.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolBar>
#include <QTreeWidget>
#include <QWidget>

namespace Dravel {

QString CaptionText(const std::string& Value) { return QString::fromStdString(Value).replace('|', '\n'); }

namespace {

bool Read(const TIniFile& File, const std::string& Section, const std::string& Key, QString& Out) {
  if (!File.HasKey(Section, Key)) return false;
  Out = CaptionText(File.ReadString(Section, Key, ""));
  return true;
}

}  // namespace

void ApplyLanguageToOwner(QObject* Owner, const TIniFile& File) {
  const std::string name = Owner->objectName().toStdString();
  const std::string captions = name + ".Captions", hints = name + ".Hints";
  QString text;
  if (auto* window = qobject_cast<QWidget*>(Owner))
    if (Read(File, captions, "Title", text)) window->setWindowTitle(text);

  for (QObject* child : Owner->findChildren<QObject*>()) {
    const std::string key = child->objectName().toStdString();
    if (key.empty() || key.rfind("qt_", 0) == 0) continue;
    if (auto* action = qobject_cast<QAction*>(child)) {
      if (!action->isSeparator() && Read(File, captions, key, text)) action->setText(text);
      if (Read(File, hints, key, text)) action->setToolTip(text);
      continue;
    }
    auto* widget = qobject_cast<QWidget*>(child);
    if (!widget) continue;
    if (Read(File, captions, key, text)) {
      if (auto* label = qobject_cast<QLabel*>(widget)) label->setText(text);
      else if (auto* button = qobject_cast<QAbstractButton*>(widget)) button->setText(text);
      else if (auto* group = qobject_cast<QGroupBox*>(widget)) group->setTitle(text);
      else if (auto* menu = qobject_cast<QMenu*>(widget)) menu->setTitle(text);
      // Edits, combo boxes and tool bars keep their text.
    }
    if (Read(File, hints, key, text)) widget->setToolTip(text);
    if (auto* tree = qobject_cast<QTreeWidget*>(widget)) {
      for (int i = 0; i < tree->columnCount(); ++i)
        if (Read(File, captions, key + ".Columns[" + std::to_string(i) + "]", text)) tree->headerItem()->setText(i, text);
    }
    // A tab takes the caption of its page; a combo box's items "<Name>.Items[i]".
    if (auto* tabs = qobject_cast<QTabWidget*>(widget)) {
      for (int i = 0; i < tabs->count(); ++i)
        if (Read(File, captions, tabs->widget(i)->objectName().toStdString(), text)) tabs->setTabText(i, text);
    }
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
      for (int i = 0; i < combo->count(); ++i)
        if (Read(File, captions, key + ".Items[" + std::to_string(i) + "]", text)) combo->setItemText(i, text);
    }
    if (auto* table = qobject_cast<QTableWidget*>(widget)) {
      for (int i = 0; i < table->columnCount(); ++i) {
        if (!Read(File, captions, key + ".Sections[" + std::to_string(i) + "]", text)) continue;
        if (!table->horizontalHeaderItem(i)) table->setHorizontalHeaderItem(i, new QTableWidgetItem);
        table->horizontalHeaderItem(i)->setText(text);
      }
    }
  }
  // A label explains its control: it shows the control's hint.
  for (QLabel* label : Owner->findChildren<QLabel*>())
    if (label->buddy() && !label->buddy()->toolTip().isEmpty()) label->setToolTip(label->buddy()->toolTip());
}

void ApplyLanguage(TLocalizer& Localizer, int Index, const std::vector<QObject*>& Owners) {
  if (!Localizer.Apply(Index)) return;
  for (QObject* owner : Owners) {
    ApplyLanguageToOwner(owner, Localizer.LanguageFile());
    if (auto* form = dynamic_cast<ILocalizedForm*>(owner)) form->LanguageApplied(Localizer);
  }
}

}  // namespace Dravel
