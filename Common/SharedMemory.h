// The block the tray program shares with the file-manager extension: POSIX
// shared memory "/DravelDataMapping-<uid>", mode 0600, exactly 3361 bytes,
// 32-bit little-endian integers and zero-terminated UTF-8 texts in fixed cells.
// The layout is written down in doc/shared-block.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Common {

#pragma pack(push, 1)
struct TSharedBlock {
  int32_t RequestCount;  // changed only by an atomic increment
  int32_t Command;
  int32_t Argument;
  int32_t Result;
  int32_t LastError;
  int32_t Output;
  // The tray program's endpoint: its process id, reached through the per-user
  // socket; 0 when it is not running.
  int32_t NotifyWindow;
  char Path[261];
  char Caption[2][512];
  char HelpText[2][512];
  char Verb[2][512];
};
#pragma pack(pop)

static_assert(sizeof(TSharedBlock) == 3361);
static_assert(offsetof(TSharedBlock, NotifyWindow) == 24);
static_assert(offsetof(TSharedBlock, Path) == 28);
static_assert(offsetof(TSharedBlock, Caption) == 289);
static_assert(offsetof(TSharedBlock, HelpText) == 1313);
static_assert(offsetof(TSharedBlock, Verb) == 2337);

// The process-wide view, null while the block is not open.
extern TSharedBlock* SharedBlock;

// The block's name for this user.
std::string SharedBlockName();

// Creates the block (zero-filled) or, when it exists already, opens it keeping
// its contents; with OpenOnly, opens an existing block only. Throws
// std::system_error on failure. The block must not be open yet. Name is for
// tests; both sides of the conversation use the default.
void OpenSharedBlock(bool OpenOnly, const std::string& Name = SharedBlockName());
void CloseSharedBlock();

// Copies Text into a cell of CellSize bytes, cut at a UTF-8 character boundary
// so that the terminating zero always fits.
void WriteBlockText(char* Cell, size_t CellSize, const std::string& Text);
// Reads a cell up to its terminating zero or its end, whichever comes first.
std::string ReadBlockText(const char* Cell, size_t CellSize);

}  // namespace Common
