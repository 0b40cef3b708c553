#include "dvpub/ContextMenu.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "Common/SharedMemory.h"
#include "Platform/Fd.h"

namespace dvpub {

namespace {

// Two file managers querying at once would read each other's texts from the
// block: the query and the reading of the texts hold a lock file beside the
// socket. Waiting for it counts against the same deadline as the request.
class TQueryLock {
 public:
  TQueryLock(const std::string& SocketPath, std::chrono::steady_clock::time_point Deadline) {
    const std::string lock = SocketPath.substr(0, SocketPath.rfind('/') + 1) + "menu.lock";
    fd_.Reset(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_.Valid()) return;  // the socket's checks decide; the lock only orders
    while (::flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= Deadline) {
        fd_.Reset();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  Platform::TFd fd_;
};

}  // namespace

TDravelContextMenu::TDravelContextMenu(TTrayChannel Channel) : channel_(std::move(Channel)) {
  if (channel_.SocketPath.empty()) channel_.SocketPath = DefaultSocketPath();
}

// The running tray program made the block; a file manager of a user who does
// not run it leaves no block behind.
bool TDravelContextMenu::OpenBlock() {
  if (Common::SharedBlock) return true;
  try {
    if (channel_.BlockName.empty())
      Common::OpenSharedBlock(true);
    else
      Common::OpenSharedBlock(true, channel_.BlockName);
    return true;
  } catch (const std::exception& e) {
    error_ = std::string("the shared block could not be opened: ") + e.what();
    return false;
  }
}

void TDravelContextMenu::PutBlockPath(const std::string& Path) {
  // The cell holds 260 bytes; a longer path travels on the socket only.
  Common::WriteBlockText(Common::SharedBlock->Path, sizeof Common::SharedBlock->Path,
                         Path.size() <= kMaxBlockPath ? Path : std::string());
}

int32_t TDravelContextMenu::Initialize(std::vector<std::string> Paths) {
  paths_ = std::move(Paths);
  offered_ = 0;
  return paths_.empty() ? kFail : kOk;
}

int TDravelContextMenu::AddItems(std::vector<TMenuItem>& Items) {
  Items.clear();
  offered_ = 0;
  if (paths_.size() != 1) {
    error_ = "one item must be selected";
    return 0;
  }
  const std::string& path = paths_[0];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(channel_.TimeoutMs);
  if (!CheckSocketPlace(channel_.SocketPath, &error_)) return 0;
  TQueryLock lock(channel_.SocketPath, deadline);
  if (OpenBlock()) PutBlockPath(path);
  TTrayChannel channel = channel_;
  channel.TimeoutMs = int(std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
  uint32_t answer = 0;
  if (!SendRequest(channel, kContextMenuQuery, path, answer, &error_)) return 0;
  if (answer > 2) answer = 0;
  if (answer == 0) error_ = "the tray program offers nothing for this path";
  if (answer > 0 && !OpenBlock()) return 0;
  const Common::TSharedBlock& b = *Common::SharedBlock;
  for (uint32_t i = 0; i < answer; ++i)
    Items.push_back({Common::ReadBlockText(b.Caption[i], sizeof b.Caption[i]),
                     Common::ReadBlockText(b.HelpText[i], sizeof b.HelpText[i]),
                     Common::ReadBlockText(b.Verb[i], sizeof b.Verb[i])});
  offered_ = int(answer);
  return offered_;
}

int32_t TDravelContextMenu::QueryContextMenu(std::vector<TMenuItem>& Items) {
  const int n = AddItems(Items);
  return n > 0 ? n : kFail;
}

bool TDravelContextMenu::Invoke(int Index) {
  if (paths_.size() != 1 || Index < 0 || Index >= offered_) {
    error_ = "no such item for this selection";
    return false;
  }
  if (OpenBlock()) PutBlockPath(paths_[0]);
  uint32_t answer = 0;
  if (!SendRequest(channel_, kPublishMessage + uint32_t(Index), paths_[0], answer, &error_)) return false;
  if (answer == 0) {
    error_ = "the tray program refused the request";
    return false;
  }
  return true;
}

int32_t TDravelContextMenu::InvokeCommand(const TInvokeCommandInfo& Info) {
  if (Info.Verb) {
    error_ = "commands are chosen by index, not by verb";
    return kFail;
  }
  return Invoke(Info.Index) ? kOk : kFail;
}

}  // namespace dvpub
