// The mount thread: initializes the drive, hands it to the file-system host
// (up to three attempts, five seconds apart), and winds the drive down when
// the host returns.
#pragma once

#include <atomic>
#include <thread>

#include "dvdrv/Drive.h"
#include "dvdrv/Dokan.h"

namespace dvdrv {

// Error codes of the mount.
inline constexpr int32_t kMountSystemErrorCode = 1;
inline constexpr const char* kMountSystemErrorText = "System error (%s)";

class TMountThread {
 public:
  explicit TMountThread(TDrive& Drive);
  ~TMountThread();
  TMountThread(const TMountThread&) = delete;
  TMountThread& operator=(const TMountThread&) = delete;

  TDrive& Drive;
  TDokanOptions Options;
  // Whether the thread, when it ends by itself, leaves MountThread of the
  // drive (an unmount that waits takes the thread over instead).
  std::atomic<bool> FreeOnTerminate{true};

  void Start();
  // Tells the thread to stop and unmounts.
  void RequestUnmount() EXCLUDES(DriveLock);
  // RequestUnmount's part under the drive lock: the thread is told to stop
  // and the runners stop; the host's unmount is left to the caller.
  void StopForUnmount() REQUIRES(DriveLock);
  bool Terminated() const { return terminated_; }
  bool Ended() const { return ended_; }
  void Join();

 private:
  void Execute();
  void MountLoop();
  void WindDown();
  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> ended_{false};
  TEvent stopEvent_;  // set when told to stop: the retry sleeps end
};

}  // namespace dvdrv
