// The details of a drive that could not be activated: the drive library's
// error code and text, which the user may copy for the support team.
#pragma once

#include <QDialog>
#include <cstdint>
#include <string>

class QPlainTextEdit;

namespace Dravel {

class TFormMountErrorDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TFormMountErrorDialog(QWidget* Parent = nullptr);

  // "Error code: 0x%.8x\r\nDetails: %s." in the memo.
  void SetError(int32_t Code, const std::string& Text);
  QString Details() const;
  // Selects the memo and puts it on the clipboard.
  void CopyToClipboard();

 private:
  QPlainTextEdit* memo_;
};

}  // namespace Dravel
