// The dialogs around the backup control panel: the progress of a running
// backup or restore, its results (file errors), the details of a failed task,
// the restore options, the list of station names on the account and the
// exclusion masks.
#pragma once

#include <QDialog>
#include <QTimer>
#include <functional>
#include <string>

#include "Dravel/Seams.h"
#include "Dravel/UnitLocalize.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTreeWidget;

namespace Dravel {

// Path shortened to Width pixels: leading folders become ".../" one at a time,
// then only the name is left.
QString ShortenedPath(const QString& Path, const QFontMetrics& Metrics, int Width);

class TFormBackupProgressDialog : public QDialog {
  Q_OBJECT
 public:
  TFormBackupProgressDialog(IBackupLibrary& Backup, const TLocalizer& Texts, QWidget* Parent = nullptr);
  // Counts the total, then shows the first figures (the dialog's showEvent does it).
  void Start();
  // One timer step: the engine's counters read between Lock and Unlock.
  void Tick();
  QTimer& Timer() { return timer_; }
  QProgressBar* Bar() const { return bar_; }
  QLabel* CurrentLabel() const { return current_; }

 protected:
  void showEvent(QShowEvent* Event) override;
  void hideEvent(QHideEvent* Event) override;

 private:
  IBackupLibrary& backup_;
  const TLocalizer& texts_;
  int64_t total_ = 0;
  QLabel *current_, *items_, *volume_, *speed_, *left_;
  QProgressBar* bar_;
  QTimer timer_;
};

class TFormBackupResultsDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TFormBackupResultsDialog(QWidget* Parent = nullptr);
  void SetText(const std::string& Text);
  QPlainTextEdit* Memo() const { return memo_; }

 private:
  QPlainTextEdit* memo_;
};

class TFormBackupErrorDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TFormBackupErrorDialog(QWidget* Parent = nullptr);
  void Fill(const std::string& Heading, int32_t Code, const std::string& Text, const TLocalizer& Texts);
  void ClearContent();
  bool HasContent() const { return content_; }
  QLabel* Heading() const { return heading_; }
  QPlainTextEdit* Memo() const { return memo_; }

 private:
  bool content_ = false;
  QLabel* heading_;
  QPlainTextEdit* memo_;
};

// What the user chose for a restore; copied before the engine starts, so that
// the engine's thread never reads a widget.
struct TRestoreOptions {
  std::string Destination;  // empty: where the items were saved from
  int Existing = 1;         // 0 never replace, 1 replace when older, 2 replace when different
  int Missing = 0;          // 0 create, 1 do not create
};

class TFormRestoreDialog : public QDialog {
  Q_OBJECT
 public:
  TFormRestoreDialog(IDialogs* Dialogs, const TLocalizer& Texts, QWidget* Parent = nullptr);
  // Refills the two lists from the localizer (lists RestoreExisting, RestoreMissing).
  void LanguageApplied();
  TRestoreOptions Options() const;
  // The folder browser; replaced by tests.
  std::function<std::string(const std::string& Title, const std::string& Start)> BrowseFolder;

  QRadioButton* OriginalButton() const { return original_; }
  QRadioButton* OtherButton() const { return other_; }
  QLineEdit* FolderEdit() const { return folder_; }
  QComboBox* ExistingBox() const { return existing_; }
  QComboBox* MissingBox() const { return missing_; }
  void accept() override;

 private:
  void Browse();
  IDialogs* dialogs_;
  const TLocalizer& texts_;
  QRadioButton *original_, *other_;
  QLineEdit* folder_;
  QComboBox *existing_, *missing_;
};

class TFormServerBackupName : public QDialog {
  Q_OBJECT
 public:
  explicit TFormServerBackupName(QWidget* Parent = nullptr);
  // Names one a line; the empty name is shown as NoName.
  void Fill(const std::string& Names, const std::string& NoName);
  // The chosen name ("" for the entry without a name); false when none.
  bool Chosen(std::string& Name) const;
  QListWidget* List() const { return list_; }

 private:
  QListWidget* list_;
};

class TFormIgnoreMaskDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TFormIgnoreMaskDialog(QWidget* Parent = nullptr);
  // Every extension the shared MIME database knows, as "*.ext" with its
  // description; the masks of Mask are checked, the others go to the edit.
  void Fill(const std::string& Mask);
  // The checked masks then the additional text, separated by ";".
  std::string Mask() const;
  QTreeWidget* Tree() const { return tree_; }
  QLineEdit* Additional() const { return additional_; }

 private:
  QTreeWidget* tree_;
  QLineEdit* additional_;
};

}  // namespace Dravel
