// The login dialog of a drive account: user name, password and whether the
// password is remembered. The tray's data module fills it, shows it modally
// and reads the answer back (UnitMainMenu).
#pragma once

#include <QDialog>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace Dravel {

class TFormLoginDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TFormLoginDialog(QWidget* Parent = nullptr);

  // Title shows above the fields; Refused puts it in red (the server refused
  // the last credentials). The focus goes where the user types first: the
  // user name when it is editable and empty, else the password.
  void Prepare(const std::string& Title, bool Refused, const std::string& Username, bool UsernameEditable,
               const std::string& Password, bool ShowRemember, bool Remember);

  std::string Username() const;
  std::string Password() const;
  bool Remember() const;

  QLabel* TitleLabel() const { return title_; }
  QLineEdit* UsernameEdit() const { return username_; }
  QLineEdit* PasswordEdit() const { return password_; }
  QCheckBox* RememberBox() const { return remember_; }
  // The field that takes the focus when the dialog shows.
  QLineEdit* FirstField() const { return first_; }

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  QLabel* title_;
  QLineEdit* username_;
  QLineEdit* password_;
  QCheckBox* remember_;
  QLineEdit* first_ = nullptr;
};

}  // namespace Dravel
