#include "dvdrv/Session.h"

#include "Platform/Files.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <zlib.h>

#include "dvdrv/Drive.h"

namespace dvdrv {

uint32_t SessionChecksum(const void* Data, size_t Length) {
  // zlib's CRC-32 is the same code with the final complement, and far faster
  // than a byte-wise table on a whole session.
  return ~uint32_t(crc32_z(0, static_cast<const Bytef*>(Data), Length));
}

// ---- TSession ----

void TSession::Clear() {
  data_.clear();
  pos_ = 0;
}

void TSession::Assign(std::string Data) {
  data_ = std::move(Data);
  pos_ = 0;
}

void TSession::Seek(size_t Position) {
  if (Position > data_.size()) throw ESessionFormat("Seek past the end of the session");
  pos_ = Position;
}

void TSession::Need(size_t n) {
  if (data_.size() - pos_ < n) throw ESessionFormat("Truncated session record");
}

void TSession::ReadBytes(std::string& Out, size_t Length) {
  Need(Length);
  Out.assign(data_, pos_, Length);
  pos_ += Length;
}

namespace {
template <class T>
void Put(std::string& data, size_t& pos, T value) {
  // x86_64 and every build target here are little-endian, as the format is.
  static_assert(std::endian::native == std::endian::little);
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  if (pos == data.size())
    data.append(bytes, sizeof(T));
  else
    data.replace(pos, std::min(sizeof(T), data.size() - pos), bytes, sizeof(T));
  pos += sizeof(T);
}
}  // namespace

void TSession::AppendRecord(const std::string& Bytes) {
  WriteInt32(int32_t(Bytes.size()));
  data_.insert(pos_, Bytes);
  pos_ += Bytes.size();
}

void TSession::PatchInt32(size_t Position, int32_t Value) {
  std::memcpy(&data_[Position], &Value, 4);
}

void TSession::WriteBool(bool Value) { Put<uint8_t>(data_, pos_, Value ? 1 : 0); }
void TSession::WriteInt32(int32_t Value) { Put(data_, pos_, Value); }
void TSession::WriteInt64(int64_t Value) { Put(data_, pos_, Value); }
void TSession::WriteDouble(double Value) { Put(data_, pos_, Value); }

void TSession::WriteString(const std::string& Value) {
  WriteInt32(int32_t(Value.size()));
  data_.insert(pos_, Value);
  pos_ += Value.size();
}

void TSession::WriteObject(TNode* Value) { WriteInt32(Value ? IndexOfObject(Value) : kNilObject); }

namespace {
template <class T>
T Get(const std::string& data, size_t& pos) {
  T value;
  std::memcpy(&value, data.data() + pos, sizeof(T));
  pos += sizeof(T);
  return value;
}
}  // namespace

bool TSession::ReadBool() {
  Need(1);
  return Get<uint8_t>(data_, pos_) != 0;
}

int32_t TSession::ReadInt32() {
  Need(4);
  return Get<int32_t>(data_, pos_);
}

int64_t TSession::ReadInt64() {
  Need(8);
  return Get<int64_t>(data_, pos_);
}

double TSession::ReadDouble() {
  Need(8);
  return Get<double>(data_, pos_);
}

std::string TSession::ReadString() {
  int32_t length = ReadInt32();
  if (length < 0) throw ESessionFormat("Negative string length");
  std::string out;
  ReadBytes(out, size_t(length));
  return out;
}

TNode* TSession::ReadObject() {
  int32_t index = ReadInt32();
  return index == kNilObject ? nullptr : ObjectAtIndex(index);
}

int32_t TChildSession::IndexOfObject(TNode* Object) { return root_.IndexOfObject(Object); }
TNode* TChildSession::ObjectAtIndex(int32_t Index) { return root_.ObjectAtIndex(Index); }

// ---- TRootSession ----

void TRootSession::SetObjects(std::vector<TNode*> objects) {
  Objects = std::move(objects);
  index_.clear();
  for (size_t i = 0; i < Objects.size(); ++i) index_[Objects[i]] = int32_t(i);
}

int32_t TRootSession::IndexOfObject(TNode* Object) {
  auto it = index_.find(Object);
  if (it == index_.end())
    InternalError("Session object not found: " + Object->GetName() + " \"" + Object->LocalName + "\"");
  return it->second;
}

TNode* TRootSession::ObjectAtIndex(int32_t Index) {
  if (Index < 0 || size_t(Index) >= Objects.size()) throw ESessionFormat("Bad object reference");
  return Objects[size_t(Index)];
}

std::string TRootSession::SaveToBytes() {
  TLockGuard guard(Drive);
  Clear();
  SetObjects({});
  WriteInt64(Drive.KeySeedA());
  WriteInt64(Drive.KeySeedB());
  TChildSession child(*this);
  Drive.SaveState(child);
  AppendRecord(child.Data());

  // Index 0 is always the root.
  std::vector<TNode*> objects{Drive.Root};
  for (int32_t i = 0, n = Drive.NodeCount(); i < n; ++i) {
    TNode* node = Drive.NodeAt(i);
    if (node != Drive.Root && !node->Discarded) objects.push_back(node);
  }
  SetObjects(std::move(objects));
  WriteInt32(int32_t(Objects.size()));
  for (TNode* node : Objects) {
    child.Clear();
    WriteInt32(node->IsFolder() ? 1 : 0);
    node->Save(child);
    AppendRecord(child.Data());
  }

  size_t countAt = Position();
  WriteInt32(0);
  int32_t written = 0;
  for (TWriterRequest* r : Drive.WriterRunner->Queue) {
    TNode* node = r->Node.get();
    if (r->Cancelled || node->Discarded || (!node->LocalParent && !node->ServerParent)) continue;
    WriteInt32(int32_t(r->Kind()) - 1);
    child.Clear();
    r->Save(child);
    AppendRecord(child.Data());
    ++written;
  }
  PatchInt32(countAt, written);

  std::string& payload = MutableData();
  Drive.ScrambleBlock(payload.data(), payload.size(), 0);
  uint32_t checksum = SessionChecksum(payload.data(), payload.size());

  std::string file(4, '\0');
  std::memcpy(file.data(), &checksum, 4);
  file += payload;
  Clear();
  return file;
}

int32_t TRootSession::LoadFromFile(const std::string& Path) {
  TLockGuard guard(Drive);
  Clear();
  SetObjects({});
  std::string file;
  if (!Platform::ReadWholeFile(Path, file) || file.size() < 4) return lrInvalid;
  uint32_t stored;
  std::memcpy(&stored, file.data(), 4);
  if (SessionChecksum(file.data() + 4, file.size() - 4) != stored) return lrInvalid;
  Assign(file.substr(4));
  Drive.UnscrambleBlock(MutableData().data(), Data().size(), 0);

  int64_t seedA = ReadInt64();
  int64_t seedB = ReadInt64();
  if (seedA != Drive.KeySeedA() || seedB != Drive.KeySeedB()) return lrOtherPassword;

  TChildSession child(*this);
  std::string bytes;
  int32_t length = ReadInt32();
  if (length < 0) throw ESessionFormat("Bad drive record");
  ReadBytes(bytes, size_t(length));
  child.Assign(bytes);
  Drive.LoadState(child);

  std::vector<TRef<TNode>> held;
  TWriter& writer = *Drive.WriterRunner;
  // Run whether or not the passes below complete: a node that exists only on
  // one side without anything queued is dropped; nodes no parent took go.
  auto finalPass = [&] {
    for (size_t i = 1; i < Objects.size(); ++i) {
      TNode* node = Objects[i];
      if (node->ServerParent != node->LocalParent && node->ServerName != node->LocalName && writer.Queue.empty())
        node->Discard();
    }
    held.clear();
  };
  try {
    std::vector<TNode*> objects{Drive.Root};
    size_t countAt = Position();
    int32_t count = ReadInt32();
    if (count < 1) throw ESessionFormat("Session without a root");
    for (int32_t i = 0; i < count; ++i) {
      int32_t classIndex = ReadInt32();
      int32_t size = ReadInt32();
      if ((classIndex != 0 && classIndex != 1) || size < 0 || (i == 0 && classIndex != 1))
        throw ESessionFormat("Bad object record");
      if (i > 0) {
        TNode* node = TNode::CreateEmpty(&Drive, classIndex == 1);
        held.emplace_back(node);
        objects.push_back(node);
      }
      ReadBytes(bytes, size_t(size));
    }
    SetObjects(std::move(objects));
    Seek(countAt);
    ReadInt32();
    for (int32_t i = 0; i < count; ++i) {
      ReadInt32();
      ReadBytes(bytes, size_t(ReadInt32()));
      child.Assign(bytes);
      Objects[size_t(i)]->Load(child);
    }
    int32_t requests = ReadInt32();
    for (int32_t i = 0; i < requests; ++i) {
      TWriterRequestLoader loader = WriterRequestLoader(ReadInt32());
      int32_t size = ReadInt32();
      if (!loader || size < 0) throw ESessionFormat("Bad request record");
      ReadBytes(bytes, size_t(size));
      child.Assign(bytes);
      writer.Queue.push_back(loader(writer, child));
    }
  } catch (...) {
    finalPass();
    throw;
  }
  finalPass();
  return lrLoaded;
}

}  // namespace dvdrv
