/*
 * Counts a backup selection on its own thread while the GUI polls the atomic counters. The
 * constructor copies the lists and starts Run at once, in its body, after every member is
 * initialised. Run walks the enabled folders recursively through CountFolder, then stats the
 * enabled files, taking each list from its last entry to its first. Terminate is checked between
 * entries. The destructor terminates the count and joins the thread. Done turns true only when Run
 * finishes.
 */
#include "Dravel/UnitSelectionCount.h"
#include "Platform/Fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Dravel {

TSelectionMonitorThread::TSelectionMonitorThread(const TSelectionLists& Lists) : lists_(Lists) {
  thread_ = std::thread([this] { Run(); });
}

TSelectionMonitorThread::~TSelectionMonitorThread() {
  Terminate();
  Wait();
}

void TSelectionMonitorThread::Wait() {
  if (thread_.joinable()) thread_.join();
}

void TSelectionMonitorThread::Run() {
  // The lowest priority there is: the count only uses what nobody else wants.
  sched_param none{};
  // A failure to switch to SCHED_IDLE is ignored; the count then runs at normal priority.
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
  const TWideStringList& folders = lists_[stEnabledFolders];
  for (int i = folders.Count() - 1; i >= 0 && !terminated_; --i)
    if (!folders[i].empty()) CountFolder(AT_FDCWD, folders[i], folders[i]);
  const TWideStringList& files = lists_[stEnabledFiles];
  for (int i = files.Count() - 1; i >= 0 && !terminated_; --i) {
    struct stat st{};
    if (!files[i].empty() && ::lstat(files[i].c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      ++files_;
      bytes_ += st.st_size;
    }
  }
  done_ = true;
}

// Counts the folder as one, then its content; a folder that cannot be listed
// adds nothing more.
void TSelectionMonitorThread::CountFolder(int ParentFd, const std::string& Name, const std::string& Path) {
  ++folders_;
  // The folder is opened relative to its parent's descriptor. O_NOFOLLOW makes a linked folder
  // fail to open, so it counts as one folder with no content.
  Platform::TFd fd(::openat(ParentFd, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return;
  DIR* dir = ::fdopendir(fd.Get());
  if (!dir) return;
  fd.Release();  // the directory stream owns it now
  const std::string prefix = WithTrailingSlash(Path);
  while (!terminated_) {
    dirent* e = ::readdir(dir);
    if (!e) break;
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    unsigned type = e->d_type;
    struct stat st{};
    // Regular entries are stat'ed too, because their size is needed; DT_UNKNOWN is resolved
    // through lstat semantics. Entries typed as links, pipes and so on skip both branches.
    if (type == DT_UNKNOWN || type == DT_REG) {
      if (::fstatat(::dirfd(dir), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      std::string path = prefix + n;
      // Excluded folders match only by their exact full path, built as prefix plus name.
      if (lists_[stDisabledFolders].IndexOf(path) < 0) CountFolder(::dirfd(dir), n, path);
    } else if (type == DT_REG) {
      // The Count() test skips the lookup when there are no excluded files.
      if (lists_[stDisabledFiles].Count() && lists_[stDisabledFiles].IndexOf(prefix + n) >= 0) continue;
      ++files_;
      bytes_ += st.st_size;
    }
  }
  ::closedir(dir);
}

}  // namespace Dravel
