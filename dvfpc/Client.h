// The client abstraction of the transfer library.
//
// Every handle of the FP_ interface is a TClient. Its virtual operations are the
// storage operations, in the order of the exports; the exports run each one in a
// guarded call that clears the handle's error pair first and turns any exception
// into code and text. Expected failures are EClientError, which stores its code
// and detail text in the client as it is constructed.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Common/Buffers.h"
#include "Common/Configuration.h"
#include "Common/Error.h"
#include "Platform/Time.h"

namespace dvfpc {

using Common::IReadBuffer;
using Common::IWriteBuffer;
using Common::TClientConfiguration;
using Platform::TDateTime;

class TClient {
 public:
  TClient();
  virtual ~TClient();

  // Slot order follows the FP_ exports.
  virtual void TranslatePath(const std::u16string& RemotePath, std::u16string& Path);
  virtual void Initialize();
  virtual void Finalize();
  virtual void SetConfiguration(const TClientConfiguration& Config);
  virtual void Connect(bool ForWriting);
  virtual void Disconnect();
  virtual void Meta(int64_t* Used, int64_t* Quota, TDateTime* ServerTime) = 0;
  virtual void PutFile(const std::u16string& LocalPath, const std::u16string& RemotePath, int64_t* Progress) = 0;
  virtual void AppendFile(const std::u16string& LocalPath, const std::u16string& RemotePath, int64_t* Progress) = 0;
  virtual void GetFile(const std::u16string& RemotePath, const std::u16string& LocalPath, int64_t* Progress) = 0;
  virtual void PutBinary(IReadBuffer* Data, const std::u16string& RemotePath, int32_t* Progress) = 0;
  virtual void AppendBinary(IReadBuffer* Data, const std::u16string& RemotePath, int32_t* Progress) = 0;
  virtual void GetBinary(const std::u16string& RemotePath, IWriteBuffer* Data, int32_t* Progress) = 0;
  // The caller knows the file's size: the next download of it needs no size
  // from the server (nothing for clients that never ask one).
  virtual void ExpectRemoteFileSize(const std::u16string& RemotePath, int64_t Size) {}
  virtual void RenameRemoteFile(const std::u16string& OldPath, const std::u16string& NewPath) = 0;
  virtual void DeleteRemoteFile(const std::u16string& Path) = 0;
  virtual void CreateRemoteDirectory(const std::u16string& Path) = 0;
  virtual void RemoveRemoteDirectory(const std::u16string& Path, bool Recursive) = 0;
  virtual int64_t GetRemoteFileSize(const std::u16string& Path) = 0;
  virtual TDateTime GetRemoteFileDate(const std::u16string& Path) = 0;
  virtual bool FileExists(const std::u16string& Path) = 0;
  virtual bool DirectoryExists(const std::u16string& Path) = 0;
  virtual void SetRemoteFileDateTime(const std::u16string& Path, TDateTime Date) = 0;
  virtual void CopyRemoteFile(const std::u16string& SourcePath, const std::u16string& TargetPath) = 0;
  virtual void AssignBandwidthLimits(int32_t Upload, int32_t Download);
  virtual int32_t EnumFilesAndDirs(const std::u16string& Path) = 0;
  // Listing accessors: an index outside the last listing gives an empty name,
  // false, size 0 and date 0.
  virtual void GetFileName(int32_t Index, std::u16string& Name) = 0;
  virtual bool GetIsFile(int32_t Index) = 0;
  virtual bool GetIsDirectory(int32_t Index) = 0;
  virtual int64_t GetFileSize(int32_t Index) = 0;
  virtual TDateTime GetFileDate(int32_t Index) = 0;
  virtual int32_t GetSpeed();

  // Error pair of the last guarded call.
  void ClearError();
  void SetError(int32_t Code, const std::string& Text);
  int32_t ErrorCode() const { return errorCode_; }
  const std::string& ErrorText() const { return errorText_; }

  // Result buffer of FP_GetFileName.
  std::u16string& NameBuffer() { return nameBuffer_; }

  const TClientConfiguration& Configuration() const { return config_; }

 protected:
  TClientConfiguration config_{};
  Common::TClientConfigurationStringStorage storage_;

 private:
  int32_t errorCode_ = 0;
  std::string errorText_;
  std::u16string nameBuffer_;
};

// The only exception raised for expected failures. Its message reads
// "Client error, code %.8x. Details: %s"; the client keeps code and detail.
class EClientError : public std::runtime_error {
 public:
  EClientError(TClient& Client, const std::string& Details, int32_t Code);
  EClientError(TClient& Client, const Common::TErrorDef& Error);
  int32_t Code;
};

// Writes a progress counter that the host may read from another thread.
inline void StoreProgress(int64_t* Counter, int64_t Value) {
  if (Counter) std::atomic_ref<int64_t>(*Counter).store(Value, std::memory_order_relaxed);
}
inline void StoreProgress(int32_t* Counter, int32_t Value) {
  if (Counter) std::atomic_ref<int32_t>(*Counter).store(Value, std::memory_order_relaxed);
}

}  // namespace dvfpc
