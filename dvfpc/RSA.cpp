/*
 * Collects each uploaded file in memory under its UTF-8 name. On commit, it masks the file's bytes
 * into the split data stream and appends a file record with the size and a keyed check to the
 * encrypted table. SetConfiguration must run first: it opens both streams and writes the first
 * masking key and the data-check key into the table. A rename to a name not ending in "/Index"
 * commits the file at once, and Finalize commits whatever is left and seals the table. A failed
 * write that cannot be undone leaves its text in broken_, which stops every later commit.
 */
#include "dvfpc/RSA.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cmath>

#include "Common/Error.h"
#include "Platform/Text.h"
#include "dvfpc/Local.h"

namespace dvfpc {
namespace {

using Platform::Utf16ToUtf8;

// Appends the low Bytes bytes of Value, least significant first: Value 0x0102 with Bytes 2 gives
// 0x02, then 0x01.
void PutLE(std::string& Out, uint64_t Value, int Bytes) {
  for (int i = 0; i < Bytes; ++i) Out.push_back(char(Value >> (8 * i)));
}

// A rename to a name ending in "/Index" keeps the file in memory instead of committing it.
bool EndsWithIndex(const std::string& Name) {
  static const std::string kIndex = "/Index";
  return Name.size() >= kIndex.size() && Name.compare(Name.size() - kIndex.size(), kIndex.size(), kIndex) == 0;
}

}  // namespace

void TSpeedMeter::Account(int64_t Bytes, double Seconds) {
  bytes_ += double(Bytes);
  seconds_ += Seconds;
  // Until more than a second has been summed, bytes and time keep pooling and the shown speed
  // stays as it was.
  if (seconds_ <= 1) return;
  for (int i = kSamples - 1; i > 0; --i) samples_[i] = samples_[i - 1];
  samples_[0] = bytes_ / seconds_;
  double weighted = 0;
  // The weights run from 10 down to 0 and sum to 55, so weighted * 2 / 110 is the weighted mean:
  // eleven samples of 1000 give 55000 * 2 / 110 = 1000. Slots not yet filled hold 0 and pull the
  // first readings down.
  for (int i = 0; i < kSamples; ++i) weighted += (10 - i) * samples_[i];
  speed_.store(int32_t(std::llround(weighted * 2 / 110)), std::memory_order_relaxed);
  bytes_ = seconds_ = 0;
}

TRSAExportClient::~TRSAExportClient() {
  // Finalize may throw; the destructor swallows it so that the data-check key is still wiped
  // below.
  try {
    Finalize();
  } catch (...) {
  }
  OPENSSL_cleanse(dataKey_, sizeof dataKey_);
}

void TRSAExportClient::Fail(const std::string& Text) { throw EClientError(*this, Text, Common::kUnexpectedExceptionCode); }

TFile* TRSAExportClient::FindFile(const std::string& Name) {
  auto it = files_.find(Name);
  return it == files_.end() ? nullptr : it->second.get();
}

const TFile* TRSAExportClient::Find(const std::string& Name) const {
  auto it = files_.find(Name);
  return it == files_.end() ? nullptr : it->second.get();
}

// For a new name, operator[] inserts an empty pointer, which is then filled; an existing entry is
// returned with its content untouched.
TFile& TRSAExportClient::FindOrAdd(const std::string& Name) {
  auto& slot = files_[Name];
  if (!slot) {
    slot = std::make_unique<TFile>();
    slot->Name = Name;
  }
  return *slot;
}

// Returns zero before SetConfiguration creates the masking stream, and again once the archive is
// closed or dropped.
int64_t TRSAExportClient::DataWritten() const { return masking_ ? masking_->BytesWritten() : 0; }

void TRSAExportClient::SetConfiguration(const TClientConfiguration& Config) {
  // Configuring twice fails the assertion. After a failed call configured_ stays false, so the
  // call can be made again.
  Common::Assert(!configured_, "RSA", 463);
  TClient::SetConfiguration(Config);
  std::string base = Platform::AnsiFromPointer(config_.Username);
  std::string keyFile = Platform::AnsiFromPointer(config_.Password);
  if (base.empty()) Fail("No base path for the export archive in the configuration");
  // The key first: a key that cannot be used fails the call before any file
  // of the archive is created or emptied.
  TRSAKey key = TRSAKey::PublicFromFile(keyFile);
  try {
    // Creating the pieces truncates piece 000 and deletes every higher piece left at the same base
    // path.
    pieces_ = std::make_unique<TSplitFileStream>(base, kPieceSize, TSplitFileStream::fmCreate);
    masking_ = std::make_unique<TFastEncryptionStream>(*pieces_);
    tableFile_ = std::make_unique<TFileStream>(base + ".fat", TFileStream::fmCreate);
    encryption_ = std::make_unique<TEncryptionStream>(*tableFile_, key);
    lastKeyPosition_ = 0;
    // The table opens with a key record, so the key for any data is named in the table before that
    // data.
    NewKeyRecord();
    // The data checks need a key nobody can guess: no weaker fallback here.
    if (RAND_bytes(dataKey_, sizeof dataKey_) != 1) Fail("No random bytes for the key of the data checks");
    std::string record(1, char(kDataKeyRecord));
    record.append(reinterpret_cast<const char*>(dataKey_), sizeof dataKey_);
    WriteTable(record);
    OPENSSL_cleanse(record.data(), record.size());
    filesCommitted_ = 0;
  } catch (...) {
    // Nothing half-open is kept: the table is abandoned rather than sealed.
    DropStreams();
    throw;
  }
  configured_ = true;
}

// Each filter is released before the stream beneath it.
void TRSAExportClient::DropStreams() {
  if (encryption_) encryption_->Abandon();
  encryption_.reset();
  tableFile_.reset();
  masking_.reset();
  pieces_.reset();
}

void TRSAExportClient::WriteTable(const std::string& Record) {
  try {
    encryption_->Write(Record.data(), int64_t(Record.size()));
  } catch (const std::exception& e) {
    // The table may now end in a partial record, so every later commit fails with this text.
    broken_ = std::string("Cannot write file: the archive's table failed earlier: ") + e.what();
    throw;
  }
}

void TRSAExportClient::NewKeyRecord() {
  // The record stores the seed of the new key as 8 little-endian bytes. lastKeyPosition_ marks
  // where data under that key begins; callers compare against it to decide when to change keys.
  int64_t seed = masking_->NewKey();
  std::string record(1, char(kKeyRecord));
  PutLE(record, uint64_t(seed), 8);
  WriteTable(record);
  lastKeyPosition_ = masking_->BytesWritten();
}

void TRSAExportClient::Commit(TFile& File) {
  if (!broken_.empty()) Fail(broken_);
  if (!encryption_) Fail("Cannot write file: the archive is not open");
  int64_t size = int64_t(File.Content.size());
  uint8_t tag[TDataTag::kTagSize];
  {
    // The check covers the plain content and is keyed with dataKey_ and the file's sequence
    // number, so equal content gives a different tag at each position.
    TDataTag check(dataKey_, filesCommitted_);
    check.Update(File.Content.data(), File.Content.size());
    check.Final(tag);
  }
  int64_t start = masking_->BytesWritten();
  try {
    // Masks the host's buffer in place and writes it out. After success Content holds masked
    // bytes, which is why it is released below.
    masking_->WriteInPlace(File.Content.data(), size);
  } catch (const std::exception& e) {
    // Masking again from the same position gives the content back, so the
    // host's file survives a failed write for another try.
    MaskBytes(masking_->KeyTable(), start, reinterpret_cast<uint8_t*>(File.Content.data()), File.Content.size());
    // Cut the data back to where this file began, so the table and the data
    // still agree; if even that fails, nothing more may be added.
    try {
      // SetSize leaves the position alone, hence the Seek before the masking stream rewinds to the
      // same offset.
      pieces_->SetSize(start);
      pieces_->Seek(start, soBeginning);
      masking_->Rewind(start);
    } catch (const std::exception&) {
      broken_ = std::string("Cannot write file: the archive's data failed earlier: ") + e.what();
    }
    throw;
  }
  // For a name "a/b" of 5 bytes the record is 00, 03 00 00 00, "a/b", 05 followed by seven 00
  // bytes, then 02 and the tag.
  std::string record(1, char(kFileRecord));
  PutLE(record, File.Name.size(), 4);
  record += File.Name;
  PutLE(record, uint64_t(size), 8);
  record.push_back(char(kTagRecord));
  record.append(reinterpret_cast<const char*>(tag), sizeof tag);
  WriteTable(record);
  ++filesCommitted_;
  File.Committed = true;
  // Swapping with a temporary frees the buffer's memory, which clear() would keep.
  std::string().swap(File.Content);
}

void TRSAExportClient::CloseArchive() {
  // The table is sealed before its file is closed. pieces_->Close syncs the last piece and reports
  // a failed flush.
  encryption_->Finish();
  encryption_.reset();
  tableFile_->Close();
  tableFile_.reset();
  masking_.reset();
  pieces_->Close();
  pieces_.reset();
}

void TRSAExportClient::Finalize() {
  if (encryption_) {
    try {
      // Uncommitted files go in reverse name order, and a new masking key starts after each
      // kFinalizeKeyPeriod bytes written under the previous one.
      for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
        if (it->second->Committed) continue;
        Commit(*it->second);
        if (DataWritten() - lastKeyPosition_ > kFinalizeKeyPeriod) NewKeyRecord();
      }
      if (!broken_.empty()) Fail(broken_);
      CloseArchive();
    } catch (...) {
      // Left unsealed: the archive reads as cut short, never as complete.
      DropStreams();
      // Files are dropped either way. With encryption_ now null, a second Finalize, such as the
      // destructor's, only clears the map.
      files_.clear();
      throw;
    }
  }
  files_.clear();
}

void TRSAExportClient::Meta(int64_t* Used, int64_t* Quota, TDateTime* ServerTime) {
  // Reports the disk of the current directory, which need not be the disk that holds the archive.
  LocalDiskMeta(*this, Used, Quota, ServerTime);
}

// Only whole buffers from PutBinary and AppendBinary are accepted; file transfers and every read
// fail.
void TRSAExportClient::PutFile(const std::u16string&, const std::u16string&, int64_t*) {
  Fail("PutFile: operation not supported");
}
void TRSAExportClient::AppendFile(const std::u16string&, const std::u16string&, int64_t*) {
  Fail("AppendFile: operation not supported");
}
void TRSAExportClient::GetFile(const std::u16string&, const std::u16string&, int64_t*) {
  Fail("GetFile: operation not supported");
}
void TRSAExportClient::GetBinary(const std::u16string&, IWriteBuffer*, int32_t*) {
  Fail("GetBinary: operation not supported");
}
int32_t TRSAExportClient::EnumFilesAndDirs(const std::u16string&) { Fail("EnumFilesAndDirs: operation not supported"); }

void TRSAExportClient::PutBinary(IReadBuffer* Data, const std::u16string& RemotePath, int32_t*) {
  std::string name = Utf16ToUtf8(RemotePath);
  TFile* file = FindFile(name);
  // Uncommitted content may be replaced. A committed file's bytes are already in the archive.
  if (file && file->Committed) Fail("Cannot rewrite file: file already encrypted");
  int32_t size = Data->GetSize();
  // A size of zero or below stores empty content without touching the buffer's data pointer.
  std::string content(size > 0 ? static_cast<const char*>(Data->GetData()) : "", size_t(std::max(size, 0)));
  FindOrAdd(name).Content = std::move(content);
}

void TRSAExportClient::AppendBinary(IReadBuffer* Data, const std::u16string& RemotePath, int32_t*) {
  std::string name = Utf16ToUtf8(RemotePath);
  TFile* file = FindFile(name);
  if (file && file->Committed) Fail("Cannot write file: file already encrypted");
  int32_t size = Data->GetSize();
  TFile& target = FindOrAdd(name);
  if (size > 0) target.Content.append(static_cast<const char*>(Data->GetData()), size_t(size));
}

void TRSAExportClient::CopyRemoteFile(const std::u16string& SourcePath, const std::u16string& TargetPath) {
  std::string sourceName = Utf16ToUtf8(SourcePath), targetName = Utf16ToUtf8(TargetPath);
  TFile* source = FindFile(sourceName);
  if (!source) Fail("Cannot copy file: file does not exist");
  if (source->Committed) Fail("Cannot copy file: source file already encrypted");
  TFile* target = FindFile(targetName);
  if (target && target->Committed) Fail("Cannot copy file: destination file already encrypted");
  if (target == source) return;
  std::string copy = source->Content;
  FindOrAdd(targetName).Content = std::move(copy);
}

void TRSAExportClient::RenameRemoteFile(const std::u16string& OldPath, const std::u16string& NewPath) {
  auto started = std::chrono::steady_clock::now();
  int64_t committed = 0;
  // The destructor runs on every exit, including a throw, and feeds the meter the elapsed time
  // with the committed bytes, which stay 0 unless the commit succeeds.
  struct TAccount {
    TRSAExportClient& client;
    std::chrono::steady_clock::time_point started;
    int64_t& bytes;
    ~TAccount() {
      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
      client.speed_.Account(bytes, elapsed.count());
    }
  } account{*this, started, committed};

  std::string oldName = Utf16ToUtf8(OldPath), newName = Utf16ToUtf8(NewPath);
  TFile* old = FindFile(oldName);
  if (!old) Fail("Cannot rename file: file does not exist");
  if (old->Committed) Fail("Cannot rename file: source file already encrypted" + oldName);
  TFile* target = FindFile(newName);
  if (target && target->Committed) Fail("Cannot rename file: destination file already encrypted");
  std::unique_ptr<TFile> created;
  // A new target stays outside files_ until the end, so a failure leaves the map as it was.
  if (!target) {
    created = std::make_unique<TFile>();
    created->Name = newName;
    target = created.get();
  }
  // Moved, not copied; what the target held comes back if the commit fails.
  std::string previous;
  if (target != old) {
    previous = std::move(target->Content);
    target->Content = std::move(old->Content);
    old->Content.clear();
  }
  // A name ending in "/Index" is only moved and stays in memory until Finalize or a later rename
  // commits it.
  if (!EndsWithIndex(newName)) {
    int64_t size = int64_t(target->Content.size());
    try {
      Commit(*target);
    } catch (...) {
      // Commit has already unmasked the content on failure, so plain bytes go back to the source
      // and the target regains what it held.
      if (target != old) {
        old->Content = std::move(target->Content);
        target->Content = std::move(previous);
      }
      throw;
    }
    committed = size;
    // After a commit, a new masking key starts once more than kRenameKeyPeriod (16 MiB) has been
    // written under the current one.
    if (DataWritten() - lastKeyPosition_ > kRenameKeyPeriod) NewKeyRecord();
  }
  // When source and target are the same name the entry is kept; otherwise the source entry is
  // removed and a newly made target is inserted.
  if (target != old) files_.erase(oldName);
  if (created) files_[newName] = std::move(created);
}

void TRSAExportClient::DeleteRemoteFile(const std::u16string& Path) {
  std::string name = Utf16ToUtf8(Path);
  TFile* file = FindFile(name);
  // Deleting an unknown name is not an error.
  if (!file) return;
  if (file->Committed) Fail("Cannot delete file: file already encrypted");
  files_.erase(name);
}

// Returns true for committed files too, though their content has been released.
bool TRSAExportClient::FileExists(const std::u16string& Path) { return FindFile(Utf16ToUtf8(Path)) != nullptr; }
bool TRSAExportClient::DirectoryExists(const std::u16string&) { return false; }
void TRSAExportClient::CreateRemoteDirectory(const std::u16string&) {}
void TRSAExportClient::RemoveRemoteDirectory(const std::u16string&, bool) {}
void TRSAExportClient::SetRemoteFileDateTime(const std::u16string&, TDateTime) {}
int64_t TRSAExportClient::GetRemoteFileSize(const std::u16string&) { return -1; }
TDateTime TRSAExportClient::GetRemoteFileDate(const std::u16string&) { return 0; }

// Enumeration always fails, so these listing accessors return empty values.
void TRSAExportClient::GetFileName(int32_t, std::u16string& Name) { Name.clear(); }
bool TRSAExportClient::GetIsFile(int32_t) { return false; }
bool TRSAExportClient::GetIsDirectory(int32_t) { return false; }
int64_t TRSAExportClient::GetFileSize(int32_t) { return -1; }
TDateTime TRSAExportClient::GetFileDate(int32_t) { return 0; }
int32_t TRSAExportClient::GetSpeed() { return speed_.Speed(); }

}  // namespace dvfpc
