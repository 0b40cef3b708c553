// Byte buffers that cross from the backup engine into the transfer library.
//
// Reference-counted interfaces laid out like COM objects: slots 0-2 query, add a
// reference and release; slots 3 and 4 are the two operations the transfer
// library calls. The library never changes their reference counts. The host
// (the backup engine) implements them.
#pragma once

#include <cstdint>

namespace Common {

struct TGuid {
  uint32_t D1;
  uint16_t D2, D3;
  uint8_t D4[8];
};

inline constexpr TGuid IID_IReadBuffer = {0x21A907ED, 0x16E7, 0x4CF1, {0xB1, 0x88, 0x6F, 0xF5, 0xC3, 0x40, 0x6F, 0x04}};
inline constexpr TGuid IID_IWriteBuffer = {0xD16D7275, 0x94CF, 0x40C7, {0xAC, 0x9B, 0x51, 0xE6, 0xF4, 0x89, 0x5C, 0x2F}};

class IUnknownLike {
 public:
  virtual int32_t QueryInterface(const TGuid& Iid, void** Object) = 0;
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

 protected:
  ~IUnknownLike() = default;  // objects are released, never deleted through this
};

class IReadBuffer : public IUnknownLike {
 public:
  virtual int32_t GetSize() = 0;  // number of bytes
  virtual void* GetData() = 0;    // first byte

 protected:
  ~IReadBuffer() = default;
};

class IWriteBuffer : public IUnknownLike {
 public:
  virtual void SetSize(int32_t Size) = 0;  // grows or shrinks to exactly Size bytes
  virtual void* GetData() = 0;

 protected:
  ~IWriteBuffer() = default;
};

}  // namespace Common
