// The three maintenance runners' threads: the cleaner drops cached content
// beyond the cache limit, the updater lists folders again and prefetches file
// content, and the linker moves the drive between online and offline.
#pragma once

#include "dvdrv/Runner.h"

namespace dvdrv {

class TCleanerThread : public TRunnerThread {
 public:
  using TRunnerThread::TRunnerThread;
  int64_t Interval() override { return 1000; }
  // Under the drive lock: at most one file loses its content per step, the
  // newest idle, unmodified cached file first.
  void Step() override;
};

class TUpdaterThread : public TRunnerThread {
 public:
  using TRunnerThread::TRunnerThread;
  int64_t Interval() override { return 300; }
  bool Initialize(int32_t& ErrorCode, std::string& ErrorText) override;
  // Under the drive lock: asks for one listing and (total cache) one megabyte
  // of one file's content; tells the drive when it is in sync again.
  void Step() override;

  bool WasInSync = true;
  uint32_t InSyncTick = 0;
};

class TLinkerThread : public TRunnerThread {
 public:
  using TRunnerThread::TRunnerThread;
  int64_t Interval() override { return 5000; }
  bool Initialize(int32_t& ErrorCode, std::string& ErrorText) override;
  // Offline: comes back online when the server answers. Online: goes offline
  // when a transfer reported the connection lost or the server does not
  // answer.
  void Step() override;
  // Whether the server can be reached (the backend asks its own way). Called
  // without the drive lock.
  virtual bool CheckConnectivity() = 0;
  // Logs a change of connectivity against the drive's current state.
  void LogConnectivity(bool Reachable);
};

}  // namespace dvdrv
