// A drive library of 32 slots in memory, for the tray's tests that do not need
// real mounts: the slots are set as a test wants them, and every call that
// changes something is recorded.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "Dravel/Seams.h"

namespace DravelTest {

struct TFakeSlot {
  int32_t State = 0;  // 0 empty or ended, 1 mounting, 2 mounted
  bool Filled = false;
  std::string User, Password;
  int32_t Letter = 0;
  int32_t ErrorCode = 0;
  std::string ErrorText;
  bool Offline = false;
};

class TFakeDriveLibrary : public Dravel::IDriveLibrary {
 public:
  std::array<TFakeSlot, Dravel::kDriveSlots> Slots{};
  std::vector<int32_t> Unmounted;  // slots given to Unmount, in order
  int UnmountAllCalls = 0;
  std::vector<std::pair<int32_t, int32_t>> Bandwidth;
  std::vector<std::pair<void*, int32_t>> SyncAnswers, WriteAnswers;
  std::string SyncFileName = "/Docs/a.txt";

  // Fills slot i as mounted (State 2) by User with Password.
  void Mounted(int Slot, const std::string& User, const std::string& Password = "pw", int32_t Letter = 'S') {
    Slots[size_t(Slot)] = {2, true, User, Password, Letter, 0, "", false};
  }

  int32_t Mount(const Common::TMountConfiguration& Config) override {
    for (int i = 0; i < Dravel::kDriveSlots; ++i)
      if (!Slots[size_t(i)].Filled) {
        Slots[size_t(i)] = {1, true, Config.Client.Username, Config.Client.Password, Config.DriveLetter, 0, "", false};
        return i;
      }
    return -1;
  }
  void Unmount(int32_t Slot) override {
    Unmounted.push_back(Slot);
    if (Slot >= 0) Slots[size_t(Slot)] = {};
  }
  void UnmountAll() override {
    ++UnmountAllCalls;
    Slots.fill({});
  }
  int32_t GetMountState(int32_t s) override { return Slots[size_t(s)].State; }
  int32_t GetMountErrorCode(int32_t s) override { return Slots[size_t(s)].ErrorCode; }
  std::string GetMountErrorText(int32_t s) override { return Slots[size_t(s)].ErrorText; }
  bool GetOffline(int32_t s) override { return Slots[size_t(s)].Offline; }
  std::string GetUsername(int32_t s) override { return Slots[size_t(s)].User; }
  std::string GetPassword(int32_t s) override { return Slots[size_t(s)].Password; }
  int32_t GetDriveLetter(int32_t s) override { return Slots[size_t(s)].Letter; }
  void AssignBandwidthLimits(int32_t Up, int32_t Down) override { Bandwidth.push_back({Up, Down}); }
  void SetWriteRequestStatus(void* Request, int32_t Status) override { WriteAnswers.push_back({Request, Status}); }
  std::string GetSyncWriteFileName(void*) override { return SyncFileName; }
  Dravel::TDateTime GetSyncWriteDate1(void*) override { return 46000.25; }
  Dravel::TDateTime GetSyncWriteDate2(void*) override { return 46000.5; }
  void SetSyncWriteStatus(void* Request, int32_t Status) override { SyncAnswers.push_back({Request, Status}); }
};

}  // namespace DravelTest
