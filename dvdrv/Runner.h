// Runners: the drive's background workers. A runner owns one or more threads
// that sleep until it is active, then run Step whenever they are woken or
// their interval has passed. What a runner keeps (its queue) is guarded by the
// drive lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dvdrv/Pool.h"

namespace dvdrv {

class TDrive;
class TRunner;

class TRunnerThread {
 public:
  explicit TRunnerThread(TRunner& Runner);
  virtual ~TRunnerThread();
  TRunnerThread(const TRunnerThread&) = delete;
  TRunnerThread& operator=(const TRunnerThread&) = delete;

  // Milliseconds between steps when nothing wakes the thread.
  virtual int64_t Interval() { return TClock::kInfinite; }
  virtual bool Initialize(int32_t& ErrorCode, std::string& ErrorText) { return true; }
  virtual void Finalize() {}
  virtual void Activate() { ThreadActive = true; }
  virtual void Deactivate() { ThreadActive = false; }
  virtual void Step() = 0;

  // Called by the runner once the thread object is complete.
  void Start();
  // Tells the thread to end and joins it.
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }
  void Join();
  bool Ended() const { return ended_; }

  // The thread class's name ("TFTPWriterThread"), for the log.
  std::string Name() const;
  // In a catch block of the thread's loop: the drive log says what was
  // caught and where; a broken invariant also goes to the standard error.
  void ReportCaught();

  TRunner& Runner;
  std::atomic<bool> ThreadActive{false};
  TEvent IdleEvent;  // manual reset, initially set

 private:
  void Execute();
  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> ended_{false};
};

class TRunner {
 public:
  explicit TRunner(TDrive& Drive);
  virtual ~TRunner();

  TDrive& Drive;
  std::atomic<bool> Active{false};
  TEvent RunningEvent;  // manual reset; set while active
  TEvent StoppedEvent;  // manual reset; set while not active
  TEvent WakeEvent;     // auto reset

  virtual void GetThreads(std::vector<TRunnerThread*>& Threads) = 0;
  virtual void SetActive(bool Flag) REQUIRES(DriveLock);
  // Each thread's Initialize in order; the first failure is returned.
  virtual bool InitializeThreads(int32_t& ErrorCode, std::string& ErrorText);
  // Each thread's Finalize, last first.
  virtual void FinalizeThreads();

  void Wake() { WakeEvent.Set(); }
  // Deactivates until every thread is idle.
  void WaitIdle() EXCLUDES(DriveLock);
  void WaitExit();

 protected:
  // Ends the threads; the derived runner calls it first in its destructor, while
  // everything the threads use still exists.
  void StopThreads();
  // Starts the threads once the derived runner has made them.
  void StartThreads();
};

class TSingleRunner : public TRunner {
 public:
  TSingleRunner(TDrive& Drive) : TRunner(Drive) {}
  ~TSingleRunner() override;
  void GetThreads(std::vector<TRunnerThread*>& Threads) override;
  // Takes the thread and starts it.
  void SetThread(std::unique_ptr<TRunnerThread> Thread);
  TRunnerThread* Thread() const { return thread_.get(); }

 private:
  std::unique_ptr<TRunnerThread> thread_;
};

}  // namespace dvdrv
