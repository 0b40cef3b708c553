// The session file: the whole tree, the account figures and the write queue,
// scrambled with the drive's key and checked with a CRC. Byte layout in
// doc/drive-cache.md.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "dvdrv/Record.h"

namespace dvdrv {

class TDrive;
class TRootSession;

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

class TRootSession : public TSession {
 public:
  explicit TRootSession(TDrive& Drive) : Drive(Drive) {}

  enum TLoadResult : int32_t { lrInvalid = 0, lrOtherPassword = 1, lrLoaded = 2 };

  // The whole file: checksum, then the scrambled payload. Raises on failure.
  std::string SaveToBytes();
  // 0: missing or damaged; 1: written under other key seeds (nothing touched);
  // 2: loaded. Format errors raise (the caller counts them as 0).
  int32_t LoadFromFile(const std::string& Path);

  TDrive& Drive;
  std::vector<TNode*> Objects;

 protected:
  friend class TChildSession;
  int32_t IndexOfObject(TNode* Object) override;
  TNode* ObjectAtIndex(int32_t Index) override;

 private:
  void SetObjects(std::vector<TNode*> Objects);
  std::unordered_map<TNode*, int32_t> index_;
};

// The session checksum: CRC-32 (reflected 0xEDB88320, initial 0xFFFFFFFF)
// without the final complement.
uint32_t SessionChecksum(const void* Data, size_t Length);

}  // namespace dvdrv
