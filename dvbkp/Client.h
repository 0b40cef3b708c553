// The engine's side of the transfer library: one TClient per open FP_ handle.
// Every operation reads the handle's error pair right after the call into the
// caller's code and text, whatever the result. Operations are virtual so that
// tests can wrap the real client and inject failures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common/Buffers.h"
#include "Common/Configuration.h"
#include "Platform/Status.h"

namespace dvbkp {

// A read buffer over caller memory.
class TReadBuffer final : public Common::IReadBuffer {
 public:
  TReadBuffer(const void* data, int32_t length) : data_(data), length_(length) {}
  int32_t QueryInterface(const Common::TGuid& iid, void** object) override;
  int32_t AddRef() override { return 1; }   // lives on the caller's stack
  int32_t Release() override { return 1; }
  int32_t GetSize() override { return length_; }
  void* GetData() override { return const_cast<void*>(data_); }

 private:
  const void* data_;
  int32_t length_;
};

// A write buffer over a growable string.
class TWriteBuffer final : public Common::IWriteBuffer {
 public:
  explicit TWriteBuffer(std::string& target) : target_(target) {}
  int32_t QueryInterface(const Common::TGuid& iid, void** object) override;
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  void SetSize(int32_t size) override { target_.resize(size > 0 ? size_t(size) : 0); }
  void* GetData() override { return target_.data(); }

 private:
  std::string& target_;
};

class TClient {
 public:
  // Raises std::runtime_error "Unsupported client type (%.8x)" for a kind the
  // transfer library does not know.
  explicit TClient(int32_t kind);
  virtual ~TClient();
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  // The engine's one status type: a code (0 success) and its text.
  using TError = Platform::TStatus;

  virtual bool Initialize(TError& e);
  virtual bool SetConfiguration(const Common::TClientConfiguration& config, TError& e);
  virtual bool Connect(TError& e);
  virtual void Disconnect();
  virtual bool Meta(int64_t& used, int64_t& total, TError& e);
  virtual bool DirectoryExists(const std::string& path, bool& exists, TError& e);
  virtual bool FileExists(const std::string& path, bool& exists, TError& e);
  // Names and directory flags of a folder's entries.
  virtual bool List(const std::string& path, std::vector<std::pair<std::string, bool>>& entries, TError& e);
  virtual bool CreateDirectory(const std::string& path, TError& e);
  virtual bool RemoveDirectory(const std::string& path, TError& e);  // with everything in it
  virtual bool DeleteFile(const std::string& path, TError& e);
  virtual bool Rename(const std::string& from, const std::string& to, TError& e);
  virtual bool Copy(const std::string& from, const std::string& to, TError& e);
  virtual bool FileSize(const std::string& path, int64_t& size, TError& e);
  virtual bool PutBinary(const void* data, int32_t length, const std::string& path, int32_t* progress, TError& e);
  virtual bool AppendBinary(const void* data, int32_t length, const std::string& path, int32_t* progress, TError& e);
  virtual bool GetBinary(const std::string& path, std::string& target, int32_t* progress, TError& e);
  // A file whose size the caller knows: no SIZE is asked first.
  virtual bool GetBinaryOfSize(const std::string& path, int64_t size, std::string& target, int32_t* progress,
                               TError& e);
  virtual bool GetFile(const std::string& remote, const std::string& local, int64_t* progress, TError& e);
  virtual int32_t GetSpeed();
  virtual void AssignBandwidthLimits(int32_t upload, int32_t download);

 private:
  bool Check(uint8_t result, TError& e);
  void* handle_ = nullptr;
};

}  // namespace dvbkp
