// The local-folder client (kind 2): the "remote" tree is a folder on this
// machine, the process's current directory when the client is created.
// The backup engine uses it for backups to a local or mounted disk.
#pragma once

#include <vector>

#include "Platform/Files.h"
#include "dvfpc/Client.h"

namespace dvfpc {

// One entry of a listing, with Windows-style attributes derived from POSIX.
struct TLocalEntry {
  std::u16string Name;
  uint32_t Attributes = 0;
  int64_t Size = 0;
  double WriteTimeUnix = 0;
};

// File times to dates of this client and back. A date is the file's time in
// local standard time (no daylight saving), so the two are exact inverses
// whatever the season: a date set reads back unchanged.
TDateTime LocalFileDate(double UnixSeconds);
double LocalFileTime(TDateTime Date);

// Account metadata of a client that stores on this machine: bytes used and
// total of the disk of the current directory, the local clock. Each only when
// its pointer is not null. Fails with 0x30001 and the system message.
void LocalDiskMeta(TClient& Client, int64_t* Used, int64_t* Quota, TDateTime* ServerTime);

class TLocalClient : public TClient {
 public:
  TLocalClient();
  ~TLocalClient() override;

  const std::u16string& Root() const { return root_; }

  void TranslatePath(const std::u16string& RemotePath, std::u16string& Path) override;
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

 private:
  // Raises the error with "\r\nSystem message: " and the text of errno appended.
  [[noreturn]] void Fail(const Common::TErrorDef& Error, int SystemError);
  void CopyFile(const std::u16string& Source, const std::u16string& Target, bool Append,
                const Common::TErrorDef& Error);
  void WriteBuffer(IReadBuffer* Data, const std::u16string& Target, bool Append);
  const TLocalEntry* Entry(int32_t Index) const;
  // A path as the system calls take it: below the root, relative to the
  // root's descriptor; anywhere else, as it is (AT_FDCWD).
  struct TNative {
    int Dir;
    std::string Path;
  };
  TNative Native(const std::u16string& Path) const;

  std::u16string root_;
  std::string rootUtf8_;
  int rootFd_ = -1;  // the root folder (O_PATH), opened once
  std::vector<TLocalEntry> entries_;
};

}  // namespace dvfpc
