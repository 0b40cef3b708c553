/*
 * Reads an encrypted export archive back: the table BASE.fat, decrypted with an RSA private key,
 * and the data pieces BASE.000 onward. The constructor parses the table into entries that lie back
 * to back in the joined data. It then checks that the pieces hold exactly that many bytes. Stream
 * unmasks one entry with a key table from its seed and checks its tag; Verify, Extract and
 * ExtractTo all go through it. ExtractTo writes under a target folder without following links
 * below it, and never leaves a partial file under the final name.
 */
#include "tools/export/ArchiveReader.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Fd.h"
#include "Platform/Files.h"
#include "Platform/Text.h"
#include "dvfpc/RSA.h"

namespace dvtools {
namespace {

using dvfpc::TRSAExportClient;

// Little-endian: bytes 01 02 give 0x0201 = 513. The caller checks that the bytes exist.
uint64_t GetLE(const std::string& In, size_t At, int Bytes) {
  uint64_t v = 0;
  for (int i = 0; i < Bytes; ++i) v |= uint64_t(uint8_t(In[At + size_t(i)])) << (8 * i);
  return v;
}

[[noreturn]] void SystemFailure(const std::string& What, int Error) {
  throw std::runtime_error(What + ": " + Platform::SystemErrorMessage(Error));
}

}  // namespace

// Empty pieces from doubled, leading or trailing slashes are dropped, and "." or ".." is refused.
// "/a//b/" gives {"a","b"}, while "" or "/" throws.
std::vector<std::string> ExtractionParts(const std::string& Name) {
  if (Name.find('\0') != std::string::npos) throw std::runtime_error("refusing a name with a zero byte");
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= Name.size()) {
    size_t end = Name.find('/', at);
    if (end == std::string::npos) end = Name.size();
    std::string part = Name.substr(at, end - at);
    if (part == "." || part == "..")
      throw std::runtime_error("refusing the name \"" + Name + "\": it leaves the target folder");
    if (!part.empty()) parts.push_back(std::move(part));
    at = end + 1;
  }
  if (parts.empty()) throw std::runtime_error("refusing the empty name \"" + Name + "\"");
  return parts;
}

std::string ExtractionPath(const std::string& Folder, const std::string& Name) {
  std::string path = Folder;
  for (const std::string& part : ExtractionParts(Name)) path += "/" + part;
  return path;
}

// Each record starts with a type byte. A key record carries an 8-byte seed used by the file
// records after it, until the next key record. The single data key record must precede every file
// record.
TArchiveReader::TArchiveReader(const std::string& BaseName, const std::string& PrivateKeyFile) : base_(BaseName) {
  dvfpc::TRSAKey key = dvfpc::TRSAKey::PrivateFromFile(PrivateKeyFile);
  std::string tableBytes;
  if (!Platform::ReadWholeFile(BaseName + ".fat", tableBytes)) SystemFailure("cannot read " + BaseName + ".fat", errno);
  std::string table;
  try {
    table = dvfpc::DecryptStream(tableBytes, key);
  } catch (const dvfpc::ECorruptedStream& e) {
    throw ECorruptedArchive("Corrupted archive: the table " + BaseName + ".fat fails its check: " + e.what());
  }

  auto corrupted = [&](const std::string& Why) { return ECorruptedArchive("Corrupted archive: " + Why); };
  size_t at = 0;
  int64_t offset = 0, seed = 0;
  bool haveKey = false, haveDataKey = false;
  while (at < table.size()) {
    uint8_t type = uint8_t(table[at++]);
    if (type == TRSAExportClient::kKeyRecord) {
      // at never exceeds table.size(), so the subtraction cannot wrap.
      if (table.size() - at < 8) throw corrupted("a key record is cut short");
      seed = int64_t(GetLE(table, at, 8));
      at += 8;
      haveKey = true;
    } else if (type == TRSAExportClient::kDataKeyRecord) {
      if (haveDataKey || !entries_.empty()) throw corrupted("a second or late data key record");
      if (table.size() - at < sizeof dataKey_) throw corrupted("the data key record is cut short");
      std::memcpy(dataKey_, table.data() + at, sizeof dataKey_);
      at += sizeof dataKey_;
      haveDataKey = true;
    } else if (type == TRSAExportClient::kFileRecord) {
      if (!haveKey || !haveDataKey) throw corrupted("a file record comes before the key records");
      if (table.size() - at < 4) throw corrupted("a file record is cut short");
      size_t length = size_t(GetLE(table, at, 4));
      at += 4;
      if (table.size() - at < length + 8 + 1 + dvfpc::TDataTag::kTagSize) throw corrupted("a file record is cut short");
      TArchiveEntry entry;
      entry.Name = table.substr(at, length);
      at += length;
      entry.Size = int64_t(GetLE(table, at, 8));
      at += 8;
      // offset is the sum of earlier sizes, and the bound keeps offset + Size from overflowing.
      // Sizes 10 and 20 give offsets 0 and 10, and a total of 30.
      if (entry.Size < 0 || entry.Size > INT64_MAX - offset)
        throw corrupted("the size of \"" + entry.Name + "\" is out of range");
      if (uint8_t(table[at++]) != TRSAExportClient::kTagRecord)
        throw corrupted("the file record of \"" + entry.Name + "\" has no tag");
      std::memcpy(entry.Tag, table.data() + at, sizeof entry.Tag);
      at += sizeof entry.Tag;
      entry.Number = entries_.size();
      entry.Offset = offset;
      entry.Seed = seed;
      offset += entry.Size;
      entries_.push_back(std::move(entry));
    } else {
      throw corrupted("unknown record type " + std::to_string(type) + " in the table");
    }
  }
  if (!haveKey || !haveDataKey) throw corrupted("the table lacks its key records");

  try {
    data_ = std::make_unique<dvfpc::TSplitFileStream>(BaseName, TRSAExportClient::kPieceSize,
                                                      dvfpc::TSplitFileStream::fmOpenRead);
  } catch (const dvfpc::ESplitError& e) {
    // Split errors whose text starts with "Corrupted" become ECorruptedArchive; others propagate
    // as they are.
    if (std::strncmp(e.what(), "Corrupted", 9) == 0) throw ECorruptedArchive(e.what());
    throw;
  }
  if (data_->Size() != offset)
    throw corrupted("the data pieces hold " + std::to_string(data_->Size()) + " bytes, the table accounts for " +
                    std::to_string(offset));
}

// Reads in 1 MiB blocks, so 2.5 MiB goes as 1, 1 and 0.5. Masking keys on the position in the
// whole data stream. Bytes reach Fd before the tag check, which is why ExtractTo writes to a
// scratch file.
void TArchiveReader::Stream(const TArchiveEntry& Entry, int Fd) {
  uint8_t table[dvfpc::kKeyTableSize];
  dvfpc::BuildKeyTable(Entry.Seed, table);
  dvfpc::TDataTag check(dataKey_, Entry.Number);
  constexpr int64_t kBlock = 1 << 20;
  std::vector<uint8_t> buffer(static_cast<size_t>(kBlock));
  data_->Seek(Entry.Offset, dvfpc::soBeginning);
  int64_t done = 0;
  while (done < Entry.Size) {
    int64_t want = std::min(kBlock, Entry.Size - done);
    if (data_->Read(buffer.data(), want) != want)
      throw ECorruptedArchive("Corrupted archive: the data of \"" + Entry.Name + "\" is cut short");
    dvfpc::MaskBytes(table, Entry.Offset + done, buffer.data(), size_t(want));
    check.Update(buffer.data(), size_t(want));
    if (Fd >= 0 && !Platform::WriteAll(Fd, buffer.data(), size_t(want))) SystemFailure("cannot write", errno);
    done += want;
  }
  uint8_t tag[dvfpc::TDataTag::kTagSize];
  check.Final(tag);
  // CRYPTO_memcmp takes the same time wherever the tags differ.
  if (CRYPTO_memcmp(tag, Entry.Tag, sizeof tag) != 0)
    throw ECorruptedArchive("Corrupted archive: the data of \"" + Entry.Name + "\" does not pass its check");
}

void TArchiveReader::Extract(const TArchiveEntry& Entry, int Fd) { Stream(Entry, Fd); }

// Fd -1 checks the entry without writing it.
void TArchiveReader::Verify(const TArchiveEntry& Entry) { Stream(Entry, -1); }

// The name is validated before anything is created, so a refused name changes nothing on disk.
void TArchiveReader::ExtractTo(const TArchiveEntry& Entry, const std::string& Folder) {
  const std::vector<std::string> parts = ExtractionParts(Entry.Name);
  const std::string path = ExtractionPath(Folder, Entry.Name);
  // The target folder is the user's own path: made as far as it is missing.
  // Below it, every folder is opened relative to its parent without following
  // a symbolic link, so that a link planted inside the target folder never
  // leads a file out of it; a link where the file goes is replaced, not
  // followed, by the rename.
  if (!Platform::MakeFolders(Folder)) SystemFailure("cannot create " + Folder, errno);
  Platform::TFd dir(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) SystemFailure("cannot open " + Folder, errno);
  std::string walked = Folder;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    walked += "/" + parts[i];
    constexpr int kOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(dir.Get(), parts[i].c_str(), kOpen);
    // EEXIST means the folder appeared meanwhile. The second openat still refuses a link.
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(dir.Get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST)
        SystemFailure("cannot create " + walked, errno);
      next = ::openat(dir.Get(), parts[i].c_str(), kOpen);
    }
    // fstatat without following tells a symbolic link apart for the message. Other failures report
    // the errno from the open.
    if (next < 0) {
      int error = errno;
      struct stat st;
      if (::fstatat(dir.Get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        throw std::runtime_error("refusing to follow the symbolic link " + walked +
                                 " inside the target folder (extracting \"" + Entry.Name + "\")");
      SystemFailure("cannot open " + walked, error);
    }
    dir.Reset(next);
  }
  const std::string& leaf = parts.back();
  // A scratch name of our own beside the file, made with O_EXCL.
  std::string scratch;
  Platform::TFd fd;
  // Leaf plus a dot and 12 hex digits. An EEXIST clash retries, up to 100 times, and the file
  // stays 0600 until its data passes.
  for (int attempt = 0; attempt < 100 && !fd.Valid(); ++attempt) {
    uint8_t random[6];
    if (::getentropy(random, sizeof random) != 0) SystemFailure("cannot make a scratch name", errno);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2], random[3],
                  random[4], random[5]);
    scratch = leaf + suffix;
    fd.Reset(::openat(dir.Get(), scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid() && errno != EEXIST) SystemFailure("cannot create a file beside " + path, errno);
  }
  if (!fd.Valid()) SystemFailure("cannot create a file beside " + path, EEXIST);
  try {
    Stream(Entry, fd.Get());
    // umask can only be read by setting it, so it is set to 0 and restored. The mode becomes 0666
    // less the umask.
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd.Get(), 0666 & ~mask) != 0) SystemFailure("cannot set the mode of " + path, errno);
    // Closing first surfaces a deferred write error while the scratch file can still be removed.
    if (!fd.Close()) SystemFailure("cannot write " + path, errno);
    // The rename replaces whatever sits at the leaf, a link included, in one step.
    if (::renameat(dir.Get(), scratch.c_str(), dir.Get(), leaf.c_str()) != 0)
      SystemFailure("cannot rename to " + path, errno);
  } catch (...) {
    // The scratch file is closed and removed, and an existing file under the final name is left
    // untouched.
    fd.Reset();
    ::unlinkat(dir.Get(), scratch.c_str(), 0);
    throw;
  }
}

}  // namespace dvtools
