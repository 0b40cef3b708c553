// The export archive client (kind 3). It talks to no server: what the host
// uploads is collected in memory, file by file, and written once, when the
// file is committed, into an archive on a local disk: masked data in numbered
// pieces "B.000", "B.001", ... and a table of contents "B.fat" encrypted for
// the holder of the private key (doc/export-archive.md). Configuration:
// Username is the base path B, Password the public key file.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "dvfpc/Client.h"
#include "dvfpc/Crypt.h"
#include "dvfpc/Split.h"

namespace dvfpc {

// One file of the archive while the host builds it.
struct TFile {
  std::string Name;     // the host's path, as UTF-8
  std::string Content;  // emptied once committed
  bool Committed = false;
};

// The transfer rate shown to the host: the last 11 samples, newest weighted most.
class TSpeedMeter {
 public:
  static constexpr int kSamples = 11;
  // Adds one operation. Once more than a second is summed, the sums become a
  // new sample and the speed is recomputed.
  void Account(int64_t Bytes, double Seconds);
  int32_t Speed() const { return speed_.load(std::memory_order_relaxed); }

 private:
  double bytes_ = 0, seconds_ = 0;
  double samples_[kSamples] = {};  // [0] is the newest
  std::atomic<int32_t> speed_{0};
};

class TRSAExportClient : public TClient {
 public:
  static constexpr int64_t kPieceSize = int64_t(1) << 30;
  // New masking key after this much data: when the archive is finalized, and
  // (a shorter period) after a rename commits a file.
  static constexpr int64_t kFinalizeKeyPeriod = int64_t(1) << 28;
  static constexpr int64_t kRenameKeyPeriod = int64_t(1) << 24;
  // Record types of the table's plaintext.
  static constexpr uint8_t kFileRecord = 0, kKeyRecord = 1, kTagRecord = 2, kDataKeyRecord = 3;

  TRSAExportClient() = default;
  ~TRSAExportClient() override;

  void Finalize() override;
  void SetConfiguration(const TClientConfiguration& Config) override;
  void Meta(int64_t* Used, int64_t* Quota, TDateTime* ServerTime) override;
  void PutFile(const std::u16string& LocalPath, const std::u16string& RemotePath, int64_t* Progress) override;
  void AppendFile(const std::u16string& LocalPath, const std::u16string& RemotePath, int64_t* Progress) override;
  void GetFile(const std::u16string& RemotePath, const std::u16string& LocalPath, int64_t* Progress) override;
  void PutBinary(IReadBuffer* Data, const std::u16string& RemotePath, int32_t* Progress) override;
  void AppendBinary(IReadBuffer* Data, const std::u16string& RemotePath, int32_t* Progress) override;
  void GetBinary(const std::u16string& RemotePath, IWriteBuffer* Data, int32_t* Progress) override;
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
  int32_t EnumFilesAndDirs(const std::u16string& Path) override;
  void GetFileName(int32_t Index, std::u16string& Name) override;
  bool GetIsFile(int32_t Index) override;
  bool GetIsDirectory(int32_t Index) override;
  int64_t GetFileSize(int32_t Index) override;
  TDateTime GetFileDate(int32_t Index) override;
  int32_t GetSpeed() override;

  // Bytes of data written so far, and where the masking key last changed.
  int64_t DataWritten() const;
  int64_t LastKeyPosition() const { return lastKeyPosition_; }
  const TFile* Find(const std::string& Name) const;

 private:
  [[noreturn]] void Fail(const std::string& Text);
  TFile& FindOrAdd(const std::string& Name);
  TFile* FindFile(const std::string& Name);
  void Commit(TFile& File);
  void NewKeyRecord();
  void WriteTable(const std::string& Record);
  void CloseArchive();
  void DropStreams();

  // Destruction order matters: each filter before the stream it writes to.
  std::unique_ptr<TSplitFileStream> pieces_;
  std::unique_ptr<TFastEncryptionStream> masking_;
  std::unique_ptr<TFileStream> tableFile_;
  std::unique_ptr<TEncryptionStream> encryption_;
  std::map<std::string, std::unique_ptr<TFile>> files_;
  int64_t lastKeyPosition_ = 0;
  // The key of the data checks, and the number of the next file record.
  uint8_t dataKey_[TDataTag::kKeySize] = {};
  uint64_t filesCommitted_ = 0;
  bool configured_ = false;
  // Set when a write left the archive in a state that later writes must not
  // build on; its text is repeated by every later write.
  std::string broken_;
  TSpeedMeter speed_;
};

}  // namespace dvfpc
