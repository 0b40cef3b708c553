/*
 * Encodes and decodes index-file chunks: integers little-endian, a double as its 64-bit pattern, a
 * text as UTF-16 units low byte first. TChunkWriter reserves the length and type bytes, appends
 * fields, and Finish writes the whole chunk's length. TChunkReader walks one payload and throws
 * EChunkTruncated on any read past its end, reading each record's fields in the order the matching
 * writer method wrote them. The free functions each build one chunk with one writer.
 */
#include "dvbkp/Chunks.h"

#include <cstring>

namespace dvbkp {

// --- TChunkReader ---------------------------------------------------------------

const char* TChunkReader::Take(size_t n) {
  // The check comes before pos_ moves, so a failed read leaves the position unchanged; the pointer
  // returned points into the payload.
  if (Left() < n) throw EChunkTruncated();
  const char* p = data_.data() + pos_;
  pos_ += n;
  return p;
}

uint8_t TChunkReader::U8() { return uint8_t(*Take(1)); }

uint32_t TChunkReader::U32() {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(Take(4));
  // Least significant byte first: bytes 01 02 00 00 give 0x0201, which is 513.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int32_t TChunkReader::I32() { return int32_t(U32()); }

int64_t TChunkReader::I64() {
  uint64_t low = U32();
  uint64_t high = U32();
  return int64_t(low | high << 32);
}

double TChunkReader::F64() {
  uint64_t bits = uint64_t(I64());
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

uint32_t TChunkReader::Count(size_t minSize) {
  uint32_t n = U32();
  // Dividing the bytes left cannot overflow as multiplying the count could: with 26 left and
  // MinSize 13, a count of 2 passes and 3 throws. MinSize 0 skips the check.
  if (minSize > 0 && n > Left() / minSize) throw EChunkTruncated();
  return n;
}

TTextRecord TChunkReader::Text() {
  TTextRecord r;
  r.ID = I32();
  uint32_t n = U32();
  // Each unit takes two bytes, so 7 bytes left allow at most 3; a bad length throws before the
  // string is sized.
  if (n > Left() / 2) throw EChunkTruncated();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(Take(size_t(n) * 2));
  r.Text.resize(n);
  for (uint32_t i = 0; i < n; ++i) r.Text[i] = char16_t(p[2 * i] | p[2 * i + 1] << 8);
  return r;
}

THiveRecord TChunkReader::Hive() {
  THiveRecord r;
  r.ID = I32();
  r.State = U8();
  r.Size = I64();  // older writers left the upper half zero
  return r;
}

TPieceRecord TChunkReader::Piece() {
  TPieceRecord r;
  r.ID = I32();
  r.State = U8();
  r.Size = U32();
  r.Crc = U32();
  return r;
}

TBackupRecord TChunkReader::Backup() {
  TBackupRecord r;
  r.State = U8();
  r.Date = F64();
  return r;
}

TFileRecord TChunkReader::File() {
  TFileRecord r;
  r.ID = I32();
  r.State = U8();
  r.NameID = I32();
  r.FolderID = I32();
  r.HiveID = I32();
  r.Size = I64();
  r.Date = F64();
  r.Crc = U32();
  r.Attributes = U32();
  return r;
}

TFolderRecord TChunkReader::Folder() {
  TFolderRecord r;
  r.ID = I32();
  r.State = U8();
  r.NameID = I32();
  r.ParentID = I32();
  r.Attributes = U32();
  return r;
}

// --- TChunkWriter ---------------------------------------------------------------

TChunkWriter::TChunkWriter(uint8_t type) {
  // Bytes 0 to 3 hold the length that Finish writes; the type sits at offset 4, making the 5-byte
  // header.
  bytes_.assign(4, '\0');
  bytes_.push_back(char(type));
}

void TChunkWriter::U32(uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(char(v >> (8 * i)));
}

void TChunkWriter::I64(int64_t v) {
  U32(uint32_t(uint64_t(v)));
  U32(uint32_t(uint64_t(v) >> 32));
}

void TChunkWriter::F64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  I64(int64_t(bits));
}

// For counts known only after the records are written: take the placeholder, write the records,
// then call PatchCount with the returned offset.
size_t TChunkWriter::CountPlaceholder() {
  size_t at = bytes_.size();
  U32(0);
  return at;
}

void TChunkWriter::PatchCount(size_t offset, uint32_t count) {
  // Overwrites in place; Offset plus 4 must stay within the bytes written.
  for (int i = 0; i < 4; ++i) bytes_[offset + size_t(i)] = char(count >> (8 * i));
}

void TChunkWriter::Text(const TNodeText& t) {
  I32(t.ID);
  U32(uint32_t(t.Text.size()));
  for (char16_t c : t.Text) {
    bytes_.push_back(char(c & 0xFF));
    bytes_.push_back(char(c >> 8));
  }
}

void TChunkWriter::Hive(const THive& h, uint8_t state) {
  I32(h.ID);
  U8(state);
  I64(h.Size);  // all 8 bytes: a hive can outgrow 4 GiB
}

void TChunkWriter::Piece(const TPiece& p, uint8_t state) {
  I32(p.ID);
  U8(state);
  U32(p.Size);
  U32(p.Crc);
}

void TChunkWriter::Backup(const TBackup& b, uint8_t state) {
  U8(state);
  F64(b.Date);
}

void TChunkWriter::File(const TFile& f, uint8_t state) {
  I32(f.ID);
  U8(state);
  // A missing name, parent or hive is written as ID -1.
  I32(f.Name ? f.Name->ID : -1);
  I32(f.Parent ? f.Parent->ID : -1);
  I32(f.Hive ? f.Hive->ID : -1);
  I64(f.Size);
  F64(f.Date);
  U32(f.Crc);
  U32(f.Attributes);
}

void TChunkWriter::Folder(const TFolder& f, uint8_t state) {
  I32(f.ID);
  U8(state);
  I32(f.Name ? f.Name->ID : -1);
  I32(f.Parent ? f.Parent->ID : -1);
  U32(f.Attributes);
}

std::string TChunkWriter::Finish() {
  // The length covers the header as well as the payload: a DeleteChunk is 5 + 4 = 9 bytes.
  uint32_t n = uint32_t(bytes_.size());
  PatchCount(0, n);
  // The bytes are moved out, so a writer yields one chunk.
  return std::move(bytes_);
}

// --- single chunks ------------------------------------------------------------------

std::string BackupChunk(uint8_t type, const TBackup& backup, uint8_t state) {
  TChunkWriter w(type);
  w.Backup(backup, state);
  return w.Finish();
}

std::string TextChunk(const TNodeText& text) {
  TChunkWriter w(ckTextsAdd);
  w.U32(1);
  w.Text(text);
  return w.Finish();
}

namespace {
// 0x1_ chunks other than 17 carry a count of 1 before their record.
void CountForAdd(TChunkWriter& w, uint8_t type) {
  // Only add types 16 to 31 get it: ckPiecesAdd (20, 0x14) does, but ckPieceUpdate (36, 0x24) does
  // not.
  if ((type & 0xF0) == 0x10) w.U32(1);
}
}  // namespace

std::string HiveChunk(uint8_t type, const THive& hive, uint8_t state) {
  TChunkWriter w(type);
  CountForAdd(w, type);
  w.Hive(hive, state);
  return w.Finish();
}

std::string PieceChunk(uint8_t type, const TPiece& piece, uint8_t state) {
  TChunkWriter w(type);
  CountForAdd(w, type);
  w.Piece(piece, state);
  return w.Finish();
}

std::string FileChunk(uint8_t type, const TFile& file, uint8_t state) {
  TChunkWriter w(type);
  CountForAdd(w, type);
  w.File(file, state);
  return w.Finish();
}

std::string FolderChunk(const TFolder& folder, uint8_t state) {
  TChunkWriter w(ckFoldersAdd);
  w.U32(1);
  w.Folder(folder, state);
  return w.Finish();
}

std::string FoldersChunk(const std::vector<TFolder*>& folders) {
  TChunkWriter w(ckFoldersAdd);
  w.U32(uint32_t(folders.size()));
  // Each record carries the object's own State, where the single-object builders take a state
  // argument.
  for (TFolder* f : folders) w.Folder(*f, f->State);
  return w.Finish();
}

std::string FilesChunk(const std::vector<TFile*>& files) {
  TChunkWriter w(ckFilesAdd);
  w.U32(uint32_t(files.size()));
  for (TFile* f : files) w.File(*f, f->State);
  return w.Finish();
}

std::string ModesChunk(const std::vector<TFile*>& files) {
  TChunkWriter w(ckFileModes);
  w.U32(uint32_t(files.size()));
  for (TFile* f : files) {
    w.I32(f->ID);
    w.U32(f->Mode);
  }
  return w.Finish();
}

std::string LinksChunk(const TFile& file, const std::vector<TPiece*>& pieces) {
  TChunkWriter w(ckLinksAdd);
  // The file ID comes before the count, then one 4-byte piece ID per piece.
  w.I32(file.ID);
  w.U32(uint32_t(pieces.size()));
  for (TPiece* p : pieces) w.I32(p->ID);
  return w.Finish();
}

std::string DeleteChunk(uint8_t type, int32_t id) {
  TChunkWriter w(type);
  // A bare ID with no count, so the chunk is always 9 bytes.
  w.I32(id);
  return w.Finish();
}

std::string BackupDeleteChunk() { return TChunkWriter(ckBackupDelete).Finish(); }

}  // namespace dvbkp
