/*
 * Builds the export archive's write-only encrypting streams, plus the key loading, decryption and
 * per-file GMAC tags they rely on. TRSAKey loads RSA keys and checks their size. TEncryptionStream
 * wraps a fresh 32-byte content key with such a key in a header, then seals the bytes written to
 * it in AES-256-GCM chunks, each bound to that header as extra authenticated data. The chunk
 * nonces count up from zero and flag the final chunk. DecryptStream reads the same layout back,
 * and BuildKeyTable and MaskBytes give the seed-driven XOR masking that TFastEncryptionStream
 * applies at its running byte position.
 */
#include "dvfpc/Crypt.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "Common/Utils.h"
#include "Platform/Files.h"
#include "Platform/Text.h"

namespace dvfpc {
namespace {

// Stream header: magic, layout version, wrapped key length, wrapped key.
constexpr char kMagic[4] = {'D', 'V', 'P', 'K'};
constexpr uint8_t kVersion = 1;
// Fixed part of the header: 4 magic bytes, 1 version byte and a 2-byte little-endian wrapped-key
// length, 7 bytes in all.
constexpr size_t kHeaderFixed = sizeof(kMagic) + 1 + 2;
constexpr size_t kTagSize = 16;
// The nonce length is set explicitly on both the sealing and the opening cipher context, so both
// use 12 bytes.
constexpr size_t kNonceSize = 12;
// Checked refuses RSA keys below this many bits.
constexpr int kMinimumBits = 2048;

// Frees the BIO on every way out of the function, including a throw from Checked.
struct TBio {
  BIO* bio;
  ~TBio() { BIO_free(bio); }
};
struct TKeyContext {
  EVP_PKEY_CTX* ctx;
  ~TKeyContext() { EVP_PKEY_CTX_free(ctx); }
};

// Reads the whole PEM file. errno is taken right after the failed read, so building the message
// cannot change it.
std::string ReadKeyFile(const std::string& FileName) {
  std::string pem;
  if (!Platform::ReadWholeFile(FileName, pem)) {
    int error = errno;
    throw ECryptError("Cannot read the key file \"" + ExpandFileName(FileName) +
                      "\": " + Platform::SystemErrorMessage(error));
  }
  return pem;
}

// Sets OAEP padding with SHA-256 for both the label hash and MGF1. Wrapping and unwrapping both
// call it, so the two sides agree.
bool SetOaep(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

// Nonce layout: bytes 0-7 hold Index little-endian, byte 8 is 1 only for a last chunk, and bytes
// 9-11 are zero. For example, index 258 and not last gives 02 01 then ten zero bytes. Seal,
// DecryptStream and TDataTag all build their nonces here.
void MakeNonce(uint64_t Index, bool Last, uint8_t* Nonce) {
  for (int i = 0; i < 8; ++i) Nonce[i] = uint8_t(Index >> (8 * i));
  Nonce[8] = Last ? 1 : 0;
  Nonce[9] = Nonce[10] = Nonce[11] = 0;
}

// Appends V as four little-endian bytes; Seal uses it for each chunk's length prefix.
void PutLE32(std::string& Out, uint32_t V) {
  for (int i = 0; i < 4; ++i) Out.push_back(char(V >> (8 * i)));
}

// Reads four little-endian bytes at At; the caller has already checked that they lie inside In.
uint32_t GetLE32(const std::string& In, size_t At) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(In[At + i])) << (8 * i);
  return v;
}

}  // namespace

// Keys.

TRSAKey::TRSAKey(TRSAKey&& Other) noexcept : key_(Other.key_) { Other.key_ = nullptr; }
// Swapping hands the old key to Other, whose destructor frees it.
TRSAKey& TRSAKey::operator=(TRSAKey&& Other) noexcept {
  std::swap(key_, Other.key_);
  return *this;
}
TRSAKey::~TRSAKey() { EVP_PKEY_free(key_); }

// Key is wrapped first so that it is freed when a check throws. The checks then accept only RSA
// keys of at least kMinimumBits.
TRSAKey TRSAKey::Checked(EVP_PKEY* Key, const std::string& Source) {
  TRSAKey key(Key);
  if (!EVP_PKEY_is_a(Key, "RSA")) throw ECryptError("The key in \"" + Source + "\" is not an RSA key");
  int bits = EVP_PKEY_get_bits(Key);
  if (bits < kMinimumBits)
    throw ECryptError("The RSA key in \"" + Source + "\" has " + std::to_string(bits) + " bits; at least " +
                      std::to_string(kMinimumBits) + " are needed");
  return key;
}

TRSAKey TRSAKey::PublicFromPem(const std::string& Pem, const std::string& Source) {
  // The BIO reads straight from Pem's bytes, so Pem must outlive it.
  TBio bio{BIO_new_mem_buf(Pem.data(), int(Pem.size()))};
  if (EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.bio, nullptr, nullptr, nullptr)) return Checked(key, Source);
  // Not a bare public key: perhaps a certificate that carries one.
  TBio again{BIO_new_mem_buf(Pem.data(), int(Pem.size()))};
  if (X509* cert = PEM_read_bio_X509(again.bio, nullptr, nullptr, nullptr)) {
    // X509_get_pubkey returns its own reference, so the certificate can be freed before the key is
    // checked.
    EVP_PKEY* key = X509_get_pubkey(cert);
    X509_free(cert);
    if (key) return Checked(key, Source);
  }
  throw ECryptError("The key file \"" + Source + "\" holds neither a PEM public key nor an X.509 certificate");
}

TRSAKey TRSAKey::PublicFromFile(const std::string& FileName) {
  return PublicFromPem(ReadKeyFile(FileName), ExpandFileName(FileName));
}

TRSAKey TRSAKey::PrivateFromFile(const std::string& FileName) {
  std::string pem = ReadKeyFile(FileName);
  TBio bio{BIO_new_mem_buf(pem.data(), int(pem.size()))};
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.bio, nullptr, nullptr, nullptr);
  // The PEM text is wiped as soon as it has been parsed, before either outcome is handled.
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!key) throw ECryptError("The key file \"" + ExpandFileName(FileName) + "\" holds no PEM private key");
  return Checked(key, ExpandFileName(FileName));
}

// Shared refusals.

int64_t TCryptStream::Read(void*, int64_t) { throw ECryptError(kInvalidStreamOperation); }

int64_t TCryptStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  // Only the position query is answered, with the count of plaintext bytes accepted so far.
  if (Offset == 0 && Origin == soCurrent) return count_;
  throw ECryptError(kInvalidStreamOperation);
}

// Public-key stream.

TEncryptionStream::TEncryptionStream(TStream& Output, const TRSAKey& PublicKey) : TCryptStream(Output) {
  Start(PublicKey);
}

TEncryptionStream::TEncryptionStream(TStream& Output, TStream& KeyStream) : TCryptStream(Output) {
  std::string pem;
  // Collects the whole key stream until Read returns 0, then parses it as one PEM text.
  char block[4096];
  while (int64_t n = KeyStream.Read(block, sizeof block)) pem.append(block, size_t(n));
  Start(TRSAKey::PublicFromPem(pem, "key stream"));
}

TEncryptionStream::TEncryptionStream(TStream& Output, const std::string& KeyFileName) : TCryptStream(Output) {
  Start(TRSAKey::PublicFromFile(KeyFileName));
}

TEncryptionStream::~TEncryptionStream() {
  // A destructor must not throw, so errors from the final seal are swallowed here. The key and the
  // buffered plaintext are wiped afterwards either way.
  try {
    Finish();
  } catch (...) {
  }
  EVP_CIPHER_CTX_free(cipher_);
  OPENSSL_cleanse(contentKey_, sizeof contentKey_);
  OPENSSL_cleanse(pending_.data(), pending_.size());
}

void TEncryptionStream::Start(const TRSAKey& PublicKey) {
  // The content key protects the whole table: it has no weaker fallback.
  if (RAND_bytes(contentKey_, sizeof contentKey_) != 1) throw ECryptError("No random bytes for the content key");
  TKeyContext wrap{EVP_PKEY_CTX_new(PublicKey.get(), nullptr)};
  // The first EVP_PKEY_encrypt call has no output buffer and only reports the size the wrapped key
  // needs; the second call does the wrapping.
  size_t wrappedSize = 0;
  if (!wrap.ctx || EVP_PKEY_encrypt_init(wrap.ctx) <= 0 || !SetOaep(wrap.ctx) ||
      EVP_PKEY_encrypt(wrap.ctx, nullptr, &wrappedSize, contentKey_, sizeof contentKey_) <= 0)
    throw ECryptError("Cannot wrap the content key with the public key");
  std::vector<uint8_t> wrapped(wrappedSize);
  // The size must fit the header's two-byte length field; a 2048-bit key gives 256 bytes.
  if (EVP_PKEY_encrypt(wrap.ctx, wrapped.data(), &wrappedSize, contentKey_, sizeof contentKey_) <= 0 ||
      wrappedSize > 0xFFFF)
    throw ECryptError("Cannot wrap the content key with the public key");
  // Header order: magic, version, wrapped size low byte then high byte, then the wrapped key. It
  // is kept whole because every chunk authenticates it.
  header_.assign(kMagic, sizeof kMagic);
  header_.push_back(char(kVersion));
  header_.push_back(char(wrappedSize & 0xFF));
  header_.push_back(char(wrappedSize >> 8));
  header_.append(reinterpret_cast<const char*>(wrapped.data()), wrappedSize);

  // Cipher, nonce length and key are set once here; Seal only supplies each chunk's nonce.
  cipher_ = EVP_CIPHER_CTX_new();
  if (!cipher_ || EVP_EncryptInit_ex(cipher_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(cipher_, nullptr, nullptr, contentKey_, nullptr) != 1)
    throw ECryptError("Cannot set up the stream cipher");
  pending_.reserve(kChunkSize * 2);
}

int64_t TEncryptionStream::Write(const void* Buffer, int64_t Count) {
  if (finished_) throw ECryptError(kInvalidStreamOperation);
  if (Count <= 0) return 0;
  // The header goes out with the first nonempty write, so a stream that never receives data leaves
  // Output untouched.
  if (!headerWritten_) {
    output_.Write(header_.data(), int64_t(header_.size()));
    headerWritten_ = true;
  }
  pending_.append(static_cast<const char*>(Buffer), size_t(Count));
  // A full chunk is sealed only once more bytes follow it, so the last chunk
  // is never empty.
  size_t done = 0;
  // With 70000 bytes pending, one 65536-byte chunk is sealed and 4464 bytes stay. With exactly
  // 65536 pending, nothing is sealed until more bytes arrive or Finish runs.
  while (pending_.size() - done > kChunkSize) {
    Seal(reinterpret_cast<const uint8_t*>(pending_.data()) + done, kChunkSize, false);
    done += kChunkSize;
  }
  // Sealed bytes are dropped from the front in one erase after the loop.
  pending_.erase(0, done);
  // count_ counts plaintext accepted, not bytes written to Output.
  count_ += Count;
  return Count;
}

void TEncryptionStream::Finish() {
  // Setting finished_ first makes a second call do nothing, as it does after Abandon or when the
  // destructor runs.
  if (finished_) return;
  finished_ = true;
  // Nothing was written, not even the header, so there is nothing to seal.
  if (count_ == 0) return;
  // The remaining 1 to 65536 bytes become the last chunk, the only one whose nonce carries the
  // last flag.
  Seal(reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size(), true);
  OPENSSL_cleanse(pending_.data(), pending_.size());
  pending_.clear();
}

// Each call writes a 4-byte length, the ciphertext and the 16-byte tag. chunkIndex_ rises by one
// per chunk, so no nonce repeats under one content key.
void TEncryptionStream::Seal(const uint8_t* Data, size_t Size, bool Last) {
  uint8_t nonce[kNonceSize];
  MakeNonce(chunkIndex_++, Last, nonce);
  std::string out;
  out.reserve(4 + Size + kTagSize);
  PutLE32(out, uint32_t(Size));
  out.resize(4 + Size + kTagSize);
  auto* cipherText = reinterpret_cast<uint8_t*>(out.data() + 4);
  int length = 0;
  // The header is fed in as extra authenticated data before the chunk, so a changed header makes
  // every chunk fail its check.
  if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(cipher_, nullptr, &length, reinterpret_cast<const uint8_t*>(header_.data()),
                        int(header_.size())) != 1 ||
      EVP_EncryptUpdate(cipher_, cipherText, &length, Data, int(Size)) != 1 ||
      EVP_EncryptFinal_ex(cipher_, cipherText + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_GET_TAG, int(kTagSize), cipherText + Size) != 1)
    throw ECryptError("The stream cipher failed");
  output_.Write(out.data(), int64_t(out.size()));
}

std::string DecryptStream(const std::string& Bytes, const TRSAKey& PrivateKey) {
  // Checks run in order: magic, version, then that the whole wrapped key lies inside Bytes.
  if (Bytes.size() < kHeaderFixed || std::memcmp(Bytes.data(), kMagic, sizeof kMagic) != 0)
    throw ECorruptedStream("it does not start as an encrypted stream");
  if (uint8_t(Bytes[4]) != kVersion)
    throw ECorruptedStream("its layout version " + std::to_string(uint8_t(Bytes[4])) + " is unknown");
  // The wrapped key length is read little-endian from bytes 5 and 6.
  size_t wrappedSize = size_t(uint8_t(Bytes[5])) | (size_t(uint8_t(Bytes[6])) << 8);
  if (Bytes.size() < kHeaderFixed + wrappedSize) throw ECorruptedStream("its header is cut short");
  const std::string header = Bytes.substr(0, kHeaderFixed + wrappedSize);

  // The output must have room for a whole modulus, whatever the key's length.
  std::vector<uint8_t> unwrapped(size_t(std::max(EVP_PKEY_get_size(PrivateKey.get()), 64)));
  // keySize starts as the buffer size, and EVP_PKEY_decrypt replaces it with the length of the key
  // it recovered.
  size_t keySize = unwrapped.size();
  TKeyContext unwrap{EVP_PKEY_CTX_new(PrivateKey.get(), nullptr)};
  // Opening counts only when the recovered key is exactly 32 bytes, the AES-256 key size.
  bool opened = unwrap.ctx && EVP_PKEY_decrypt_init(unwrap.ctx) > 0 && SetOaep(unwrap.ctx) &&
                EVP_PKEY_decrypt(unwrap.ctx, unwrapped.data(), &keySize,
                                 reinterpret_cast<const uint8_t*>(Bytes.data()) + kHeaderFixed, wrappedSize) > 0 &&
                keySize == 32;
  uint8_t key[32];
  // The key is copied out before the buffer is wiped. On failure the buffer is still wiped before
  // the error is raised.
  if (opened) std::memcpy(key, unwrapped.data(), sizeof key);
  OPENSSL_cleanse(unwrapped.data(), unwrapped.size());
  if (!opened) throw ECorruptedStream("its content key does not open with this private key");

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  bool ready = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
               EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nullptr) == 1;
  // The local key copy is wiped as soon as the context holds it, before the setup result is acted
  // on.
  OPENSSL_cleanse(key, sizeof key);
  if (!ready) throw ECryptError("Cannot set up the stream cipher");

  std::string plain;
  size_t at = header.size();
  uint64_t index = 0;
  bool last = false;
  while (!last) {
    // A chunk needs its 4-byte length, then size plus 16 bytes. A size above kChunkSize is refused
    // before that sum is used.
    if (Bytes.size() - at < 4) throw ECorruptedStream("it ends before its last chunk");
    size_t size = GetLE32(Bytes, at);
    if (size > TEncryptionStream::kChunkSize) throw ECorruptedStream("chunk " + std::to_string(index) + " is too large");
    if (Bytes.size() - at - 4 < size + kTagSize) throw ECorruptedStream("it ends before its last chunk");
    // end is where this chunk's tag stops and where the next chunk's length would start.
    size_t end = at + 4 + size + kTagSize;
    // Only the chunk that ends the file may be the last one; its nonce says so,
    // so a stream cut after any other chunk fails the check.
    last = end == Bytes.size();
    uint8_t nonce[kNonceSize];
    MakeNonce(index, last, nonce);
    // The plaintext grows in place and the chunk decrypts straight into it.
    size_t base = plain.size();
    plain.resize(base + size);
    auto* out = reinterpret_cast<uint8_t*>(plain.data() + base);
    const auto* in = reinterpret_cast<const uint8_t*>(Bytes.data() + at + 4);
    uint8_t tag[kTagSize];
    std::memcpy(tag, in + size, kTagSize);
    int length = 0;
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const uint8_t*>(header.data()),
                          int(header.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &length, in, int(size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + length, &length) != 1) {
      // A failing chunk wipes all plaintext decrypted so far before throwing, so no unchecked
      // output leaves.
      OPENSSL_cleanse(plain.data(), plain.size());
      throw ECorruptedStream("chunk " + std::to_string(index) + " fails its check");
    }
    at = end;
    ++index;
  }
  // The loop exits only after a chunk that ends exactly at the end of Bytes has passed its check
  // as the last one.
  return plain;
}

// Data tags.

TDataTag::TDataTag(const uint8_t* Key, uint64_t FileNumber) {
  // A failed fetch of GMAC leaves ctx_ null, which the check below turns into an error.
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "GMAC", nullptr), &EVP_MAC_free);
  uint8_t nonce[kNonceSize];
  // The file number becomes the nonce, built like the nonce of a chunk that is not last.
  MakeNonce(FileNumber, false, nonce);
  char cipher[] = "AES-256-GCM";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_IV, nonce, sizeof nonce),
                         OSSL_PARAM_construct_end()};
  if (mac) ctx_ = EVP_MAC_CTX_new(mac.get());
  if (!ctx_ || EVP_MAC_init(ctx_, Key, kKeySize, params) != 1) {
    // The destructor does not run when a constructor throws, so ctx_ is freed here.
    EVP_MAC_CTX_free(ctx_);
    throw ECryptError("Cannot set up the data check");
  }
}

TDataTag::~TDataTag() { EVP_MAC_CTX_free(ctx_); }

void TDataTag::Update(const void* Data, size_t Size) {
  if (Size > 0 && EVP_MAC_update(ctx_, static_cast<const uint8_t*>(Data), Size) != 1)
    throw ECryptError("The data check failed");
}

void TDataTag::Final(uint8_t* Tag) {
  size_t length = 0;
  // The tag must come out exactly kTagSize bytes long, so Tag needs room for 16 bytes.
  if (EVP_MAC_final(ctx_, Tag, &length, kTagSize) != 1 || length != kTagSize)
    throw ECryptError("The data check failed");
}

// Masking.

void BuildKeyTable(int64_t Seed, uint8_t* Table) {
  // Entry i folds the i-th state into one byte by XOR of its eight bytes. For example, state
  // 0x0102 gives 0x01 ^ 0x02 = 0x03.
  int64_t state = Seed;
  for (size_t i = 0; i < kKeyTableSize; ++i) {
    uint64_t s = uint64_t(state);
    uint8_t b = 0;
    for (int k = 0; k < 8; ++k) b ^= uint8_t(s >> (8 * k));
    Table[i] = b;
    Common::NextKeyState(state);
  }
}

void MaskBytes(const uint8_t* Table, int64_t Position, uint8_t* Buffer, size_t Count) {
  // The start index is Position mod 4096. Position 4100 starts at entry 4, so the first run covers
  // at most 4092 bytes before it wraps to entry 0.
  size_t index = size_t(uint64_t(Position) % kKeyTableSize);
  while (Count > 0) {
    size_t run = std::min(Count, kKeyTableSize - index);
    const uint8_t* key = Table + index;
    size_t k = 0;
    // Eight bytes at a time; the same result as byte by byte.
    for (; k + 8 <= run; k += 8) {
      // memcpy keeps the eight-byte loads free of any alignment rule on either buffer.
      uint64_t a, b;
      std::memcpy(&a, Buffer + k, 8);
      std::memcpy(&b, key + k, 8);
      a ^= b;
      std::memcpy(Buffer + k, &a, 8);
    }
    for (; k < run; ++k) Buffer[k] ^= key[k];
    Buffer += run;
    Count -= run;
    // Every run after the first starts at entry 0 of the table.
    index = 0;
  }
}

// The table is built for seed 0, so it is never read unset.
TFastCryptStream::TFastCryptStream(TStream& Output) : output_(Output) { SetKey(0); }

int64_t TFastCryptStream::Read(void*, int64_t) { throw ECryptError(kInvalidStreamOperation); }

int64_t TFastCryptStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  if (Offset == 0 && Origin == soCurrent) return count_;
  throw ECryptError(kInvalidStreamOperation);
}

void TFastCryptStream::SetKey(int64_t Seed) {
  BuildKeyTable(Seed, table_);
  seed_ = Seed;
}

int64_t TFastEncryptionStream::NewKey() {
  uint64_t seed = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) {
#if defined(__x86_64__) || defined(__i386__)
    seed = __rdtsc();
#else
    seed = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
  }
  // The new table applies from count_ on. MaskBytes keeps indexing by the total byte count, not
  // from the start of the key period.
  SetKey(int64_t(seed));
  return int64_t(seed);
}

int64_t TFastEncryptionStream::WriteInPlace(void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  // The mask index is the running byte count, so each byte can be unmasked from its stream
  // position alone.
  MaskBytes(table_, count_, static_cast<uint8_t*>(Buffer), size_t(Count));
  int64_t written = output_.Write(Buffer, Count);
  // count_ advances only by what Output accepted, so after a short write the next mask index still
  // matches the output.
  count_ += written;
  return written;
}

int64_t TFastEncryptionStream::Write(const void* Buffer, int64_t Count) {
  // Copies go through a scratch buffer of at most 1 MiB. It grows to the largest block needed and
  // is kept for later calls.
  constexpr int64_t kBlock = 1 << 20;
  if (Count > 0 && scratch_.size() < size_t(std::min(Count, kBlock))) scratch_.resize(size_t(std::min(Count, kBlock)));
  int64_t done = 0;
  while (done < Count) {
    int64_t n = std::min(Count - done, kBlock);
    std::memcpy(scratch_.data(), static_cast<const uint8_t*>(Buffer) + done, size_t(n));
    int64_t written = WriteInPlace(scratch_.data(), n);
    done += written;
    // A short write ends the loop, and the bytes written so far are returned.
    if (written < n) break;
  }
  return done;
}

}  // namespace dvfpc
