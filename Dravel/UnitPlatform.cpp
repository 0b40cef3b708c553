/*
 * Connects the program's abstract services to the desktop and to the two native libraries: Qt
 * message boxes and dialogs, the desktop opener, the clocks and the X11 idle time, session
 * commands through systemctl and loginctl, and the tray balloon. TDriveExports loads the drive
 * library at run time and binds each function it uses; each wrapper then checks loaded_ and
 * returns a neutral value (0, empty text, or -1 from Mount) when the library was not found or a
 * symbol was missing. TBackupExports calls the backup library directly and turns its C strings
 * into std::string.
 */
#include "Dravel/UnitPlatform.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>

#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

#include "Dravel/UnitMisc.h"
#include "Platform/Text.h"
#include "dvbkp/dvbkp.h"

namespace Dravel {

TBoxResult TQtDialogs::MessageBox(QWidget* Owner, const std::string& Text, const std::string& Title, TBoxKind Kind,
                                  TBoxButtons Buttons) {
  QMessageBox box(Owner);
  QString text = QString::fromStdString(Text);
  // Texts may carry \r\n line breaks; they are reduced to \n before the box shows them.
  text.replace("\r\n", "\n");
  box.setText(text);
  // An empty title falls back to the program's name.
  box.setWindowTitle(QString::fromStdString(Title.empty() ? std::string("Dravel") : Title));
  box.setIcon(Kind == bkError     ? QMessageBox::Critical
              : Kind == bkWarning ? QMessageBox::Warning
              : Kind == bkQuestion ? QMessageBox::Question
                                   : QMessageBox::Information);
  box.setStandardButtons(Buttons == bbYesNoCancel ? QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel
                         : Buttons == bbYesNo    ? QMessageBox::Yes | QMessageBox::No
                         : Buttons == bbOkCancel ? QMessageBox::Ok | QMessageBox::Cancel
                                                 : QMessageBox::Ok);
  // With no owner there is no parent window to stack on, so the box is kept above other windows.
  if (!Owner) box.setWindowFlag(Qt::WindowStaysOnTopHint);
  int r = box.exec();
  // With Yes/No/Cancel, anything but Yes or No (a box closed with Escape, for one) is Cancel; with
  // Ok/Cancel only Ok is brOk; otherwise Yes and No map directly and the plain Ok box gives brOk.
  if (Buttons == bbYesNoCancel && r != QMessageBox::Yes && r != QMessageBox::No) return brCancel;  // Escape too
  if (Buttons == bbOkCancel) return r == QMessageBox::Ok ? brOk : brCancel;
  return r == QMessageBox::Yes ? brYes : r == QMessageBox::No ? brNo : brOk;
}

int TQtDialogs::ShowModal(QDialog* Form) {
  // The dialog is raised and activated before its modal loop starts, so it comes to the front even
  // when it is opened from the tray.
  Form->raise();
  Form->activateWindow();
  return Form->exec();
}

std::string TQtDialogs::SaveFileName(QWidget* Owner, const std::string& Title, const std::string& Filter,
                                     const std::string& Preset) {
  // Preset is the starting file name or folder; Qt returns an empty string when the user cancels,
  // and that empty string is what the caller gets.
  return QFileDialog::getSaveFileName(Owner, QString::fromStdString(Title), QString::fromStdString(Preset),
                                      QString::fromStdString(Filter))
      .toStdString();
}

namespace {
// The shell's error is passed on through errno, so callers of OpenUrl and OpenFolder can read it
// after a false result.
bool Opened(const TShellResult& Result) {
  errno = Result.Error;
  return Result.Ok;
}
}  // namespace

bool TDesktopOpener::OpenUrl(const std::string& Url) { return Opened(shell_.Open(Url)); }

bool TDesktopOpener::OpenFolder(const std::string& Path) { return Opened(shell_.Open(Path)); }

TDateTime TSystemClock::Now() { return Platform::Now(); }

int64_t TSystemClock::TickMs() {
  using namespace std::chrono;
  // steady_clock is monotonic, so ticks never go backwards when the wall clock is changed; only
  // differences between two ticks carry meaning.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

// The parts of Xlib and of the screen-saver extension the idle time needs,
// looked up at run time so that the program starts where they are missing.
struct TXssInfo {
  // Matches the layout of the screen-saver extension's info record, so that its Idle field
  // (milliseconds since the last input) can be read without the extension's headers.
  unsigned long Window;
  int State, Kind;
  unsigned long TilOrSince, Idle, EventMask;
};
struct TIdleSource {
  void* display = nullptr;
  unsigned long root = 0;
  void* info = nullptr;
  int (*query)(void*, unsigned long, void*) = nullptr;
  // Without DISPLAY, without either library, or without any one of the symbols, the source stays
  // empty: display or info stays null and IdleMs answers -1.
  TIdleSource() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return;
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    // libXss is tried only once libX11 has loaded; both stay loaded for the life of the process,
    // since the function pointers point into them.
    void* xss = x11 ? ::dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!xss) return;
    auto open = reinterpret_cast<void* (*)(const char*)>(::dlsym(x11, "XOpenDisplay"));
    auto rootOf = reinterpret_cast<unsigned long (*)(void*)>(::dlsym(x11, "XDefaultRootWindow"));
    auto has = reinterpret_cast<int (*)(void*, int*, int*)>(::dlsym(xss, "XScreenSaverQueryExtension"));
    auto alloc = reinterpret_cast<void* (*)()>(::dlsym(xss, "XScreenSaverAllocInfo"));
    query = reinterpret_cast<int (*)(void*, unsigned long, void*)>(::dlsym(xss, "XScreenSaverQueryInfo"));
    if (!open || !rootOf || !has || !alloc || !query) return;
    display = open(name);
    int event = 0, error = 0;
    // A display without the screen-saver extension is treated as no display at all.
    if (!display || !has(display, &event, &error)) {
      display = nullptr;
      return;
    }
    root = rootOf(display);
    info = alloc();
  }
  int64_t IdleMs() {
    // -1 means that the idle time is unknown, either because the source is empty or because the
    // query failed.
    if (!display || !info || !query(display, root, info)) return -1;
    return int64_t(static_cast<TXssInfo*>(info)->Idle);
  }
};

}  // namespace

int64_t TSystemClock::IdleMs() {
  // A function-local static: the display is opened on the first call only, and every later call
  // reuses it.
  static TIdleSource source;
  return source.IdleMs();
}

// An exit status of 0 counts as success; a command that cannot start, crashes or fails gives
// false.
bool TSessionManager::Reboot() { return QProcess::execute("systemctl", {"reboot"}) == 0; }
bool TSessionManager::Shutdown() { return QProcess::execute("systemctl", {"poweroff"}) == 0; }
bool TSessionManager::Logout() {
  const char* session = std::getenv("XDG_SESSION_ID");
  // Without a session id there is no session to terminate, so the logout fails at once.
  if (!session || !*session) return false;
  return QProcess::execute("loginctl", {"terminate-session", session}) == 0;
}

TDriveExports::TDriveExports(const std::string& ApplicationFolder) {
  const char* override = std::getenv("DRAVEL_DVDRV");
  // ApplicationFolder is joined without a separator, so it must end with '/'. The candidates are
  // tried in order: the DRAVEL_DVDRV override, beside the program, two folders relative to it,
  // then the loader's default search.
  std::string candidates[] = {override ? override : "", ApplicationFolder + "libdvdrv.so",
                              ApplicationFolder + "../dvdrv/libdvdrv.so", ApplicationFolder + "../lib/dravel/libdvdrv.so",
                              "libdvdrv.so"};
  void* library = nullptr;
  for (const std::string& c : candidates)
    if (!c.empty() && (library = ::dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL))) break;
  if (!library) return;
  bool all = true;
  // get casts the dlsym result to the exact type of the member it is given, and clears all as soon
  // as any symbol is missing.
  auto get = [&](auto& f, const char* name) {
    f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(::dlsym(library, name));
    all = all && f != nullptr;
  };
  get(mount_, "FS_Mount");
  get(unmount_, "FS_Unmount");
  get(unmountAll_, "FS_UnmountAll");
  get(state_, "FS_GetMountState");
  get(errorCode_, "FS_GetMountErrorCode");
  get(errorText_, "FS_GetMountErrorText");
  get(offline_, "FS_GetOffline");
  get(username_, "FS_GetUsername");
  get(password_, "FS_GetPassword");
  get(letter_, "FS_GetDriveLetter");
  get(bandwidth_, "FS_AssignBandwidthLimits");
  get(lock_, "FS_Lock");
  get(unlock_, "FS_Unlock");
  get(count_, "FS_GetWriteQueueCount");
  get(volume_, "FS_GetWriteQueueVolume");
  get(currentPath_, "FS_GetWriteQueueCurrentPath");
  get(currentProgress_, "FS_GetWriteQueueCurrentProgress");
  get(speed_, "FS_GetWriteQueueSpeed");
  get(nodeStatus_, "FS_GetNodeStatus");
  get(nodeCount_, "FS_GetNodeWriteQueueCount");
  get(nodeVolume_, "FS_GetNodeWriteQueueVolume");
  get(requestType_, "FS_GetWriteRequestType");
  get(requestSlot_, "FS_GetWriteRequestDriveIndex");
  get(requestErrorText_, "FS_GetWriteRequestErrorText");
  get(requestErrorCode_, "FS_GetWriteRequestErrorCode");
  get(requestPath_, "FS_GetWriteRequestPath");
  get(requestFileName_, "FS_GetWriteRequestFileName");
  get(setRequestStatus_, "FS_SetWriteRequestStatus");
  get(syncFileName_, "FS_GetSyncWriteFileName");
  get(syncDate1_, "FS_GetSyncWriteDate1");
  get(syncDate2_, "FS_GetSyncWriteDate2");
  get(setSyncStatus_, "FS_SetSyncWriteStatus");
  get(usedCache_, "FS_GetUsedCacheSpace");
  get(clearCache_, "FS_ClearCache");
  // All or nothing: the program speaks to one version of the library.
  loaded_ = all;
}

namespace {
// Library texts may be null and then read as empty; the std::string takes its own copy of the
// characters at once.
std::string Text(const char* s) { return s ? s : ""; }
}  // namespace

void TDriveExports::Lock(int32_t Slot) {
  if (loaded_) lock_(Slot);
}
void TDriveExports::Unlock(int32_t Slot) {
  if (loaded_) unlock_(Slot);
}
int32_t TDriveExports::GetWriteQueueCount(int32_t Slot) { return loaded_ ? count_(Slot) : 0; }
int64_t TDriveExports::GetWriteQueueVolume(int32_t Slot) { return loaded_ ? volume_(Slot) : 0; }
std::string TDriveExports::GetWriteQueueCurrentPath(int32_t Slot) {
  return loaded_ ? Text(currentPath_(Slot)) : "";
}
int64_t TDriveExports::GetWriteQueueCurrentProgress(int32_t Slot) {
  return loaded_ ? currentProgress_(Slot) : 0;
}
int32_t TDriveExports::GetWriteQueueSpeed(int32_t Slot) { return loaded_ ? speed_(Slot) : 0; }
int32_t TDriveExports::GetNodeStatus(int32_t Slot, const std::string& Path) {
  return loaded_ ? nodeStatus_(Slot, Path.c_str()) : 0;
}
int32_t TDriveExports::GetNodeWriteQueueCount(int32_t Slot, const std::string& Path) {
  return loaded_ ? nodeCount_(Slot, Path.c_str()) : 0;
}
int64_t TDriveExports::GetNodeWriteQueueVolume(int32_t Slot, const std::string& Path) {
  return loaded_ ? nodeVolume_(Slot, Path.c_str()) : 0;
}
int32_t TDriveExports::GetWriteRequestType(void* Request) { return loaded_ ? requestType_(Request) : 0; }
int32_t TDriveExports::GetWriteRequestDriveIndex(void* Request) { return loaded_ ? requestSlot_(Request) : 0; }
int32_t TDriveExports::GetWriteRequestErrorCode(void* Request) {
  return loaded_ ? requestErrorCode_(Request) : 0;
}
std::string TDriveExports::GetWriteRequestErrorText(void* Request) {
  return loaded_ ? Text(requestErrorText_(Request)) : "";
}
std::string TDriveExports::GetWriteRequestPath(void* Request) {
  return loaded_ ? Text(requestPath_(Request)) : "";
}
std::string TDriveExports::GetWriteRequestFileName(void* Request) {
  return loaded_ ? Text(requestFileName_(Request)) : "";
}
void TDriveExports::SetWriteRequestStatus(void* Request, int32_t Status) {
  if (loaded_) setRequestStatus_(Request, Status);
}
std::string TDriveExports::GetSyncWriteFileName(void* Request) {
  return loaded_ ? Text(syncFileName_(Request)) : "";
}
TDateTime TDriveExports::GetSyncWriteDate1(void* Request) { return loaded_ ? syncDate1_(Request) : 0; }
TDateTime TDriveExports::GetSyncWriteDate2(void* Request) { return loaded_ ? syncDate2_(Request) : 0; }
void TDriveExports::SetSyncWriteStatus(void* Request, int32_t Status) {
  if (loaded_) setSyncStatus_(Request, Status);
}
int64_t TDriveExports::GetUsedCacheSpace(int32_t Slot) { return loaded_ ? usedCache_(Slot) : 0; }
void TDriveExports::ClearCache(int32_t Slot) {
  if (loaded_) clearCache_(Slot);
}

// When the library is not loaded, Mount answers -1 and the getters answer 0, false or empty text;
// the setters then do nothing.
int32_t TDriveExports::Mount(const Common::TMountConfiguration& Config) { return loaded_ ? mount_(Config) : -1; }
void TDriveExports::Unmount(int32_t Slot) {
  if (loaded_) unmount_(Slot);
}
void TDriveExports::UnmountAll() {
  if (loaded_) unmountAll_();
}
int32_t TDriveExports::GetMountState(int32_t Slot) { return loaded_ ? state_(Slot) : 0; }
int32_t TDriveExports::GetMountErrorCode(int32_t Slot) { return loaded_ ? errorCode_(Slot) : 0; }
std::string TDriveExports::GetMountErrorText(int32_t Slot) { return loaded_ ? Text(errorText_(Slot)) : ""; }
// Only the low byte of the library's answer is read as the boolean.
bool TDriveExports::GetOffline(int32_t Slot) { return loaded_ && (offline_(Slot) & 0xFF) != 0; }
std::string TDriveExports::GetUsername(int32_t Slot) { return loaded_ ? Text(username_(Slot)) : ""; }
std::string TDriveExports::GetPassword(int32_t Slot) { return loaded_ ? Text(password_(Slot)) : ""; }
int32_t TDriveExports::GetDriveLetter(int32_t Slot) { return loaded_ ? letter_(Slot) : 0; }
void TDriveExports::AssignBandwidthLimits(int32_t Upload, int32_t Download) {
  if (loaded_) bandwidth_(Upload, Download);
}

int32_t TBackupExports::State() { return BK_GetState(); }
void TBackupExports::Stop() {
  // A state of 0 is where the stop loop ends, so Stop returns at once when the state is already 0.
  if (BK_GetState() == 0) return;
  // After BK_Stop the state is polled every 50 ms, at most 600 times: about 30 seconds before the
  // exit goes on regardless.
  BK_Stop();
  // The task ends at its next step; bounded, so a stuck server cannot hold the exit.
  for (int i = 0; i < 600 && BK_GetState() != 0; ++i) ::usleep(50000);
}
void TBackupExports::AssignBandwidthLimits(int32_t Upload, int32_t Download) {
  BK_AssignBandWidthLimits(Upload, Download);
}
namespace {
std::string Copy(const char* s) { return s ? s : ""; }
}  // namespace
void TBackupExports::SetConnections(int32_t Count) { BK_SetConnections(Count); }
int32_t TBackupExports::ErrorCode() { return BK_GetErrorCode(); }
std::string TBackupExports::ErrorText() { return Copy(BK_GetErrorText()); }
bool TBackupExports::IsReady() { return BK_IsReady() != 0; }
void TBackupExports::Clear() { BK_Clear(); }
void TBackupExports::Read(const Common::TBackupEngineConfiguration& P) { BK_Read(P, 0); }
void TBackupExports::Write(const Common::TBackupEngineConfiguration& P) { BK_Write(P); }
void TBackupExports::Restore(const Common::TBackupEngineConfiguration& P, TRestoreFolderTest Folders,
                             TRestoreFileTest Files, const std::u16string& Destination) {
  // The destination goes to the library as a UTF-16 pointer that stays valid only for the length
  // of this call.
  BK_Restore(P, Folders, Files, Destination.c_str());
}
void TBackupExports::Delete(const Common::TBackupEngineConfiguration& P) { BK_Delete(P); }
void TBackupExports::Restart(const Common::TBackupEngineConfiguration& P) { BK_Restart(P); }
void TBackupExports::Lock() { BK_Lock(); }
void TBackupExports::Unlock() { BK_Unlock(); }
int32_t TBackupExports::BackupCount() { return BK_GetBackupCount(); }
TDateTime TBackupExports::BackupDate(int32_t i) { return BK_GetBackupDate(i); }
int32_t TBackupExports::BackupState(int32_t i) { return BK_GetBackupState(i); }
int32_t TBackupExports::BackupRootCount(int32_t i) { return BK_GetBackupRootCount(i); }
TBackupNode TBackupExports::BackupRoot(int32_t i, int32_t r) { return BK_GetBackupRoot(i, r); }
int32_t TBackupExports::NodeType(TBackupNode n) { return BK_GetNodeType(n); }
std::string TBackupExports::NodeName(TBackupNode n) {
  const char16_t* name = BK_GetNodeName(n);
  // Node names come as UTF-16 and are converted to UTF-8; a null name gives an empty string.
  return name ? Platform::Utf16ToUtf8(name) : "";
}
int32_t TBackupExports::NodeState(TBackupNode n) { return BK_GetNodeState(n); }
int64_t TBackupExports::NodeSize(TBackupNode n) { return BK_GetNodeSize(n); }
TDateTime TBackupExports::NodeDate(TBackupNode n) { return BK_GetNodeDate(n); }
int32_t TBackupExports::SubNodeCount(TBackupNode n) { return BK_GetSubNodeCount(n); }
TBackupNode TBackupExports::SubNode(TBackupNode n, int32_t i) { return BK_GetSubNode(n, i); }
int64_t TBackupExports::UsedSpace() { return BK_GetUsedSpace(); }
int64_t TBackupExports::AvailableSpace() { return BK_GetAvailableSpace(); }
int32_t TBackupExports::JobCount() { return BK_GetJobCount(); }
int64_t TBackupExports::JobVolume() { return BK_GetJobVolume(); }
std::string TBackupExports::CurrentJob() { return Copy(BK_GetCurrentJob()); }
int64_t TBackupExports::CurrentJobProgress() { return BK_GetCurrentJobProgress(); }
int32_t TBackupExports::Speed() { return BK_GetSpeed(); }
int32_t TBackupExports::ErrorCount() { return BK_GetErrorCount(); }
std::string TBackupExports::Errors(const std::string& FileHeader, const std::string& FolderHeader,
                                   const std::string& GroupFormat) {
  return Copy(BK_GetErrors(FileHeader.c_str(), FolderHeader.c_str(), GroupFormat.c_str()));
}
bool TBackupExports::EnumerateBackupNames(const Common::TBackupEngineConfiguration& P, std::string& Names,
                                          int32_t& ErrorCode, std::string& ErrorText) {
  const char* names = nullptr;
  const char* text = nullptr;
  ErrorCode = 0;
  // ErrorCode is reset first, so it reads 0 when the library leaves it unset; names and text may
  // stay null, and Copy turns them into empty strings. Only the low byte of the result counts.
  bool ok = (BK_EnumerateBackupNames(P, &names, &ErrorCode, &text) & 0xFF) != 0;
  Names = Copy(names);
  ErrorText = Copy(text);
  return ok;
}

bool BalloonItselfClicked() {
  // A notification server's click comes with no button held.
  if (QGuiApplication::mouseButtons() == Qt::NoButton) return true;
  // Any other button held means the click was somewhere else. With the left button, it counts only
  // when the widget under the cursor belongs to Qt's own balloon window (QBalloonTip).
  if (QGuiApplication::mouseButtons() != Qt::LeftButton) return false;
  QWidget* under = QApplication::widgetAt(QCursor::pos());
  return under && under->window()->inherits("QBalloonTip");
}

TQtTrayHost::TQtTrayHost() = default;

void TQtTrayHost::ShowMessage(const QString& Title, const QString& Text, int Kind, int DurationMs) {
  // bkWarn and bkFail pick the warning and critical icons; any other kind shows the information
  // icon.
  QSystemTrayIcon::MessageIcon icon = Kind == bkWarn   ? QSystemTrayIcon::Warning
                                      : Kind == bkFail ? QSystemTrayIcon::Critical
                                                       : QSystemTrayIcon::Information;
  // A duration of 0 or less shows the balloon for 10000 ms, that is 10 seconds.
  tray_.showMessage(Title, Text, icon, DurationMs > 0 ? DurationMs : 10000);
}

}  // namespace Dravel
