// The file-manager side of the conversation with the tray program: one request
// over the per-user socket $XDG_RUNTIME_DIR/dravel/dravel.socket (or
// /tmp/dravel-<uid>/dravel.socket without a runtime folder), as the tray's
// TSingleInstance serves it: a 32-bit message, for the item requests a 32-bit
// length and the path in UTF-8, then the tray's 32-bit answer. Integers are
// little-endian. Plain POSIX: this code runs inside the file manager's process.
//
// The request is only sent to the user's own tray program: the socket's
// folder must be a directory of the user with mode 0700, the socket the
// user's, and the peer's credentials (SO_PEERCRED) the user's uid. Connecting,
// writing and reading share one deadline, so a tray program that hangs, or a
// socket nobody accepts on, costs at most TimeoutMs.
#pragma once

#include <cstdint>
#include <string>

namespace dvpub {

inline constexpr uint32_t kContextMenuQuery = 0x708;
inline constexpr uint32_t kPublishMessage = 0x709;
inline constexpr uint32_t kShareMessage = 0x70A;
// The longest path the tray program reads from the socket.
inline constexpr uint32_t kMaxRequestPath = 4096;

struct TTrayChannel {
  std::string SocketPath;  // empty: DefaultSocketPath()
  int TimeoutMs = 1000;
  std::string BlockName;   // the shared block; empty: Common::SharedBlockName()
};

// Where the running tray program of this user listens.
std::string DefaultSocketPath();

// Whether Socket lies in a folder of this user with mode 0700 and is this
// user's socket; otherwise Error says why.
bool CheckSocketPlace(const std::string& Socket, std::string* Error);

// Sends Message with Path and waits for the answer. False (with Error in
// English) when the socket is not the user's, nobody answers before the
// deadline, or the peer is someone else; Answer is then 0.
bool SendRequest(const TTrayChannel& Channel, uint32_t Message, const std::string& Path, uint32_t& Answer,
                 std::string* Error = nullptr);

}  // namespace dvpub
