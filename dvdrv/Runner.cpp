/*
 * Runs a group of worker threads gated by the runner's events. Each thread waits for RunningEvent
 * and clears IdleEvent. While active, it waits for StoppedEvent, WakeEvent or Interval() and calls
 * Step, then sets IdleEvent again. SetActive opens or closes the gate, WaitIdle deactivates and
 * waits for every thread to be idle, and StopThreads terminates, releases every wait and joins.
 * GetThreads is the runner's only way to reach its threads.
 */
#include "dvdrv/Runner.h"

#include "dvdrv/Drive.h"

namespace dvdrv {

TRunnerThread::TRunnerThread(TRunner& runner) : Runner(runner), IdleEvent(runner.Drive.Clock(), true, true) {}

TRunnerThread::~TRunnerThread() {
  // Terminate comes before Join so that the loop's Terminated checks let the thread end.
  Terminate();
  Join();
}

void TRunnerThread::Start() { thread_ = std::thread([this] { Execute(); }); }

void TRunnerThread::Join() {
  if (thread_.joinable()) thread_.join();
}

void TRunnerThread::Execute() {
  IdleEvent.Set();
  while (!Terminated()) {
    // RunningEvent is manual-reset: while active it stays open, so every thread passes.
    Runner.RunningEvent.Wait(TClock::kInfinite);
    if (Terminated()) break;
    IdleEvent.Reset();
    try {
      while (ThreadActive) {
        // WakeEvent is auto-reset, so one Wake releases one waiting thread. StoppedEvent cuts the
        // wait short on deactivation, and Interval() gives periodic steps.
        TEvent::WaitAny({&Runner.StoppedEvent, &Runner.WakeEvent}, Interval());
        if (ThreadActive) Step();
      }
    } catch (...) {
      // The thread goes on with its next step; what stopped this one is
      // logged, and a broken invariant also goes to the standard error.
      ReportCaught();
    }
    // After an exception the thread returns through RunningEvent; if the gate is still open, it
    // restarts at once.
    IdleEvent.Set();
  }
  ended_ = true;
}

void TRunnerThread::ReportCaught() { Runner.Drive.ReportCaught(Name()); }

std::string TRunnerThread::Name() const { return ClassName(typeid(*this)); }

TRunner::TRunner(TDrive& drive)
    : Drive(drive),
      RunningEvent(drive.Clock(), true, false),
      StoppedEvent(drive.Clock(), true, false),
      WakeEvent(drive.Clock(), false, false) {}

TRunner::~TRunner() = default;

void TRunner::SetActive(bool Flag) {
  std::vector<TRunnerThread*> threads;
  GetThreads(threads);
  // Activation clears StoppedEvent before the gate opens, so threads do not see a stale stop.
  // Deactivation closes the gate first, then sets StoppedEvent to end the threads' current waits.
  if (Flag) {
    Active = true;
    StoppedEvent.Reset();
    for (TRunnerThread* t : threads) t->Activate();
    RunningEvent.Set();
  } else {
    Active = false;
    RunningEvent.Reset();
    for (TRunnerThread* t : threads) t->Deactivate();
    StoppedEvent.Set();
  }
}

bool TRunner::InitializeThreads(int32_t& ErrorCode, std::string& ErrorText) {
  std::vector<TRunnerThread*> threads;
  GetThreads(threads);
  for (TRunnerThread* t : threads)
    if (!t->Initialize(ErrorCode, ErrorText)) return false;
  return true;
}

void TRunner::FinalizeThreads() {
  std::vector<TRunnerThread*> threads;
  GetThreads(threads);
  // Threads are finalized in the reverse of their initialization order.
  for (size_t i = threads.size(); i-- > 0;) threads[i]->Finalize();
}

void TRunner::WaitIdle() {
  std::vector<TRunnerThread*> threads;
  GetThreads(threads);
  std::vector<TEvent*> idle;
  for (TRunnerThread* t : threads) idle.push_back(&t->IdleEvent);
  // SetActive(false) is repeated under the drive lock each 100 ms round until every IdleEvent is
  // set at the same moment; the wait itself runs outside the lock.
  do {
    TLockGuard guard(Drive);
    SetActive(false);
  } while (!TEvent::WaitAll(idle, 100));
}

void TRunner::WaitExit() {
  std::vector<TRunnerThread*> threads;
  GetThreads(threads);
  for (TRunnerThread* t : threads) t->Join();
}

void TRunner::StartThreads() {
  std::vector<TRunnerThread*> threads;
  GetThreads(threads);
  for (TRunnerThread* t : threads) t->Start();
}

void TRunner::StopThreads() {
  std::vector<TRunnerThread*> threads;
  GetThreads(threads);
  Active = false;
  for (TRunnerThread* t : threads) {
    t->Terminate();
    t->Deactivate();
  }
  // Both events are set so that threads blocked at the gate or in WaitAny wake and see Terminated.
  RunningEvent.Set();
  StoppedEvent.Set();
  WaitExit();
}

TSingleRunner::~TSingleRunner() { StopThreads(); }

void TSingleRunner::GetThreads(std::vector<TRunnerThread*>& Threads) {
  if (thread_) Threads.push_back(thread_.get());
}

void TSingleRunner::SetThread(std::unique_ptr<TRunnerThread> Thread) {
  // The thread starts as soon as it is handed over.
  thread_ = std::move(Thread);
  if (thread_) thread_->Start();
}

}  // namespace dvdrv
