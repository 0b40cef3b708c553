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
#include <QVariant>
#include <QTableWidget>
#include <QToolBar>
#include <QTreeWidget>
#include <QWidget>

namespace Dravel {

QString CaptionText(const std::string& Value) { return QString::fromStdString(Value).replace('|', '\n'); }

namespace {

// The text a language gives an object's caption (or hint): the file's, else
// the program's own (French). The French text is kept on the object when a
// file first replaces it, so that going back to French, or on to a file that
// names fewer texts, leaves no caption of the language before; a text no file
// ever named (one the program fills in as it runs) is left alone.
bool Read(const TIniFile& File, QObject* Object, const char* Kind, const std::string& Section,
          const std::string& Key, const QString& Current, QString& Out) {
  const QByteArray property = QByteArray("DravelBuiltIn.") + Kind + "." + QByteArray::fromStdString(Key);
  const QVariant kept = Object->property(property.constData());
  if (File.HasKey(Section, Key)) {
    if (!kept.isValid()) Object->setProperty(property.constData(), Current);
    Out = CaptionText(File.ReadString(Section, Key, ""));
    return true;
  }
  if (!kept.isValid()) return false;
  Out = kept.toString();
  return Out != Current;
}

}  // namespace

void ApplyLanguageToOwner(QObject* Owner, const TIniFile& File) {
  const std::string name = Owner->objectName().toStdString();
  const std::string captions = name + ".Captions", hints = name + ".Hints";
  QString text;
  if (auto* window = qobject_cast<QWidget*>(Owner))
    if (Read(File, window, "Title", captions, "Title", window->windowTitle(), text)) window->setWindowTitle(text);

  for (QObject* child : Owner->findChildren<QObject*>()) {
    const std::string key = child->objectName().toStdString();
    if (key.empty() || key.rfind("qt_", 0) == 0) continue;
    if (auto* action = qobject_cast<QAction*>(child)) {
      if (!action->isSeparator() && Read(File, action, "Caption", captions, key, action->text(), text))
        action->setText(text);
      if (Read(File, action, "Hint", hints, key, action->toolTip(), text)) action->setToolTip(text);
      continue;
    }
    auto* widget = qobject_cast<QWidget*>(child);
    if (!widget) continue;
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      if (Read(File, label, "Caption", captions, key, label->text(), text)) label->setText(text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      if (Read(File, button, "Caption", captions, key, button->text(), text)) button->setText(text);
    } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
      if (Read(File, group, "Caption", captions, key, group->title(), text)) group->setTitle(text);
    } else if (auto* menu = qobject_cast<QMenu*>(widget)) {
      if (Read(File, menu, "Caption", captions, key, menu->title(), text)) menu->setTitle(text);
    }
    // Edits, combo boxes and tool bars keep their text.
    if (Read(File, widget, "Hint", hints, key, widget->toolTip(), text)) widget->setToolTip(text);
    if (auto* tree = qobject_cast<QTreeWidget*>(widget)) {
      for (int i = 0; i < tree->columnCount(); ++i) {
        const std::string column = key + ".Columns[" + std::to_string(i) + "]";
        if (Read(File, tree, "Caption", captions, column, tree->headerItem()->text(i), text))
          tree->headerItem()->setText(i, text);
      }
    }
    // A tab takes the caption of its page; a combo box's items "<Name>.Items[i]".
    if (auto* tabs = qobject_cast<QTabWidget*>(widget)) {
      for (int i = 0; i < tabs->count(); ++i) {
        const std::string page = tabs->widget(i)->objectName().toStdString();
        if (page.empty()) continue;
        if (Read(File, tabs, "Tab", captions, page, tabs->tabText(i), text)) tabs->setTabText(i, text);
      }
    }
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
      for (int i = 0; i < combo->count(); ++i) {
        const std::string item = key + ".Items[" + std::to_string(i) + "]";
        if (Read(File, combo, "Caption", captions, item, combo->itemText(i), text)) combo->setItemText(i, text);
      }
    }
    if (auto* table = qobject_cast<QTableWidget*>(widget)) {
      for (int i = 0; i < table->columnCount(); ++i) {
        const std::string section = key + ".Sections[" + std::to_string(i) + "]";
        QString current = table->horizontalHeaderItem(i) ? table->horizontalHeaderItem(i)->text() : QString();
        if (!Read(File, table, "Caption", captions, section, current, text)) continue;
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
