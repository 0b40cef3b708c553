// The dialog seam as a test drives it: each modal form gets the buttons a
// person would press, in order, until the form closes (or a test's own Modal
// answers it); boxes and "save as" dialogs answer from lists. And an opener
// that records what it was asked to open.
#pragma once

#include <QAbstractButton>
#include <QDialog>
#include <QObject>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Dravel/Seams.h"
#include "FakeDrives.h"

namespace DravelTest {

// A clock that stands still, with no idle time.
class TFixedClock : public Dravel::IClock {
 public:
  Dravel::TDateTime Now() override { return 46000; }
  int64_t TickMs() override { return 0; }
  int64_t IdleMs() override { return -1; }
};

class TScriptedDialogs : public Dravel::IDialogs {
 public:
  // Per modal showing: the object names of the buttons to press.
  std::deque<std::vector<std::string>> Presses;
  // Replaces the presses: answers the form itself (or runs it as it is, its own timers closing it).
  std::function<int(QDialog*)> Modal;
  std::deque<Dravel::TBoxResult> BoxAnswers;
  std::deque<std::string> SaveNames;
  std::vector<std::string> Boxes;      // "title: text" of every box shown
  std::vector<std::string> SavePresets;
  std::vector<QString> Executed;       // object names of the forms shown, in order
  int Showings = 0;
  // For each press, whether the form was still open after it.
  std::vector<bool> OpenAfterPress;

  Dravel::TBoxResult MessageBox(QWidget*, const std::string& Text, const std::string& Title, Dravel::TBoxKind,
                                Dravel::TBoxButtons Buttons) override {
    Boxes.push_back(Title + ": " + Text);
    if (BoxAnswers.empty()) return Buttons == Dravel::bbOk ? Dravel::brOk : Dravel::brCancel;
    Dravel::TBoxResult r = BoxAnswers.front();
    BoxAnswers.pop_front();
    return r;
  }
  int ShowModal(QDialog* Form) override {
    ++Showings;
    Executed.push_back(Form->objectName());
    if (Modal) return Modal(Form);
    bool finished = false;
    int result = QDialog::Rejected;
    auto c = QObject::connect(Form, &QDialog::finished, [&](int r) {
      finished = true;
      result = r;
    });
    std::vector<std::string> presses;
    if (!Presses.empty()) {
      presses = Presses.front();
      Presses.pop_front();
    }
    for (const std::string& name : presses) {
      if (finished) break;
      auto* button = Form->findChild<QAbstractButton*>(QString::fromStdString(name));
      if (!button) throw std::runtime_error("no button " + name);
      button->click();
      OpenAfterPress.push_back(!finished);
    }
    // Nothing pressed closed it: the window is closed, as a person does.
    if (!finished) Form->reject();
    QObject::disconnect(c);
    return result;
  }
  std::string SaveFileName(QWidget*, const std::string&, const std::string&, const std::string& Preset) override {
    SavePresets.push_back(Preset);
    if (SaveNames.empty()) return "";
    std::string name = SaveNames.front();
    SaveNames.pop_front();
    return name;
  }
};

class TRecordingOpener : public Dravel::IOpener {
 public:
  std::vector<std::string> Urls, Folders;
  bool OpenUrl(const std::string& Url) override {
    Urls.push_back(Url);
    return true;
  }
  bool OpenFolder(const std::string& Path) override {
    Folders.push_back(Path);
    return true;
  }
};

}  // namespace DravelTest
