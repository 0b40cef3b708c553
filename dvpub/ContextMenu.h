// The menu logic of the file-manager extension, shared by the Nautilus module
// and the dvpub command. It holds nothing about drives or accounts: it asks the
// running tray program (TrayChannel.h), which answers 0x708 with the number of
// items and writes their captions, help texts and verbs in the shared block
// (Common/SharedMemory.h). No Qt, no GLib: plain POSIX and the C++ library.
//
// One TDravelContextMenu per right-click, used by one thread:
// Initialize(the selected paths), QueryContextMenu, then maybe InvokeCommand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dvpub/TrayChannel.h"

namespace dvpub {

// Result codes as the menu interface of the design gives them.
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kFail = int32_t(0x80004005);        // E_FAIL
inline constexpr int32_t kInvalidArgument = int32_t(0x80070057);  // E_INVALIDARG
// The longest path the block's Path cell holds (and its terminating zero).
inline constexpr size_t kMaxBlockPath = 260;

struct TMenuItem {
  std::string Caption;   // "Publier sur Selvo", "Partager sur Selvo" (localized by the tray)
  std::string HelpText;  // status-bar text
  std::string Verb;      // "PublishOnSelvo", "ShareOnSelvo"
};

// What InvokeCommand receives: the index of a chosen item, or a verb string.
struct TInvokeCommandInfo {
  const char* Verb = nullptr;  // non-null: a command named by its verb
  int Index = 0;
};

class TDravelContextMenu {
 public:
  explicit TDravelContextMenu(TTrayChannel Channel = {});

  // The selected paths (absolute, UTF-8). None gives kFail.
  int32_t Initialize(std::vector<std::string> Paths);
  // Asks the tray program which items to show. Items gets 0, 1 or 2 entries;
  // the result is the number of items, or kFail when there are none.
  int32_t QueryContextMenu(std::vector<TMenuItem>& Items);
  // Chooses an item offered by the last query: publish (index 0) or share (1)
  // of the one selected path. A verb string is refused with kFail, as is an
  // index that was not offered; kFail too when the tray program did not take
  // the request.
  int32_t InvokeCommand(const TInvokeCommandInfo& Info);

  // The steps of the above, for hosts that keep the items themselves.
  int AddItems(std::vector<TMenuItem>& Items);
  bool Invoke(int Index);
  int ItemsOffered() const { return offered_; }
  const std::string& LastError() const { return error_; }

 private:
  bool OpenBlock();
  void PutBlockPath(const std::string& Path);

  TTrayChannel channel_;
  std::vector<std::string> paths_;
  int offered_ = 0;
  std::string error_;
};

}  // namespace dvpub
