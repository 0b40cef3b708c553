// The drive library of the tray's tests that do not need real mounts: 32 slots
// in memory set as a test wants them (mount state, account, letter, error,
// queues and the state of single items), and every call that changes
// something is recorded. A write-error or conflict question is the address of
// a TWriteQuestion or TSyncQuestion the test owns.
#pragma once

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <utility>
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
  // The write queue: files, bytes, the file being sent, its bytes sent, bytes per second.
  int32_t Count = 0;
  int64_t Volume = 0;
  std::string CurrentPath;
  int64_t Progress = 0;
  int32_t Speed = 0;
  int64_t CacheUsed = 0;  // what FS_GetUsedCacheSpace answers
  // By item path: its status (2 queued, 1 on the server, 0 gone) and its queue (files, bytes).
  std::map<std::string, int32_t> NodeStatus;
  std::map<std::string, std::pair<int32_t, int64_t>> NodeQueue;
};

class TFakeDriveLibrary : public Dravel::IDriveLibrary {
 public:
  struct TWriteQuestion {
    int32_t Type = 1, Slot = 0;
    std::string ErrorText, Path, FileName;
  };
  struct TSyncQuestion {
    std::string FileName;
    Dravel::TDateTime Date1 = 0, Date2 = 0;
  };

  std::array<TFakeSlot, Dravel::kDriveSlots> Slots{};
  std::vector<int32_t> Unmounted;  // slots given to Unmount, in order; -1 for UnmountAll
  std::vector<std::pair<int32_t, int32_t>> Bandwidth;
  std::vector<std::pair<void*, int32_t>> SyncAnswers, WriteAnswers;
  std::vector<int32_t> ClearedCaches;  // slots given to ClearCache, in order

  int UnmountAllCalls() const { return int(std::count(Unmounted.begin(), Unmounted.end(), -1)); }

  // Sets slot i afresh: its mount state, account, letter, end and mode; empty queues.
  void Fill(int Slot, int32_t State, const std::string& User, const std::string& Password, int32_t Letter,
            int32_t ErrorCode = 0, const std::string& ErrorText = "", bool Offline = false) {
    TFakeSlot& s = Slots.at(size_t(Slot));
    s = TFakeSlot();
    s.State = State;
    s.Filled = true;
    s.User = User;
    s.Password = Password;
    s.Letter = Letter;
    s.ErrorCode = ErrorCode;
    s.ErrorText = ErrorText;
    s.Offline = Offline;
  }
  // Fills slot i as mounted (State 2) by User with Password.
  void Mounted(int Slot, const std::string& User, const std::string& Password = "pw", int32_t Letter = 'S') {
    Fill(Slot, 2, User, Password, Letter);
  }

  int32_t Mount(const Common::TMountConfiguration& Config) override {
    for (int i = 0; i < Dravel::kDriveSlots; ++i)
      if (!Slots[size_t(i)].Filled) {
        Fill(i, 1, Config.Client.Username, Config.Client.Password, Config.DriveLetter);
        return i;
      }
    return -1;
  }
  void Unmount(int32_t Slot) override {
    Unmounted.push_back(Slot);
    if (Slot >= 0) Slots[size_t(Slot)] = {};
  }
  void UnmountAll() override {
    Unmounted.push_back(-1);
    Slots.fill({});
  }
  int32_t GetMountState(int32_t s) override { return Slot(s).State; }
  int32_t GetMountErrorCode(int32_t s) override { return Slot(s).ErrorCode; }
  std::string GetMountErrorText(int32_t s) override { return Slot(s).ErrorText; }
  bool GetOffline(int32_t s) override { return Slot(s).Offline; }
  std::string GetUsername(int32_t s) override { return Slot(s).User; }
  std::string GetPassword(int32_t s) override { return Slot(s).Password; }
  int32_t GetDriveLetter(int32_t s) override { return Slot(s).Letter; }
  int64_t GetUsedCacheSpace(int32_t s) override { return Slot(s).CacheUsed; }
  void ClearCache(int32_t s) override {
    ClearedCaches.push_back(s);
    Slots.at(size_t(s)).CacheUsed = 0;
  }
  void AssignBandwidthLimits(int32_t Up, int32_t Down) override { Bandwidth.push_back({Up, Down}); }

  int32_t GetWriteQueueCount(int32_t s) override { return Slot(s).Count; }
  int64_t GetWriteQueueVolume(int32_t s) override { return Slot(s).Volume; }
  std::string GetWriteQueueCurrentPath(int32_t s) override { return Slot(s).CurrentPath; }
  int64_t GetWriteQueueCurrentProgress(int32_t s) override { return Slot(s).Progress; }
  int32_t GetWriteQueueSpeed(int32_t s) override { return Slot(s).Speed; }
  int32_t GetNodeStatus(int32_t s, const std::string& p) override {
    auto it = Slot(s).NodeStatus.find(p);
    return it == Slot(s).NodeStatus.end() ? 0 : it->second;
  }
  int32_t GetNodeWriteQueueCount(int32_t s, const std::string& p) override { return Slot(s).NodeQueue[p].first; }
  int64_t GetNodeWriteQueueVolume(int32_t s, const std::string& p) override { return Slot(s).NodeQueue[p].second; }

  int32_t GetWriteRequestType(void* r) override { return static_cast<TWriteQuestion*>(r)->Type; }
  int32_t GetWriteRequestDriveIndex(void* r) override { return static_cast<TWriteQuestion*>(r)->Slot; }
  std::string GetWriteRequestErrorText(void* r) override { return static_cast<TWriteQuestion*>(r)->ErrorText; }
  std::string GetWriteRequestPath(void* r) override { return static_cast<TWriteQuestion*>(r)->Path; }
  std::string GetWriteRequestFileName(void* r) override { return static_cast<TWriteQuestion*>(r)->FileName; }
  void SetWriteRequestStatus(void* r, int32_t s) override { WriteAnswers.push_back({r, s}); }
  std::string GetSyncWriteFileName(void* r) override { return static_cast<TSyncQuestion*>(r)->FileName; }
  Dravel::TDateTime GetSyncWriteDate1(void* r) override { return static_cast<TSyncQuestion*>(r)->Date1; }
  Dravel::TDateTime GetSyncWriteDate2(void* r) override { return static_cast<TSyncQuestion*>(r)->Date2; }
  void SetSyncWriteStatus(void* r, int32_t s) override { SyncAnswers.push_back({r, s}); }

 private:
  TFakeSlot& Slot(int32_t s) { return Slots.at(size_t(s)); }
};

}  // namespace DravelTest
