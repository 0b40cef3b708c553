// The drive control panel: its "Configuration" page (access mode, the account
// of single-account mode, the account list of several-accounts mode, the
// language list). It edits working copies; nothing reaches the settings before
// OK or "Appliquer". Closing it only hides it.
#pragma once

#include <QDialog>
#include <functional>

#include "Dravel/UnitConfiguration.h"
#include "Dravel/UnitLocalizeForms.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace Dravel {

class TFormDriveConfigurationDialog : public QDialog, public ILocalizedForm {
  Q_OBJECT
 public:
  TFormDriveConfigurationDialog(TConfiguration& Configuration, TLocalizer& Localizer, QWidget* Parent = nullptr);
  ~TFormDriveConfigurationDialog() override;

  // Shows the panel and brings it forward; reloads the working copies when
  // Reload is asked or the panel was hidden.
  void Open(bool Reload);
  void FillLanguages();

  // Called before the working copies reach the settings (the tray takes its
  // snapshot), then with the settings copied in (the tray applies the change).
  std::function<void()> OnApplying;
  std::function<void()> OnApplied;
  // Called with the index of a language picked in the list.
  std::function<void(int)> OnLanguageChosen;
  // The settings file could not be written; the text names the file and the reason.
  std::function<void(const std::string&)> OnSaveFailed;

  void LanguageApplied(const TLocalizer& Localizer) override;

  TMainConfiguration WorkingMain;
  TDriveConfiguration WorkingDrive;

 protected:
  void closeEvent(QCloseEvent* Event) override;

 private:
  void Load();
  void Redraw();
  void ReadControls();
  void Apply();

  TConfiguration& configuration_;
  TLocalizer& localizer_;
  bool redrawing_ = false;
  QComboBox* accountMode_;
  QGroupBox* accountFrame_;
  QLineEdit* username_;
  QLineEdit* password_;
  QCheckBox* remember_;
  QComboBox* driveLetter_;
  QCheckBox* autoMount_;
  QTreeWidget* accounts_;
  QComboBox* language_;
  QPushButton* apply_;
};

}  // namespace Dravel
