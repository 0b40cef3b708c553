// The record interface through which nodes and write requests are saved to and
// loaded from the session (Session.h). Little-endian; see doc/drive-cache.md.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace dvdrv {

class TNode;

// A malformed session record: the session is ignored.
class ESessionFormat : public std::runtime_error {
 public:
  explicit ESessionFormat(const std::string& text) : std::runtime_error(text) {}
};

class IRecord {
 public:
  virtual void WriteBool(bool Value) = 0;
  virtual void WriteInt32(int32_t Value) = 0;
  virtual void WriteInt64(int64_t Value) = 0;
  virtual void WriteDouble(double Value) = 0;
  virtual void WriteString(const std::string& Value) = 0;
  // The object's index in the session's object table; nil is -2.
  virtual void WriteObject(TNode* Value) = 0;
  virtual bool ReadBool() = 0;
  virtual int32_t ReadInt32() = 0;
  virtual int64_t ReadInt64() = 0;
  virtual double ReadDouble() = 0;
  virtual std::string ReadString() = 0;
  virtual TNode* ReadObject() = 0;

 protected:
  ~IRecord() = default;
};

}  // namespace dvdrv
