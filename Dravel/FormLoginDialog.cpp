/*
 * Builds a login form with a title, user name and password fields, a remember-password check box,
 * and OK and Annuler buttons that accept or reject the dialog. A caller fills it with Prepare,
 * shows it, then reads Username, Password and Remember back. Prepare also picks first_, the field
 * that showEvent focuses and selects each time the dialog appears, so Prepare has to run before
 * the dialog is shown for the focus to land there.
 */
#include "Dravel/FormLoginDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Dravel/FormSupport.h"

namespace Dravel {

TFormLoginDialog::TFormLoginDialog(QWidget* Parent) : QDialog(Parent) {
  setObjectName("FormLoginDialog");
  setWindowTitle(QString::fromUtf8("Identification Selvo"));
  title_ = Named(new QLabel(this), "LabelTitle");
  title_->setWordWrap(true);
  username_ = Named(new QLineEdit(this), "EditAccountUserName");
  password_ = Named(new QLineEdit(this), "EditAccountPassword");
  password_->setEchoMode(QLineEdit::Password);
  remember_ = Named(new QCheckBox(QString::fromUtf8("Retenir le mot de passe"), this), "CheckBoxRememberPassword");

  auto* userLabel = Named(new QLabel(QString::fromUtf8("Nom d'utilisateur :"), this), "LabelAccountUserName");
  userLabel->setBuddy(username_);
  auto* passwordLabel = Named(new QLabel(QString::fromUtf8("Mot de passe :"), this), "LabelAccountPassword");
  passwordLabel->setBuddy(password_);
  auto* fields = new QFormLayout;
  fields->addRow(userLabel, username_);
  fields->addRow(passwordLabel, password_);
  // An empty caption puts the check box in the field column, under the two edits.
  fields->addRow(QString(), remember_);

  auto* buttons = new QDialogButtonBox(this);
  auto* ok = Named(buttons->addButton(QString::fromUtf8("OK"), QDialogButtonBox::AcceptRole), "ButtonOK");
  ok->setDefault(true);
  Named(buttons->addButton(QString::fromUtf8("Annuler"), QDialogButtonBox::RejectRole), "ButtonCancel");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(title_);
  layout->addLayout(fields);
  layout->addWidget(buttons);
  setMinimumWidth(380);
}

void TFormLoginDialog::Prepare(const std::string& Title, bool Refused, const std::string& Username,
                               bool UsernameEditable, const std::string& Password, bool ShowRemember,
                               bool Remember) {
  // Titles may carry CR LF breaks, while the label wants plain "\n".
  title_->setText(QString::fromStdString(Title).replace("\r\n", "\n"));
  QPalette palette = title_->palette();
  // When the last credentials were not refused, the colour goes back to the dialog's own text
  // colour, so a red title from an earlier Prepare does not stay.
  palette.setColor(QPalette::WindowText, Refused ? QColor(Qt::red) : QWidget::palette().color(QPalette::WindowText));
  title_->setPalette(palette);
  username_->setText(QString::fromStdString(Username));
  // A fixed user name stays shown but cannot be edited, and Username() still returns it.
  username_->setReadOnly(!UsernameEditable);
  password_->setText(QString::fromStdString(Password));
  remember_->setVisible(ShowRemember);
  remember_->setChecked(Remember);
  // Example: an editable name holding only blanks trims to empty, so the focus goes to the user
  // name; a read-only name, or any non-blank one, sends the focus to the password.
  first_ = UsernameEditable && username_->text().trimmed().isEmpty() ? username_ : password_;
  first_->setFocus();
}

void TFormLoginDialog::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // Showing a dialog gives the focus to its first field: the one to type in
  // comes back.
  if (first_) {
    first_->setFocus(Qt::OtherFocusReason);
    first_->selectAll();
  }
}

// The user name loses leading and trailing blanks, while the password is returned exactly as
// typed.
std::string TFormLoginDialog::Username() const { return username_->text().trimmed().toStdString(); }
std::string TFormLoginDialog::Password() const { return password_->text().toStdString(); }
bool TFormLoginDialog::Remember() const { return remember_->isChecked(); }

}  // namespace Dravel
