/*
 * Runs one mount of the drive on its own thread: InitializeDrive, then up to three attempts at the
 * Dokan main loop with pauses between them, then WindDown, which stops runners, shuts the drive
 * down and clears its nodes. On the drive's side, SetMounted starts or stops these threads and
 * keeps finished ones until reaped. mountState_ goes to 1 when a thread starts, to 2 at the first
 * callback and back to 0 at wind-down. UnmountAfterError only stops the thread under the lock, and
 * the host unmount is requested later in Left.
 */
#include "dvdrv/Mount.h"

#include "Common/Error.h"
#include "Common/Format.h"

namespace dvdrv {

namespace {

struct TDokanFailure {
  int32_t Result;
  int32_t Code;
  const char* Text;
};
// Results not in this table keep the generic 0x10001 failure.
constexpr TDokanFailure kDokanFailures[] = {
    {kDokanError, 0x10001, "Virtual drive failure"},
    {kDokanDriveLetterError, 0x10002, "Bad drive letter"},
    {kDokanDriverInstallError, 0x10003, "Cannot install driver"},
    {kDokanStartError, 0x10004, "Cannot start driver"},
    {kDokanMountError, 0x10005, "Cannot mount the drive on the specified drive letter"},
};
// Between attempts up to five waits of one second, each ending early when stopEvent_ is set.
constexpr int kMountAttempts = 3;
constexpr int kRetrySleeps = 5;
constexpr int64_t kRetrySleepMs = 1000;

}  // namespace

TMountThread::TMountThread(TDrive& drive) : Drive(drive), stopEvent_(drive.Clock(), true, false) {}

TMountThread::~TMountThread() { Join(); }

void TMountThread::Start() { thread_ = std::thread([this] { Execute(); }); }

void TMountThread::Join() {
  if (thread_.joinable()) thread_.join();
}

void TMountThread::Execute() {
  MountLoop();
  WindDown();
  // Set last so ReapMountThreads joins only threads that have finished.
  ended_ = true;
}

void TMountThread::MountLoop() {
  try {
    // Reset before initialization; a linker makes the drive offline again until its server
    // answers.
    Drive.Offline = false;
    int32_t code = 0;
    std::string text;
    bool ok = Drive.InitializeDrive(this, code, text);
    if (!ok) {
      // Errors are stored under the drive lock.
      TLockGuard guard(Drive);
      Drive.ErrorCode = code;
      Drive.ErrorText = text;
    }
    if (!ok || Terminated()) return;
    Options = TDokanOptions{};
    Options.DriveLetter = char16_t(Drive.DriveLetter());
    Options.ThreadCount = uint16_t(Drive.DokanThreadCount());
    Options.Options = kDokanOptionKeepAlive;
    Options.GlobalContext = &Drive;
    Drive.LogFmt("Mounting drive on %s:\\ ...", {std::string(1, Drive.DriveLetter())});
    const std::string mountPoint = Drive.MountPoint();
    for (int attempt = 0; attempt < kMountAttempts && !Terminated(); ++attempt) {
      // Blocks while mounted; terminated_ is passed so the loop can be told to end.
      int32_t result = Drive.Dokan().Main(Options, mountPoint, DriveOperations(), terminated_);
      // A successful return means the drive was mounted and later unmounted, so no further attempt
      // is made.
      if (result == kDokanSuccess) {
        Drive.Log("Drive unmounted");
        break;
      }
      {
        TLockGuard guard(Drive);
        Drive.ErrorCode = 0x10001;
        Drive.ErrorText = "Virtual drive failure";
        for (const TDokanFailure& f : kDokanFailures)
          if (f.Result == result) {
            Drive.ErrorCode = f.Code;
            Drive.ErrorText = f.Text;
          }
        Drive.LogFmt("Drive mount failed. Error Code: %.8x. Error details: \"%s\"",
                     {Drive.ErrorCode, Drive.ErrorText});
      }
      // No wait follows the last attempt.
      if (attempt + 1 < kMountAttempts)
        for (int i = 0; i < kRetrySleeps && !Terminated(); ++i) stopEvent_.Wait(kRetrySleepMs);
    }
  } catch (const std::exception& e) {
    TLockGuard guard(Drive);
    Drive.ErrorCode = kMountSystemErrorCode;
    // An exception with an empty message gets "Unspecified error".
    Drive.ErrorText = Common::FillText(kMountSystemErrorText, *e.what() ? e.what() : "Unspecified error");
  } catch (...) {
    TLockGuard guard(Drive);
    Drive.ErrorCode = kMountSystemErrorCode;
    Drive.ErrorText = Common::FillText(kMountSystemErrorText, "Unspecified error");
  }
}

void TMountThread::WindDown() {
  Drive.LogSeparator();
  Drive.Log("Stopping drive activity...");
  {
    TLockGuard guard(Drive);
    // The linker is deactivated first so it cannot bring the runners back while they stop.
    if (Drive.LinkerRunner) Drive.LinkerRunner->SetActive(false);
    Drive.StopRunners();
  }
  Drive.WaitRunnersIdle();
  if (Drive.LinkerRunner) Drive.LinkerRunner->WaitIdle();
  Drive.Log("Drive stopped");
  Drive.ShutdownDrive();
  TLockGuard guard(Drive);
  Drive.ClearNodes();
  // A thread whose SetMounted caller waits was already detached from MountThread there.
  if (FreeOnTerminate && Drive.MountThread == this) Drive.MountThread = nullptr;
  Drive.mountState_ = 0;
  Drive.NotifyMountState();
}

// Called with the drive lock held, by RequestUnmount and UnmountAfterError.
void TMountThread::StopForUnmount() {
  terminated_ = true;
  stopEvent_.Set();
  Drive.LogSeparator();
  Drive.Log("Unmounting drive...");
  Drive.StopRunners();
}

void TMountThread::RequestUnmount() {
  {
    TLockGuard guard(Drive);
    StopForUnmount();
  }
  // Requested without the lock, since unmounting may need callbacks that take it.
  if (Drive.MountState() > 0) Drive.Dokan().Unmount(char16_t(Drive.DriveLetter()));
}

// ---- the drive's side ----

TDokan& TDrive::Dokan() { return FuseDokan(); }

bool TDrive::InitializeDrive(TMountThread* Thread, int32_t& ErrorCode, std::string& ErrorText) {
  // The linker's start-up sets the drive offline; the drive goes online here
  // only when its server answers now, otherwise the linker brings it online.
  if (LinkerRunner && !LinkerRunner->InitializeThreads(ErrorCode, ErrorText)) return false;
  if (LinkerRunner && StartOnline()) {
    TLockGuard guard(*this);
    SetOffline(false);
  }
  // Offline means runners are not initialized here; the linker does it when the server answers.
  bool ok = Offline || InitializeRunners(ErrorCode, ErrorText);
  TLockGuard guard(*this);
  // A thread already told to stop does not start runners.
  if (ok && !Offline && !Thread->Terminated()) StartRunners();
  if (ok && LinkerRunner) LinkerRunner->SetActive(true);
  return ok;
}

void TDrive::ShutdownDrive() {
  FinalizeRunners();
  if (LinkerRunner) LinkerRunner->FinalizeThreads();
}

void TDrive::ReapMountThreads(bool All) {
  for (size_t i = 0; i < mountThreads_.size();) {
    TMountThread* t = mountThreads_[i].get();
    // The current mount thread is always kept, and unfinished threads unless All.
    if (t == MountThread || !(All || t->Ended())) {
      ++i;
      continue;
    }
    t->Join();
    // The index is not advanced after erasing, since the next thread moved into slot i.
    mountThreads_.erase(mountThreads_.begin() + ptrdiff_t(i));
  }
}

void TDrive::SetMounted(bool Mount, bool Wait) {
  TMountThread* stopping = nullptr;
  {
    TLockGuard guard(*this);
    ErrorCode = 0;
    ErrorText.clear();
    // Error fields are cleared even when the request changes nothing.
    if (Mount == (MountThread != nullptr)) return;
    if (Mount) {
      ReapMountThreads(false);
      // Mounting; EnterCallback raises it to 2 on the first callback.
      mountState_ = 1;
      mountThreads_.push_back(std::make_unique<TMountThread>(*this));
      MountThread = mountThreads_.back().get();
      MountThread->Start();
      NotifyMountState();
      return;
    }
    stopping = MountThread;
    if (Wait) {
      // The waiting caller joins this thread itself; otherwise MountThread stays set until
      // WindDown clears it.
      stopping->FreeOnTerminate = false;
      MountThread = nullptr;
    }
  }
  // The host's unmount may need its callbacks, which need the lock.
  stopping->RequestUnmount();
  if (!Wait) return;
  stopping->Join();
  TLockGuard guard(*this);
  // The joined thread is no longer MountThread, so this reap removes it.
  ReapMountThreads(false);
}

void TDrive::UnmountAfterError() {
  // The host's unmount is asked for once the lock is left (Left).
  if (!MountThread || MountThread->Terminated()) return;
  MountThread->StopForUnmount();
  unmountWhenLeft_ = true;
}

void TDrive::Left() {
  // exchange makes the deferred unmount happen once.
  if (unmountWhenLeft_.exchange(false) && MountState() > 0) Dokan().Unmount(char16_t(DriveLetter()));
}

void TDrive::EnterCallback() {
  // Only the first callback after mounting notifies and logs; later ones return before locking.
  if (mountState_.exchange(2) == 2) return;
  TLockGuard guard(*this);
  NotifyMountState();
  Log("Drive successfully mounted");
}

void TDrive::ReportConnectionLost() {
  ConnectionLost = true;
  // Waking the linker lets it go offline without waiting out its five-second interval.
  if (LinkerRunner) LinkerRunner->Wake();
}

}  // namespace dvdrv
