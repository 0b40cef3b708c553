/*
 * Wraps one transfer-library handle per TClient: the constructor opens it, the destructor closes
 * it, and each operation converts UTF-8 paths to UTF-16 and passes the result through Check, which
 * copies the handle's error code and text into the caller's status. The two buffer classes let the
 * library read from caller memory and write into a caller's string, each answering QueryInterface
 * only for its own interface.
 */
#include "dvbkp/Client.h"

#include <cstring>
#include <stdexcept>

#include "Common/Format.h"
#include "Platform/Text.h"
#include "dvfpc/dvfpc.h"

namespace dvbkp {
namespace {

// Compares the whole GUID structure byte by byte.
bool SameGuid(const Common::TGuid& a, const Common::TGuid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

constexpr int32_t kNoInterface = int32_t(0x80004002);

std::u16string Wide(const std::string& s) { return Platform::Utf8ToUtf16(s); }

}  // namespace

int32_t TReadBuffer::QueryInterface(const Common::TGuid& iid, void** object) {
  // Any other ID gets a null object and kNoInterface.
  if (SameGuid(iid, Common::IID_IReadBuffer)) {
    *object = static_cast<Common::IReadBuffer*>(this);
    return 0;
  }
  *object = nullptr;
  return kNoInterface;
}

int32_t TWriteBuffer::QueryInterface(const Common::TGuid& iid, void** object) {
  if (SameGuid(iid, Common::IID_IWriteBuffer)) {
    *object = static_cast<Common::IWriteBuffer*>(this);
    return 0;
  }
  *object = nullptr;
  return kNoInterface;
}

TClient::TClient(int32_t kind) {
  // FP_Open leaves the handle null for an unknown kind; throwing from the constructor means the
  // destructor, and its FP_Close, never runs on that null handle.
  FP_Open(kind, &handle_);
  if (!handle_) throw std::runtime_error(Common::Format("Unsupported client type (%.8x)", {kind}));
}

TClient::~TClient() { FP_Close(&handle_); }

bool TClient::Check(uint8_t result, TError& e) {
  // The error pair is read after every call, success included, so E always holds the latest call's
  // code; a null text becomes empty.
  e.Code = FP_GetErrorCode(handle_);
  const char* text = FP_GetErrorText(handle_);
  e.Text = text ? text : "";
  // Only the low byte of the result counts, and nonzero means success.
  return (result & 0xFF) != 0;
}

bool TClient::Initialize(TError& e) { return Check(FP_Initialize(handle_), e); }

bool TClient::SetConfiguration(const Common::TClientConfiguration& config, TError& e) {
  return Check(FP_SetConfiguration(handle_, config), e);
}

bool TClient::Connect(TError& e) { return Check(FP_Connect(handle_), e); }

void TClient::Disconnect() { FP_Disconnect(handle_); }

bool TClient::Meta(int64_t& used, int64_t& total, TError& e) {
  return Check(FP_Meta(handle_, &used, &total, nullptr), e);
}

bool TClient::DirectoryExists(const std::string& path, bool& exists, TError& e) {
  uint8_t flag = 0;
  // The temporary UTF-16 string lives to the end of the full expression, so its pointer stays
  // valid during the call. Exists is set even on failure, reading false unless the library wrote
  // Flag.
  bool ok = Check(FP_DirectoryExists(handle_, Wide(path).c_str(), &flag), e);
  exists = flag != 0;
  return ok;
}

bool TClient::FileExists(const std::string& path, bool& exists, TError& e) {
  uint8_t flag = 0;
  bool ok = Check(FP_FileExists(handle_, Wide(path).c_str(), &flag), e);
  exists = flag != 0;
  return ok;
}

bool TClient::List(const std::string& path, std::vector<std::pair<std::string, bool>>& entries, TError& e) {
  // Cleared first, so a failed listing leaves no stale entries.
  entries.clear();
  // If the library never sets the count, -1 makes the loop below run zero times.
  int32_t count = -1;
  if (!Check(FP_EnumFilesAndDirs(handle_, Wide(path).c_str(), &count), e)) return false;
  // Names and directory flags are fetched by index from the handle after the enumeration call.
  for (int32_t i = 0; i < count; ++i)
    entries.emplace_back(Platform::Utf16ToUtf8(Platform::WideFromPointer(FP_GetFileName(handle_, i))),
                         FP_GetIsDirectory(handle_, i) != 0);
  return true;
}

bool TClient::CreateDirectory(const std::string& path, TError& e) {
  return Check(FP_CreateRemoteDirectory(handle_, Wide(path).c_str()), e);
}

bool TClient::RemoveDirectory(const std::string& path, TError& e) {
  return Check(FP_RemoveRemoteDirectory(handle_, Wide(path).c_str(), 1), e);
}

bool TClient::DeleteFile(const std::string& path, TError& e) {
  return Check(FP_DeleteRemoteFile(handle_, Wide(path).c_str()), e);
}

bool TClient::Rename(const std::string& from, const std::string& to, TError& e) {
  return Check(FP_RenameRemoteFile(handle_, Wide(from).c_str(), Wide(to).c_str()), e);
}

bool TClient::Copy(const std::string& from, const std::string& to, TError& e) {
  return Check(FP_CopyRemoteFile(handle_, Wide(from).c_str(), Wide(to).c_str()), e);
}

bool TClient::FileSize(const std::string& path, int64_t& size, TError& e) {
  return Check(FP_GetRemoteFileSize(handle_, Wide(path).c_str(), &size), e);
}

bool TClient::PutBinary(const void* data, int32_t length, const std::string& path, int32_t* progress, TError& e) {
  // The buffer wraps the data without copying and lives only for this call; its AddRef and Release
  // do no counting.
  TReadBuffer buffer(data, length);
  return Check(FP_PutBinary(handle_, &buffer, Wide(path).c_str(), progress), e);
}

bool TClient::AppendBinary(const void* data, int32_t length, const std::string& path, int32_t* progress,
                           TError& e) {
  TReadBuffer buffer(data, length);
  return Check(FP_AppendBinary(handle_, &buffer, Wide(path).c_str(), progress), e);
}

bool TClient::GetBinary(const std::string& path, std::string& target, int32_t* progress, TError& e) {
  // The library sizes Target through the buffer's SetSize, a negative size giving an empty string,
  // and writes through GetData.
  TWriteBuffer buffer(target);
  return Check(FP_GetBinary(handle_, Wide(path).c_str(), &buffer, progress), e);
}

bool TClient::GetBinaryOfSize(const std::string& path, int64_t size, std::string& target, int32_t* progress,
                              TError& e) {
  TWriteBuffer buffer(target);
  return Check(FP_GetBinaryOfSize(handle_, Wide(path).c_str(), size, &buffer, progress), e);
}

bool TClient::GetFile(const std::string& remote, const std::string& local, int64_t* progress, TError& e) {
  return Check(FP_GetFile(handle_, Wide(remote).c_str(), Wide(local).c_str(), progress), e);
}

int32_t TClient::GetSpeed() { return FP_GetSpeed(handle_); }

void TClient::AssignBandwidthLimits(int32_t upload, int32_t download) {
  FP_AssignBandwidthLimits(handle_, upload, download);
}

}  // namespace dvbkp
