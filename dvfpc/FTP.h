// The FTP client (kind 1): the operations of TClient against the service's FTP
// server, through one Platform::TFtpConnection (the "component").
//
// Besides plain FTP it relies on three commands of the service: "site QUOTA"
// (used and allowed bytes, server clock), the server-side copy "CPFR" +
// "SITE CPTO", and the recursive removal "RMDIR". Only when a server answers
// 500 or 502 (command unknown) does it use the spelling of stock servers:
// "SITE CPFR", "SITE RMDIR" (then a removal file by file), the date of a file
// it has just written for the server's clock, and an unknown quota (used 0,
// quota -1) where there is no quota command. Every failed command drops the
// connection (the next operation logs in afresh) and reports its code with the
// cleaned conversation log appended, so that the details show what the server
// answered. A failed upload or copy makes the next connect check the quota
// first: with less than 1 MiB left that connect fails with 0x2070D, which the
// backup engine takes as final.
//
// Threads: the operations run on the host's thread. Disconnect, GetSpeed and
// AssignBandwidthLimits may come from another thread at any time, also during a
// transfer; they reach the component under componentLock_, which the owning
// thread also holds while it creates or destroys the component, so they never
// meet a half-made or freed one. The owning thread itself uses the component
// without the lock (it is the only one that replaces it). Disconnect marks the
// client cancelled: the running transfer stops at its next abort check and every
// later connect fails with 0x60001 until Finalize and Initialize.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "Platform/Ftp.h"
#include "dvfpc/Client.h"

namespace dvfpc {

class TFTPClient : public TClient {
 public:
  TFTPClient();
  ~TFTPClient() override;

  void Initialize() override;
  void Finalize() override;
  void SetConfiguration(const TClientConfiguration& Config) override;
  void Connect(bool ForWriting) override;
  void Disconnect() override;
  void Meta(int64_t* Used, int64_t* Quota, TDateTime* ServerTime) override;
  void PutFile(const std::u16string& LocalPath, const std::u16string& RemotePath, int64_t* Progress) override;
  void AppendFile(const std::u16string& LocalPath, const std::u16string& RemotePath, int64_t* Progress) override;
  void GetFile(const std::u16string& RemotePath, const std::u16string& LocalPath, int64_t* Progress) override;
  void PutBinary(IReadBuffer* Data, const std::u16string& RemotePath, int32_t* Progress) override;
  void AppendBinary(IReadBuffer* Data, const std::u16string& RemotePath, int32_t* Progress) override;
  void GetBinary(const std::u16string& RemotePath, IWriteBuffer* Data, int32_t* Progress) override;
  void ExpectRemoteFileSize(const std::u16string& RemotePath, int64_t Size) override;
  void RenameRemoteFile(const std::u16string& OldPath, const std::u16string& NewPath) override;
  void DeleteRemoteFile(const std::u16string& Path) override;
  void CreateRemoteDirectory(const std::u16string& Path) override;
  void RemoveRemoteDirectory(const std::u16string& Path, bool Recursive) override;
  int64_t GetRemoteFileSize(const std::u16string& Path) override;
  TDateTime GetRemoteFileDate(const std::u16string& Path) override;
  bool FileExists(const std::u16string& Path) override;
  bool DirectoryExists(const std::u16string& Path) override;
  void SetRemoteFileDateTime(const std::u16string& Path, TDateTime Date) override;
  void CopyRemoteFile(const std::u16string& SourcePath, const std::u16string& TargetPath) override;
  void AssignBandwidthLimits(int32_t Upload, int32_t Download) override;
  int32_t EnumFilesAndDirs(const std::u16string& Path) override;
  void GetFileName(int32_t Index, std::u16string& Name) override;
  bool GetIsFile(int32_t Index) override;
  bool GetIsDirectory(int32_t Index) override;
  int64_t GetFileSize(int32_t Index) override;
  TDateTime GetFileDate(int32_t Index) override;
  int32_t GetSpeed() override;

  // For tests: the component's settings as configured (null without one).
  const Platform::TFtpConnection* Component() const { return component_.get(); }

 private:
  enum TDirection : int { drIdle = 0, drDownload = 1, drUpload = 2 };
  enum class TTransferKind { tkFile, tkAppend, tkBytes, tkAppendBytes };

  // Check(c, code, text): when Ok is false, drops the connection and raises the
  // error with "\r\n" and the cleaned conversation log after its text.
  void Check(bool Ok, const Common::TErrorDef& Error);
  void Check(bool Ok, int32_t Code, const std::string& Text);
  [[noreturn]] void Fail(int32_t Code, const std::string& Text);
  // Applies the kept configuration to the component (settings, proxies).
  void Configure();
  Platform::TFtpConnection& Ftp();

  // Upload and download frames: direction, progress target, total and the
  // integrity check around Run; a failed upload leaves the quota check pending.
  template <class Run>
  void Upload(bool Append, int64_t Total, int64_t* Progress64, int32_t* Progress32, Run&& run);
  template <class Run>
  void Transfer(TDirection Direction, bool NoXcrc, int64_t Total, int64_t* Progress64, int32_t* Progress32,
                Run&& run);
  template <class Run>
  void Download(int64_t Total, int64_t* Progress64, int32_t* Progress32, Run&& run);
  void OnProgress(int Percent);

  // The server's clock read from the date of a file written for it.
  bool ServerTimeFromNewFile(TDateTime& Now);
  // An index of the last listing; false outside it or without a component.
  bool InListing(int32_t Index) const;
  // The size of a file to download, which the download is held to: the
  // server's answer to SIZE or, from a server that knows no SIZE, the size its
  // folder's listing gives (Listed). -1 when neither tells it.
  int64_t DownloadBound(const std::string& Remote, bool& Listed);

  // Guards the component's lifetime against Disconnect, GetSpeed and
  // AssignBandwidthLimits from other threads. Taken last; nothing is called
  // back into while it is held.
  mutable std::mutex componentLock_;
  std::unique_ptr<Platform::TFtpConnection> component_;

  std::atomic<bool> cancelled_{false};
  bool quotaCheckPending_ = false;
  std::atomic<int> direction_{drIdle};
  int64_t* progress64_ = nullptr;
  int32_t* progress32_ = nullptr;
  int64_t transferTotal_ = 0;
  // Whether SetConfiguration has been called, so that a component made again by
  // Initialize (after a cancel) gets the same settings.
  bool configured_ = false;
  int32_t listingCount_ = 0;
};

}  // namespace dvfpc
