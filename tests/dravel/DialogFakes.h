// The dialog seam as a test drives it: each modal form gets the buttons a
// person would press, in order, until the form closes; boxes and "save as"
// dialogs answer from lists. And a drive library whose queues a test sets.
#pragma once

#include <QAbstractButton>
#include <QDialog>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Dravel/Seams.h"

namespace DialogTest {

using namespace Dravel;

class TScriptedDialogs : public IDialogs {
 public:
  // Per modal showing: the object names of the buttons to press.
  std::deque<std::vector<std::string>> Presses;
  // Replaces the presses: runs the form as it is (its own timers close it).
  std::function<int(QDialog*)> Modal;
  std::deque<TBoxResult> BoxAnswers;
  std::deque<std::string> SaveNames;
  std::vector<std::string> Boxes;      // "title: text" of every box shown
  std::vector<std::string> SavePresets;
  int Showings = 0;
  // For each press, whether the form was still open after it.
  std::vector<bool> OpenAfterPress;

  TBoxResult MessageBox(QWidget*, const std::string& Text, const std::string& Title, TBoxKind,
                        TBoxButtons Buttons) override {
    Boxes.push_back(Title + ": " + Text);
    if (BoxAnswers.empty()) return Buttons == bbOk ? brOk : brCancel;
    TBoxResult r = BoxAnswers.front();
    BoxAnswers.pop_front();
    return r;
  }
  int ShowModal(QDialog* Form) override {
    ++Showings;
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

class TRecordingOpener : public IOpener {
 public:
  std::vector<std::string> Urls;
  bool OpenUrl(const std::string& Url) override {
    Urls.push_back(Url);
    return true;
  }
  bool OpenFolder(const std::string&) override { return true; }
};

// Drives whose state and queues the test sets slot by slot.
class TFakeDrives : public IDriveLibrary {
 public:
  struct TSlot {
    int32_t State = 0, Letter = 0, Offline = 0, Count = 0, Speed = 0;
    int64_t Volume = 0, Progress = 0;
    std::string User, Password, CurrentPath;
    std::map<std::string, int32_t> NodeStatus;
    std::map<std::string, std::pair<int32_t, int64_t>> NodeQueue;
  };
  TSlot Slots[kDriveSlots];
  std::vector<int32_t> Unmounted;  // -1 for all
  std::vector<std::pair<void*, int32_t>> WriteAnswers, SyncAnswers;
  // The question records, by address.
  struct TWriteQuestion {
    int32_t Type = 1, Slot = 0;
    std::string ErrorText, Path, FileName;
  };
  struct TSyncQuestion {
    std::string FileName;
    TDateTime Date1 = 0, Date2 = 0;
  };

  int32_t Mount(const Common::TMountConfiguration&) override { return -1; }
  void Unmount(int32_t Slot) override { Unmounted.push_back(Slot); }
  void UnmountAll() override { Unmounted.push_back(-1); }
  int32_t GetMountState(int32_t s) override { return Slots[s].State; }
  std::string GetUsername(int32_t s) override { return Slots[s].User; }
  std::string GetPassword(int32_t s) override { return Slots[s].Password; }
  int32_t GetDriveLetter(int32_t s) override { return Slots[s].Letter; }
  bool GetOffline(int32_t s) override { return Slots[s].Offline != 0; }
  int32_t GetMountErrorCode(int32_t) override { return 0; }
  std::string GetMountErrorText(int32_t) override { return ""; }
  void AssignBandwidthLimits(int32_t, int32_t) override {}
  int32_t GetWriteQueueCount(int32_t s) override { return Slots[s].Count; }
  int64_t GetWriteQueueVolume(int32_t s) override { return Slots[s].Volume; }
  std::string GetWriteQueueCurrentPath(int32_t s) override { return Slots[s].CurrentPath; }
  int64_t GetWriteQueueCurrentProgress(int32_t s) override { return Slots[s].Progress; }
  int32_t GetWriteQueueSpeed(int32_t s) override { return Slots[s].Speed; }
  int32_t GetNodeStatus(int32_t s, const std::string& p) override {
    auto it = Slots[s].NodeStatus.find(p);
    return it == Slots[s].NodeStatus.end() ? 0 : it->second;
  }
  int32_t GetNodeWriteQueueCount(int32_t s, const std::string& p) override { return Slots[s].NodeQueue[p].first; }
  int64_t GetNodeWriteQueueVolume(int32_t s, const std::string& p) override { return Slots[s].NodeQueue[p].second; }
  int32_t GetWriteRequestType(void* r) override { return static_cast<TWriteQuestion*>(r)->Type; }
  int32_t GetWriteRequestDriveIndex(void* r) override { return static_cast<TWriteQuestion*>(r)->Slot; }
  std::string GetWriteRequestErrorText(void* r) override { return static_cast<TWriteQuestion*>(r)->ErrorText; }
  std::string GetWriteRequestPath(void* r) override { return static_cast<TWriteQuestion*>(r)->Path; }
  std::string GetWriteRequestFileName(void* r) override { return static_cast<TWriteQuestion*>(r)->FileName; }
  void SetWriteRequestStatus(void* r, int32_t s) override { WriteAnswers.push_back({r, s}); }
  std::string GetSyncWriteFileName(void* r) override { return static_cast<TSyncQuestion*>(r)->FileName; }
  TDateTime GetSyncWriteDate1(void* r) override { return static_cast<TSyncQuestion*>(r)->Date1; }
  TDateTime GetSyncWriteDate2(void* r) override { return static_cast<TSyncQuestion*>(r)->Date2; }
  void SetSyncWriteStatus(void* r, int32_t s) override { SyncAnswers.push_back({r, s}); }
};

}  // namespace DialogTest
