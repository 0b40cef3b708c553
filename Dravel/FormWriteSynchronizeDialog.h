// TFormWriteSynchronizeDialog: a file changed on this computer was changed
// later from elsewhere; the user chooses which version wins. A choice made
// with "Toujours appliquer cette décision pour le reste de la session" checked
// answers every later conflict of this process without asking.
#pragma once

#include <QDialog>

#include "Dravel/UnitDialogServices.h"

class QCheckBox;
class QLabel;

namespace Dravel {

class TFormWriteSynchronizeDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TFormWriteSynchronizeDialog(TDialogServices Services, QWidget* Parent = nullptr);

  // True when the user keeps the most recent version (the other change),
  // false when the version changed on this computer goes back to the server.
  // Closing the window is no choice: the question is asked again. When the
  // program leaves meanwhile, the answer is false and nothing is remembered.
  bool Ask(const std::string& File, const std::string& User, TDateTime ServerDate, TDateTime LocalDate);

  // Answers the question Request posted by the drive library: the slot's
  // user name and the file's path on the drive (MountRoot/<letter> + server path).
  void Answer(void* Request, int32_t Slot);

  std::string QuestionText(const std::string& File, const std::string& User, TDateTime ServerDate,
                           TDateTime LocalDate) const;

 private:
  TDialogServices s_;
  QLabel* text_;
  QCheckBox* remember_;
  int remembered_ = 0;  // QDialogButtonBox::Yes or No once a choice was made
};

}  // namespace Dravel
