#include "dvdrv/Session.h"

#include "Platform/Files.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unordered_set>
#include <unistd.h>
#include <zlib.h>

#include "dvdrv/Drive.h"
#include "dvdrv/Writer.h"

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

TNode* TLookupSession::ObjectAtIndex(int32_t Index) { throw ESessionFormat("Object references are written only"); }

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
  for (auto& r : Drive.WriterRunner->Queue) {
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

int32_t TRootSession::LoadFromFile(const std::string& Path, const std::string& JournalPath) {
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
    Drive.AssertHeld();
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
      writer.Queue.emplace_back(loader(writer, child));
    }
    if (!JournalPath.empty()) ReplayJournal(JournalPath, stored, int64_t(file.size()), held);
  } catch (...) {
    finalPass();
    throw;
  }
  finalPass();
  return lrLoaded;
}

// ---- journal ----

namespace {

template <class T>
T Peek(const std::string& data, size_t at) {
  T value;
  std::memcpy(&value, data.data() + at, sizeof(T));
  return value;
}

}  // namespace

void TRootSession::ReplayJournal(const std::string& Path, uint32_t Checksum, int64_t Size,
                                 std::vector<TRef<TNode>>& Held) {
  std::string journal;
  if (!Platform::ReadWholeFile(Path, journal) || journal.size() < kJournalHeaderSize) return;
  // A journal left beside another session (a full save replaced the session
  // and a crash came before the journal was emptied) has nothing to add.
  if (std::memcmp(journal.data(), kJournalMagic, sizeof kJournalMagic) != 0 ||
      Peek<uint32_t>(journal, 8) != Checksum || Peek<int64_t>(journal, 12) != Size)
    return;
  TWriter& writer = *Drive.WriterRunner;
  bool applied = false;
  size_t at = kJournalHeaderSize;
  while (journal.size() - at >= kJournalFrameSize) {
    const uint32_t length = Peek<uint32_t>(journal, at);
    if (length > journal.size() - at - kJournalFrameSize) break;  // torn: the append did not complete
    const char* payload = journal.data() + at + kJournalFrameSize;
    // The checksum covers the length and the scrambled payload.
    std::string checked(journal, at, 4);
    checked.append(payload, length);
    if (SessionChecksum(checked.data(), checked.size()) != Peek<uint32_t>(journal, at + 4)) break;
    std::string plain(payload, length);
    Drive.UnscrambleBlock(plain.data(), plain.size(), int64_t(at + kJournalFrameSize));
    TChildSession record(*this);
    record.Assign(std::move(plain));
    try {
      ApplyJournalRecord(record, Held);
    } catch (...) {
      // Records after one that cannot be applied may refer to what it made.
      Drive.ReportCaught("the session journal");
      break;
    }
    applied = true;
    at += kJournalFrameSize + length;
  }
  // Requests of replayed nodes were appended; the usual order puts each one
  // after those it depends on.
  if (applied) writer.ReorderQueue();
}

void TRootSession::ApplyJournalRecord(TSession& Record, std::vector<TRef<TNode>>& Held) {
  TWriter& writer = *Drive.WriterRunner;
  TChildSession child(*this);
  std::string bytes;
  const int32_t count = Record.ReadInt32();
  if (count < 1) throw ESessionFormat("Empty journal record");
  for (int32_t e = 0; e < count; ++e) {
    const int32_t index = Record.ReadInt32();
    const int32_t classIndex = Record.ReadInt32();
    const int32_t size = Record.ReadInt32();
    if ((classIndex != 0 && classIndex != 1) || size < 0 || index < 1 || size_t(index) > Objects.size())
      throw ESessionFormat("Bad journal entry");
    Record.ReadBytes(bytes, size_t(size));
    TNode* node;
    if (size_t(index) == Objects.size()) {
      node = TNode::CreateEmpty(&Drive, classIndex == 1);
      Held.emplace_back(node);
      index_[node] = index;
      Objects.push_back(node);
    } else {
      node = Objects[size_t(index)];
      if (node->IsFolder() != (classIndex == 1)) throw ESessionFormat("Journal entry of another class");
      if (!node->IsFolder()) {
        // The entry names the file's cache number again; the file keeps its
        // cache file meanwhile.
        TFile* file = static_cast<TFile*>(node);
        const bool keep = file->KeepCache;
        file->KeepCache = true;
        Drive.ReleaseCacheNumber(file);
        file->KeepCache = keep;
      }
    }
    child.Assign(bytes);
    node->Load(child);
    // The entry's requests replace those the node had.
    for (size_t i = writer.Queue.size(); i-- > 0;)
      if (writer.Queue[i]->Node.get() == node) writer.Queue.erase(writer.Queue.begin() + ptrdiff_t(i));
    const int32_t requests = Record.ReadInt32();
    for (int32_t i = 0; i < requests; ++i) {
      TWriterRequestLoader loader = WriterRequestLoader(Record.ReadInt32());
      const int32_t length = Record.ReadInt32();
      if (!loader || length < 0) throw ESessionFormat("Bad journal request");
      Record.ReadBytes(bytes, size_t(length));
      child.Assign(bytes);
      std::unique_ptr<TWriterRequest> request(loader(writer, child));
      if (request->Node.get() != node) throw ESessionFormat("Journal request of another node");
      writer.Queue.push_back(std::move(request));
    }
  }
  if (Record.Position() != Record.Data().size()) throw ESessionFormat("Journal record too long");
}

// ---- TSessionTable ----

std::string TSessionTable::Key(int32_t Parent, char View, const std::string& Name) const {
  std::string key(5 + Name.size(), '\0');
  std::memcpy(key.data(), &Parent, 4);
  key[4] = View;
  std::memcpy(key.data() + 5, Name.data(), Name.size());
  return key;
}

void TSessionTable::Clear() {
  valid_ = false;
  entries_.clear();
  index_.clear();
  names_.clear();
  numbers_.clear();
}

void TSessionTable::Reset(const std::vector<TNode*>& Objects) {
  Clear();
  entries_.resize(Objects.size());
  index_.reserve(Objects.size());
  for (size_t i = 0; i < Objects.size(); ++i) index_[Objects[i]] = int32_t(i);
  names_.reserve(Objects.size() * 2);
  for (size_t i = 0; i < Objects.size(); ++i) {
    TNode* node = Objects[i];
    TEntry& entry = entries_[i];
    entry.Node = TRef<TNode>(node);
    if (node->ServerParent) {
      entry.ServerKey = Key(index_.at(node->ServerParent), 'S', node->ServerName);
      names_[entry.ServerKey] = int32_t(i);
    }
    if (node->LocalParent) {
      entry.LocalKey = Key(index_.at(node->LocalParent), 'L', node->LocalName);
      names_[entry.LocalKey] = int32_t(i);
    }
    if (!node->IsFolder()) {
      entry.CacheNumber = static_cast<TFile*>(node)->CacheNumber;
      if (entry.CacheNumber > 0) numbers_[entry.CacheNumber] = int32_t(i);
    }
  }
  valid_ = true;
}

bool TSessionTable::BuildRecord(TWriter& Writer, TNode* Node, std::string& Record) {
  Record.clear();
  if (!valid_) return false;
  // What each node claims after the replay: its names in both views and its
  // cache number.
  struct TClaim {
    int32_t Index;
    std::string ServerKey, LocalKey;
    int32_t CacheNumber = 0;
  };
  const int32_t base = int32_t(entries_.size());
  std::unordered_map<TNode*, int32_t> added;
  std::vector<TNode*> nodes;
  std::vector<TClaim> claims;
  auto find = [&](TNode* node) -> int32_t {
    auto it = index_.find(node);
    if (it != index_.end()) return it->second;
    auto at = added.find(node);
    return at != added.end() ? at->second : -1;
  };
  // The nodes of the table whose names or cache numbers the record's nodes
  // take: each comes first in the record with where it went (another place,
  // no place: deleted, or discarded), so that a replay frees what it held
  // before another node takes it. A file deleted and made again under its
  // name (a database's "-journal") is then recorded by a small record, not
  // by a full save.
  std::vector<int32_t> holders;
  std::unordered_set<TNode*> inRecord;
  if (Node->Discarded) {
    // Gone: the record says so when the state on disk has it.
    auto it = index_.find(Node);
    if (it == index_.end() || it->second == 0) return it == index_.end();
    holders.push_back(it->second);
  }
  // A node the table has keeps the parents the table gives it, except the
  // nodes of the record, whose parents may have changed since; the folders
  // the table lacks come before their children.
  std::function<bool(TNode*)> bring = [&](TNode* node) {
    if (inRecord.count(node)) return true;
    if (node->Discarded) return false;
    for (TNode* parent : {node->ServerParent, node->LocalParent})
      if (parent && find(parent) < 0 && !bring(parent)) return false;
    if (find(node) < 0) added[node] = base + int32_t(added.size());
    inRecord.insert(node);
    nodes.push_back(node);
    return true;
  };
  for (;;) {
    added.clear();
    nodes.clear();
    claims.clear();
    inRecord.clear();
    for (int32_t h : holders) {
      TNode* holder = entries_[size_t(h)].Node.get();
      if (inRecord.count(holder)) continue;
      if (holder->Discarded) {
        // Gone: it has no parents any more, and a replay lets go of it.
        inRecord.insert(holder);
        nodes.push_back(holder);
      } else if (!bring(holder)) {
        return false;
      }
    }
    if (!Node->Discarded && !bring(Node)) return false;
    std::unordered_map<int32_t, size_t> position;  // object index → place in the record
    for (TNode* node : nodes) {
      TClaim claim;
      claim.Index = find(node);
      if (node->ServerParent) claim.ServerKey = Key(find(node->ServerParent), 'S', node->ServerName);
      if (node->LocalParent) claim.LocalKey = Key(find(node->LocalParent), 'L', node->LocalName);
      if (!node->IsFolder()) claim.CacheNumber = static_cast<TFile*>(node)->CacheNumber;
      position[claim.Index] = claims.size();
      claims.push_back(std::move(claim));
    }
    // No two nodes of the record claim the same.
    std::unordered_set<std::string> keys;
    std::unordered_set<int32_t> numbers;
    for (const TClaim& c : claims) {
      for (const std::string* key : {&c.ServerKey, &c.LocalKey})
        if (!key->empty() && !keys.insert(*key).second) return false;
      if (c.CacheNumber > 0 && !numbers.insert(c.CacheNumber).second) return false;
    }
    // What the saved state gives to another node: that node must come
    // earlier in the record (it then claims something else), or be added.
    int32_t missing = -1;
    auto check = [&](int32_t holder, size_t at) {
      if (holder == claims[at].Index) return true;
      auto p = position.find(holder);
      if (p == position.end()) {
        missing = holder;
        return false;
      }
      return p->second < at;
    };
    for (size_t at = 0; at < claims.size() && missing < 0; ++at) {
      const TClaim& c = claims[at];
      for (const std::string* key : {&c.ServerKey, &c.LocalKey}) {
        if (key->empty()) continue;
        auto it = names_.find(*key);
        if (it != names_.end() && !check(it->second, at)) {
          if (missing < 0) return false;
          break;
        }
      }
      if (missing >= 0) break;
      auto it = c.CacheNumber > 0 ? numbers_.find(c.CacheNumber) : numbers_.end();
      if (it != numbers_.end() && !check(it->second, at) && missing < 0) return false;
    }
    if (missing < 0) break;
    // A few are enough for what programs do; more take a full save.
    if (holders.size() >= kMaxJournalHolders || missing == 0) return false;
    holders.push_back(missing);
  }

  auto lookup = [&](TNode* node) {
    int32_t index = find(node);
    if (index < 0) InternalError("Journal object not found: " + node->GetName() + " \"" + node->LocalName + "\"");
    return index;
  };
  TLookupSession out(lookup), child(lookup);
  out.WriteInt32(int32_t(nodes.size()));
  for (size_t n = 0; n < nodes.size(); ++n) {
    TNode* node = nodes[n];
    out.WriteInt32(claims[n].Index);
    out.WriteInt32(node->IsFolder() ? 1 : 0);
    child.Clear();
    node->Save(child);
    out.AppendRecord(child.Data());
    // Saved as the full save saves them: cancelled requests are left out.
    std::vector<TWriterRequest*> requests;
    for (auto& r : Writer.Queue)
      if (r->Node.get() == node && !r->Cancelled && !node->Discarded) requests.push_back(r.get());
    out.WriteInt32(int32_t(requests.size()));
    for (TWriterRequest* r : requests) {
      out.WriteInt32(int32_t(r->Kind()) - 1);
      child.Clear();
      r->Save(child);
      out.AppendRecord(child.Data());
    }
  }
  Record = out.Data();

  // The table now holds what the record says.
  for (size_t n = 0; n < nodes.size(); ++n) {
    TClaim& claim = claims[n];
    if (claim.Index == int32_t(entries_.size())) {
      entries_.emplace_back();
      entries_.back().Node = TRef<TNode>(nodes[n]);
      index_[nodes[n]] = claim.Index;
    }
    TEntry& entry = entries_[size_t(claim.Index)];
    for (auto [old, fresh] : {std::pair{&entry.ServerKey, &claim.ServerKey}, std::pair{&entry.LocalKey, &claim.LocalKey}}) {
      if (*old == *fresh) continue;
      auto it = names_.find(*old);
      if (it != names_.end() && it->second == claim.Index) names_.erase(it);
      if (!fresh->empty()) names_[*fresh] = claim.Index;
      *old = *fresh;
    }
    if (entry.CacheNumber != claim.CacheNumber) {
      auto it = numbers_.find(entry.CacheNumber);
      if (it != numbers_.end() && it->second == claim.Index) numbers_.erase(it);
      if (claim.CacheNumber > 0) numbers_[claim.CacheNumber] = claim.Index;
      entry.CacheNumber = claim.CacheNumber;
    }
  }
  return true;
}

}  // namespace dvdrv
