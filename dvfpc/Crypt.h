// Write-only encrypting streams of the export archive.
//
// TEncryptionStream encrypts everything written to it for the holder of one
// RSA private key: a random content key, wrapped with RSA-OAEP (SHA-256), keys
// AES-256-GCM over chunks of the stream, so that a reader detects any changed,
// missing, reordered or added byte. It carries the archive's table of
// contents. TFastEncryptionStream masks the bulk data with a repeating
// 4096-byte key table drawn from a 64-bit seed; the seeds travel inside the
// first stream. The layout is written down in doc/export-archive.md.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dvfpc/Stream.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace dvfpc {

// Unsupported stream calls ("Invalid stream operation.") and unusable keys.
class ECryptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An encrypted stream that does not pass its checks.
class ECorruptedStream : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kInvalidStreamOperation = "Invalid stream operation.";

// An RSA key of at least 2048 bits. Public keys come from a PEM public key or
// an X.509 certificate, private keys from a PEM private key; anything else
// fails with a text that names the file.
class TRSAKey {
 public:
  static TRSAKey PublicFromFile(const std::string& FileName);
  static TRSAKey PublicFromPem(const std::string& Pem, const std::string& Source);
  static TRSAKey PrivateFromFile(const std::string& FileName);
  TRSAKey(TRSAKey&&) noexcept;
  TRSAKey& operator=(TRSAKey&&) noexcept;
  ~TRSAKey();
  EVP_PKEY* get() const { return key_; }

 private:
  explicit TRSAKey(EVP_PKEY* Key) : key_(Key) {}
  static TRSAKey Checked(EVP_PKEY* Key, const std::string& Source);
  EVP_PKEY* key_ = nullptr;
};

// Reads and seeks are refused; a seek by 0 from the current position answers
// the number of bytes written.
class TCryptStream : public TStream {
 public:
  explicit TCryptStream(TStream& Output) : output_(Output) {}
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t BytesWritten() const { return count_; }

 protected:
  TStream& output_;  // not owned
  int64_t count_ = 0;
};

class TEncryptionStream : public TCryptStream {
 public:
  // Plaintext bytes per authenticated chunk.
  static constexpr size_t kChunkSize = 65536;

  // The key is checked and the content key wrapped here, so that a bad key
  // fails before anything is written. Nothing reaches Output before the first
  // Write.
  TEncryptionStream(TStream& Output, const TRSAKey& PublicKey);
  TEncryptionStream(TStream& Output, TStream& KeyStream);
  TEncryptionStream(TStream& Output, const std::string& KeyFileName);
  // Finishes the stream when that was not done; errors are lost here, so
  // owners that care call Finish first.
  ~TEncryptionStream() override;

  int64_t Write(const void* Buffer, int64_t Count) override;
  // Seals the last chunk. A stream that received nothing writes nothing.
  void Finish();
  // Ends the stream without sealing it, so that a reader takes it for cut
  // short: for an archive whose writing failed.
  void Abandon() { finished_ = true; }

 private:
  void Start(const TRSAKey& PublicKey);
  void Seal(const uint8_t* Data, size_t Size, bool Last);

  std::string header_;
  std::string pending_;
  uint8_t contentKey_[32] = {};
  EVP_CIPHER_CTX* cipher_ = nullptr;
  uint64_t chunkIndex_ = 0;
  bool headerWritten_ = false;
  bool finished_ = false;
};

// The plaintext of a whole encrypted stream. Raises ECorruptedStream when the
// header, any chunk or the end of the stream does not pass its check, or when
// the content key does not open with this private key.
std::string DecryptStream(const std::string& Bytes, const TRSAKey& PrivateKey);

// The check of one file of the archive's data: AES-256-GMAC under the
// archive's data key (random, kept in the encrypted table), with the file's
// number in the archive as its nonce.
class TDataTag {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kTagSize = 16;
  TDataTag(const uint8_t* Key, uint64_t FileNumber);
  ~TDataTag();
  TDataTag(const TDataTag&) = delete;
  TDataTag& operator=(const TDataTag&) = delete;
  void Update(const void* Data, size_t Size);
  void Final(uint8_t* Tag);

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

// Key table of the masking: table[i] is the exclusive or of the eight bytes
// of the state, which starts at Seed and steps with NextKeyState.
inline constexpr size_t kKeyTableSize = 4096;
void BuildKeyTable(int64_t Seed, uint8_t* Table);
// Byte k of Buffer is exclusive-ored with Table[(Position + k) mod 4096].
// Masking twice from the same position gives the bytes back.
void MaskBytes(const uint8_t* Table, int64_t Position, uint8_t* Buffer, size_t Count);

class TFastCryptStream : public TStream {
 public:
  explicit TFastCryptStream(TStream& Output);
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t BytesWritten() const { return count_; }
  int64_t Seed() const { return seed_; }
  const uint8_t* KeyTable() const { return table_; }
  // Builds the table of Seed and makes it current.
  void SetKey(int64_t Seed);
  // Takes the byte count back to Position after the output was cut back there,
  // so that the table index matches the data again.
  void Rewind(int64_t Position) { count_ = Position; }

 protected:
  TStream& output_;  // not owned
  uint8_t table_[kKeyTableSize];
  int64_t seed_ = 0;
  int64_t count_ = 0;
};

class TFastEncryptionStream : public TFastCryptStream {
 public:
  using TFastCryptStream::TFastCryptStream;
  // Starts a new key period: 8 random bytes from OpenSSL's generator, or the
  // processor's time-stamp counter when it yields none. Returns the seed. The
  // table index keeps running from the current position.
  int64_t NewKey();
  // Masks a copy; the caller's bytes stay as they are.
  int64_t Write(const void* Buffer, int64_t Count) override;
  // Masks the caller's buffer in place, then writes it.
  int64_t WriteInPlace(void* Buffer, int64_t Count);

 private:
  std::vector<uint8_t> scratch_;
};

}  // namespace dvfpc
