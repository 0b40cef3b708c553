// The byte layout of index files: chunk framing, records and the chunk types.
// doc/backup-repository.md describes the same layout in prose.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dvbkp/Repository.h"

namespace dvbkp {

enum TChunkType : uint8_t {
  ckBackupAdd = 17,
  ckTextsAdd = 18,
  ckHivesAdd = 19,
  ckPiecesAdd = 20,
  ckLinksAdd = 21,
  ckFilesAdd = 22,
  ckFoldersAdd = 23,
  ckBackupUpdate = 33,
  ckHiveUpdate = 35,
  ckPieceUpdate = 36,
  ckFileUpdate = 38,
  ckBackupDelete = 49,
  ckHiveDelete = 51,
  ckPieceDelete = 52,
  ckFileDelete = 54,
  // Additions that readers of the designed format skip (unknown types):
  // integrity records (0x60, dvbkp/Integrity.h) and file modes.
  ckFileModes = 0x61,
};

inline constexpr size_t kChunkHeaderSize = 5;
inline constexpr size_t kHiveRecordSize = 13;
inline constexpr size_t kPieceRecordSize = 13;
inline constexpr size_t kBackupRecordSize = 9;
inline constexpr size_t kFileRecordSize = 41;
inline constexpr size_t kFolderRecordSize = 17;

// Records as they stand in a chunk, before their IDs are resolved.
struct TTextRecord {
  int32_t ID;
  std::u16string Text;
};
struct THiveRecord {
  int32_t ID;
  uint8_t State;
  int64_t Size;
};
struct TPieceRecord {
  int32_t ID;
  uint8_t State;
  uint32_t Size;
  uint32_t Crc;
};
struct TBackupRecord {
  uint8_t State;
  double Date;
};
struct TFileRecord {
  int32_t ID;
  uint8_t State;
  int32_t NameID, FolderID, HiveID;
  int64_t Size;
  double Date;
  uint32_t Crc;
  uint32_t Attributes;
};
struct TFolderRecord {
  int32_t ID;
  uint8_t State;
  int32_t NameID, ParentID;
  uint32_t Attributes;
};

// Reading past the end of a chunk.
class EChunkTruncated : public std::runtime_error {
 public:
  EChunkTruncated() : std::runtime_error("chunk truncated") {}
};

// Reads the payload of one chunk; every read is checked against its end.
class TChunkReader {
 public:
  explicit TChunkReader(std::string_view payload) : data_(payload) {}
  size_t Left() const { return data_.size() - pos_; }
  uint8_t U8();
  int32_t I32();
  uint32_t U32();
  int64_t I64();
  double F64();
  // A record count that must leave room for Count records of at least MinSize bytes.
  uint32_t Count(size_t minSize);

  TTextRecord Text();
  THiveRecord Hive();
  TPieceRecord Piece();
  TBackupRecord Backup();
  TFileRecord File();
  TFolderRecord Folder();

 private:
  const char* Take(size_t n);
  std::string_view data_;
  size_t pos_ = 0;
};

// Builds one chunk: header first, payload appended, length patched at Finish.
class TChunkWriter {
 public:
  explicit TChunkWriter(uint8_t type);
  void U8(uint8_t v) { bytes_.push_back(char(v)); }
  void I32(int32_t v) { U32(uint32_t(v)); }
  void U32(uint32_t v);
  void I64(int64_t v);
  void F64(double v);
  // A count to be patched later; returns its offset.
  size_t CountPlaceholder();
  void PatchCount(size_t offset, uint32_t count);

  void Text(const TNodeText& t);
  void Hive(const THive& h, uint8_t state);
  void Piece(const TPiece& p, uint8_t state);
  void Backup(const TBackup& b, uint8_t state);
  void File(const TFile& f, uint8_t state);
  void Folder(const TFolder& f, uint8_t state);

  std::string Finish();

 private:
  std::string bytes_;
};

// Single-object chunks as they are appended.
std::string BackupChunk(uint8_t type, const TBackup& backup, uint8_t state);
std::string TextChunk(const TNodeText& text);
std::string HiveChunk(uint8_t type, const THive& hive, uint8_t state);
std::string PieceChunk(uint8_t type, const TPiece& piece, uint8_t state);
std::string FileChunk(uint8_t type, const TFile& file, uint8_t state);
std::string FolderChunk(const TFolder& folder, uint8_t state);
std::string FoldersChunk(const std::vector<TFolder*>& folders);
std::string FilesChunk(const std::vector<TFile*>& files);
// Count, then per file its ID and POSIX mode (8 bytes).
std::string ModesChunk(const std::vector<TFile*>& files);
std::string LinksChunk(const TFile& file, const std::vector<TPiece*>& pieces);
std::string DeleteChunk(uint8_t type, int32_t id);  // 51, 52, 54
std::string BackupDeleteChunk();                    // 49

}  // namespace dvbkp
