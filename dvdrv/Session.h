// The session file: the whole tree, the account figures and the write queue,
// scrambled with the drive's key and checked with a CRC; and its journal, the
// records that closes of modified files append between two full saves. Byte
// layouts in doc/drive-cache.md.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dvdrv/Pool.h"
#include "dvdrv/Record.h"

namespace dvdrv {

class TDrive;
class TFile;
class TRootSession;
class TWriter;

inline constexpr const char* kSessionJournalFileName = "Session.journal";
// The journal starts with these 8 bytes, then the checksum (4) and the length
// (8) of the session file it extends.
inline constexpr char kJournalMagic[8] = {'D', 'v', 'J', 'o', 'u', 'r', 'n', '1'};
inline constexpr size_t kJournalHeaderSize = 20;
// Each record: its payload length (4) and checksum (4), then the payload.
inline constexpr size_t kJournalFrameSize = 8;
// A journal record says where at most this many nodes of the saved state went
// whose names or cache numbers its nodes take; beyond, a full save.
inline constexpr size_t kMaxJournalHolders = 8;

// A memory stream with the record primitives, little-endian. Reading past the
// end, or a string longer than what is left, is a format error.
class TSession : public IRecord {
 public:
  virtual ~TSession() = default;
  void Clear();
  const std::string& Data() const { return data_; }
  std::string& MutableData() { return data_; }
  void Assign(std::string Data);
  size_t Position() const { return pos_; }
  void Seek(size_t Position);
  void ReadBytes(std::string& Out, size_t Length);
  void AppendRecord(const std::string& Bytes);  // length then bytes
  void PatchInt32(size_t Position, int32_t Value);

  void WriteBool(bool Value) override;
  void WriteInt32(int32_t Value) override;
  void WriteInt64(int64_t Value) override;
  void WriteDouble(double Value) override;
  void WriteString(const std::string& Value) override;
  void WriteObject(TNode* Value) override;
  bool ReadBool() override;
  int32_t ReadInt32() override;
  int64_t ReadInt64() override;
  double ReadDouble() override;
  std::string ReadString() override;
  TNode* ReadObject() override;

 protected:
  virtual int32_t IndexOfObject(TNode* Object) = 0;
  virtual TNode* ObjectAtIndex(int32_t Index) = 0;

 private:
  void Need(size_t n);
  std::string data_;
  size_t pos_ = 0;
};

// One record: object references go through the root session's table.
class TChildSession : public TSession {
 public:
  explicit TChildSession(TRootSession& Root) : root_(Root) {}

 protected:
  int32_t IndexOfObject(TNode* Object) override;
  TNode* ObjectAtIndex(int32_t Index) override;

 private:
  TRootSession& root_;
};

inline constexpr int32_t kNilObject = -2;

// Writes object references through a lookup of the caller's.
class TLookupSession : public TSession {
 public:
  explicit TLookupSession(std::function<int32_t(TNode*)> Lookup) : lookup_(std::move(Lookup)) {}

 protected:
  int32_t IndexOfObject(TNode* Object) override { return lookup_(Object); }
  TNode* ObjectAtIndex(int32_t Index) override;

 private:
  std::function<int32_t(TNode*)> lookup_;
};

class TRootSession : public TSession {
 public:
  explicit TRootSession(TDrive& Drive) : Drive(Drive) {}

  enum TLoadResult : int32_t { lrInvalid = 0, lrOtherPassword = 1, lrLoaded = 2 };

  // The whole file: checksum, then the scrambled payload. Raises on failure.
  std::string SaveToBytes() REQUIRES(DriveLock);
  // 0: missing or damaged; 1: written under other key seeds (nothing touched);
  // 2: loaded. Format errors raise (the caller counts them as 0). A journal at
  // JournalPath that extends this very file is replayed after it, up to its
  // first torn or damaged record.
  int32_t LoadFromFile(const std::string& Path, const std::string& JournalPath = std::string())
      REQUIRES(DriveLock);

  TDrive& Drive;
  std::vector<TNode*> Objects;

 protected:
  friend class TChildSession;
  int32_t IndexOfObject(TNode* Object) override;
  TNode* ObjectAtIndex(int32_t Index) override;

 private:
  void SetObjects(std::vector<TNode*> Objects);
  void ReplayJournal(const std::string& Path, uint32_t Checksum, int64_t Size, std::vector<TRef<TNode>>& Held)
      REQUIRES(DriveLock);
  void ApplyJournalRecord(TSession& Record, std::vector<TRef<TNode>>& Held) REQUIRES(DriveLock);
  std::unordered_map<TNode*, int32_t> index_;
};

// What the files on disk hold of the tree between two full saves: the object
// table of the last full save, extended by the journal records written since,
// with the names and cache numbers those give each object. A journal record
// may only say what a replay can apply to that state. Under the drive lock.
class TSessionTable {
 public:
  // After a full save's bytes were built: the table is that save's.
  void Reset(const std::vector<TNode*>& Objects);
  // No full save to extend (none yet, or the last one failed). Lets go of the
  // nodes.
  void Clear();
  bool Valid() const { return valid_; }
  // The record that brings Node's state and queued requests into the
  // journal, preceded by the folders the table does not have yet, and first
  // by the nodes whose names or cache numbers those take in the saved state,
  // with where each went (moved, deleted, or discarded: then without parents
  // or requests). A discarded node that the state on disk does not have needs
  // no record: true with Record empty. False when a replay could not apply it
  // to the state on disk: a full save records the change instead.
  bool BuildRecord(TWriter& Writer, TNode* Node, std::string& Record) REQUIRES(DriveLock);

 private:
  struct TEntry {
    TRef<TNode> Node;  // held, so that no later node takes its address
    std::string ServerKey, LocalKey;
    int32_t CacheNumber = 0;
  };
  std::string Key(int32_t Parent, char View, const std::string& Name) const;
  bool valid_ = false;
  std::vector<TEntry> entries_;
  std::unordered_map<TNode*, int32_t> index_;
  std::unordered_map<std::string, int32_t> names_;   // Key → object index
  std::unordered_map<int32_t, int32_t> numbers_;     // cache number → object index
};

// The session checksum: CRC-32 (reflected 0xEDB88320, initial 0xFFFFFFFF)
// without the final complement.
uint32_t SessionChecksum(const void* Data, size_t Length);

}  // namespace dvdrv
