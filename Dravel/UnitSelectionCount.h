// TSelectionMonitorThread: counts what a backup selection holds (files,
// folders, bytes) on a thread of the lowest priority, so that the control
// panel can show the selected volume while the user edits the selection.
//
// It counts the way the backup engine reads the selection: included folders
// recursively without their excluded subfolders, files that are not excluded,
// then the included files that exist. Only regular files and folders count:
// links, pipes, sockets and devices are never backed up. No other rule of
// the engine (hidden, system, size, mask) applies here.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "Dravel/WideStrings.h"

namespace Dravel {

class TSelectionMonitorThread {
 public:
  // Starts counting a copy of Lists at once.
  explicit TSelectionMonitorThread(const TSelectionLists& Lists);
  // Terminates and waits.
  ~TSelectionMonitorThread();
  TSelectionMonitorThread(const TSelectionMonitorThread&) = delete;
  TSelectionMonitorThread& operator=(const TSelectionMonitorThread&) = delete;

  void Terminate() { terminated_ = true; }
  void Wait();

  int32_t FileCount() const { return files_.load(); }
  int32_t FolderCount() const { return folders_.load(); }
  int64_t SelectedVolume() const { return bytes_.load(); }
  bool Done() const { return done_.load(); }

 private:
  void Run();
  void CountFolder(int ParentFd, const std::string& Name, const std::string& Path);

  TSelectionLists lists_;
  std::atomic<bool> terminated_{false};
  std::atomic<int32_t> files_{0}, folders_{0};
  std::atomic<int64_t> bytes_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace Dravel
