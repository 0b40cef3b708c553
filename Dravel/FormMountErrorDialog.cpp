/*
 * Shows why a drive could not be activated. A bold heading sits over a read-only memo that
 * SetError fills with the library's error code and text. A Close button accepts the dialog, and a
 * Copy button puts the memo's text on the clipboard.
 */
#include "Dravel/FormMountErrorDialog.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdio>

namespace Dravel {

TFormMountErrorDialog::TFormMountErrorDialog(QWidget* Parent) : QDialog(Parent) {
  setObjectName("FormMountErrorDialog");
  setWindowTitle(QString::fromUtf8("Détails de l'erreur"));
  auto* heading = new QLabel(QString::fromUtf8("Impossible d'activer le disque Dravel"), this);
  heading->setObjectName("LabelHeading");
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  memo_ = new QPlainTextEdit(this);
  memo_->setObjectName("MemoDetails");
  memo_->setReadOnly(true);
  auto* copy = new QPushButton(QString::fromUtf8("Copier dans le presse-papier"), this);
  copy->setObjectName("ButtonCopy");
  auto* close = new QPushButton(QString::fromUtf8("Fermer"), this);
  close->setObjectName("ButtonClose");
  close->setDefault(true);
  connect(copy, &QPushButton::clicked, this, &TFormMountErrorDialog::CopyToClipboard);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(copy);
  buttons->addStretch(1);
  buttons->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(heading);
  layout->addWidget(memo_, 1);
  layout->addLayout(buttons);
  resize(460, 220);
}

void TFormMountErrorDialog::SetError(int32_t Code, const std::string& Text) {
  // The code prints as its unsigned 32-bit pattern in eight hex digits: -1 gives ffffffff and 5
  // gives 00000005. Sixteen bytes leave room for the eight digits and the terminator.
  char code[16];
  std::snprintf(code, sizeof code, "%.8x", uint32_t(Code));
  // The memo shows lines; the text keeps the CR LF of the copied form.
  memo_->setPlainText(QString("Error code: 0x%1\nDetails: %2.").arg(code, QString::fromStdString(Text)));
}

QString TFormMountErrorDialog::Details() const { return memo_->toPlainText(); }

void TFormMountErrorDialog::CopyToClipboard() {
  // Selecting everything shows the user what was copied.
  memo_->selectAll();
  QString text = memo_->toPlainText();
  // The memo holds "\n" line ends, and the clipboard copy gets CR LF line ends instead.
  text.replace("\n", "\r\n");
  QApplication::clipboard()->setText(text);
}

}  // namespace Dravel
