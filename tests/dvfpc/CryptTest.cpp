// The archive's two encrypting streams: the masking of the bulk data by its
// key table, and the public-key stream whose every byte a reader checks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "Common/Utils.h"
#include "ExportKeys.h"
#include "TestBuffers.h"
#include "dvfpc/Crypt.h"

using namespace dvfpc;
using ExportTest::Keys;
using ExportTest::TStringStream;

namespace {

using TestSupport::RandomBytes;

// Writes Plain in pieces of Step bytes, the last one shorter (10 bytes at step 4 go as 4, 4, 2),
// checks each Write reports its full count, then calls Finish; the stream's scope ends before out
// is read.
std::string Encrypt(const std::string& Plain, size_t Step, const std::string& KeyFile) {
  TStringStream out;
  {
    // KeyFile may name a bare public key or a certificate, as the tests below use both.
    TEncryptionStream stream(out, KeyFile);
    for (size_t at = 0; at < Plain.size(); at += Step)
      EXPECT_EQ(stream.Write(Plain.data() + at, int64_t(std::min(Step, Plain.size() - at))),
                int64_t(std::min(Step, Plain.size() - at)));
    stream.Finish();
  }
  return out.bytes;
}

}  // namespace

// Each of the kKeyTableSize entries is expected to be the XOR of the eight bytes of the 64-bit
// state, with NextKeyState advancing the state after each entry.
TEST(FastEncryptionStream, KeyTableIsTheXorOfEachStateFromTheSeed) {
  const int64_t seed = 0x0123456789ABCDEFLL;
  uint8_t table[kKeyTableSize];
  BuildKeyTable(seed, table);
  int64_t state = seed;
  for (size_t i = 0; i < kKeyTableSize; ++i) {
    uint8_t expected = 0;
    // Converting to uint64_t keeps the shift defined for a negative state; the uint8_t cast keeps
    // only the low 8 bits of each shift.
    for (int k = 0; k < 8; ++k) expected ^= uint8_t(uint64_t(state) >> (8 * k));
    ASSERT_EQ(table[i], expected) << i;
    Common::NextKeyState(state);
  }
  // The same seed always gives the same table; another seed another one.
  uint8_t again[kKeyTableSize], other[kKeyTableSize];
  BuildKeyTable(seed, again);
  BuildKeyTable(seed + 1, other);
  EXPECT_EQ(std::memcmp(table, again, kKeyTableSize), 0);
  EXPECT_NE(std::memcmp(table, other, kKeyTableSize), 0);
}

TEST(FastEncryptionStream, FiveThenFourThousandNinetySixBytesRunOnInTheTable) {
  TStringStream out;
  TFastEncryptionStream stream(out);
  // A fixed seed, so the table read back through KeyTable is the one used for both writes.
  stream.SetKey(42);
  std::string first(5, '\0'), second(4096, '\0');
  EXPECT_EQ(stream.Write(first.data(), 5), 5);
  // Write and WriteInPlace share one running position: 5 + 4096 = 4101 bytes out.
  EXPECT_EQ(stream.WriteInPlace(second.data(), 4096), 4096);
  ASSERT_EQ(out.bytes.size(), 4101u);
  const uint8_t* table = stream.KeyTable();
  // Zero bytes come out as the table itself, the index running on: byte 5 of
  // the stream is table[5], the last one table[4100 mod 4096] = table[4].
  EXPECT_EQ(uint8_t(out.bytes[5]), table[5]);
  EXPECT_EQ(uint8_t(out.bytes[4100]), table[4]);
  // With zero plaintext every output byte is the table byte at its position mod 4096; byte 4096,
  // for example, is table[0].
  for (size_t k = 0; k < out.bytes.size(); ++k) ASSERT_EQ(uint8_t(out.bytes[k]), table[k % 4096]) << k;
  EXPECT_EQ(first, std::string(5, '\0'));             // Write masks a copy
  EXPECT_EQ(second, out.bytes.substr(5));             // WriteInPlace masks the caller's bytes
  // Seek by 0 from the current position reports the count written, 4101.
  EXPECT_EQ(stream.Seek(0, soCurrent), 4101);
}

TEST(FastEncryptionStream, NewKeyKeepsTheRunningPosition) {
  TStringStream out;
  TFastEncryptionStream stream(out);
  std::string zeros(10, '\0');
  stream.NewKey();
  stream.Write(zeros.data(), 10);
  // Bytes 10 to 19 are checked against table[10] to table[19] of the new seed: a new key does not
  // restart the position at 0.
  int64_t seed = stream.NewKey();
  EXPECT_EQ(stream.Seed(), seed);
  stream.Write(zeros.data(), 10);
  uint8_t table[kKeyTableSize];
  BuildKeyTable(seed, table);
  for (size_t k = 0; k < 10; ++k) EXPECT_EQ(uint8_t(out.bytes[10 + k]), table[10 + k]) << k;
  EXPECT_NE(stream.NewKey(), stream.NewKey());  // drawn, not repeated
}

TEST(FastEncryptionStream, MaskingTwiceGivesTheBytesBack) {
  uint8_t table[kKeyTableSize];
  BuildKeyTable(7, table);
  // Position 4095 wraps after one byte, and 4096 * 3 + 17 lands on 17; 10000 bytes also wrap
  // within each call.
  for (int64_t position : {0LL, 3LL, 4095LL, 4096LL * 3 + 17}) {
    // Seeding by position gives each case different data.
    std::string data = RandomBytes(10000, unsigned(position)), copy = data;
    MaskBytes(table, position, reinterpret_cast<uint8_t*>(copy.data()), copy.size());
    // Masking must change something, or the second call restoring it would prove nothing.
    EXPECT_NE(copy, data);
    MaskBytes(table, position, reinterpret_cast<uint8_t*>(copy.data()), copy.size());
    EXPECT_EQ(copy, data) << position;
  }
}

TEST(CryptStreams, ReadsAndSeeksAreInvalidOperations) {
  TStringStream out;
  TFastEncryptionStream fast(out);
  TEncryptionStream slow(out, Keys().Main.Public);
  // Both stream kinds are write-only and share the same failures.
  for (TStream* s : std::initializer_list<TStream*>{&fast, &slow}) {
    char b[4];
    try {
      s->Read(b, 4);
      ADD_FAILURE() << "read allowed";
    } catch (const ECryptError& e) {
      EXPECT_STREQ(e.what(), "Invalid stream operation.");
    }
    EXPECT_THROW(s->Seek(1, soCurrent), ECryptError);
    EXPECT_THROW(s->Seek(0, soBeginning), ECryptError);
    // Seek by 0 from the current position is allowed and reports 0, as nothing was written.
    EXPECT_EQ(s->Seek(0, soCurrent), 0);
  }
}

TEST(EncryptionStream, NothingWrittenWritesNothing) {
  TStringStream out;
  { TEncryptionStream stream(out, Keys().Main.Public); }
  EXPECT_TRUE(out.bytes.empty());
  {
    TEncryptionStream stream(out, Keys().Main.Public);
    stream.Write("", 0);
    stream.Finish();
  }
  EXPECT_TRUE(out.bytes.empty());
}

TEST(EncryptionStream, ReadsBackWhateverTheChunking) {
  dvfpc::TRSAKey key = TRSAKey::PrivateFromFile(Keys().Main.Private);
  const size_t chunk = TEncryptionStream::kChunkSize;
  // Sizes around kChunkSize test the chunk borders: one short, exact, one over, three chunks, and
  // 200000.
  for (size_t size : {size_t(1), chunk - 1, chunk, chunk + 1, 3 * chunk, 200000ul}) {
    // A step of size writes all in one call; 1000 splits it across many.
    for (size_t step : {size_t(1000), size})
      {
      std::string plain = RandomBytes(size, unsigned(size));
      EXPECT_EQ(DecryptStream(Encrypt(plain, step, Keys().Main.Public), key), plain) << size << "/" << step;
    }
  }
  // A certificate serves as well as the bare public key.
  EXPECT_EQ(DecryptStream(Encrypt("table", 5, Keys().Main.Certificate), key), "table");
  // The content key is fresh for every stream.
  EXPECT_NE(Encrypt("same", 4, Keys().Main.Public), Encrypt("same", 4, Keys().Main.Public));
}

TEST(EncryptionStream, AlteredCutOrReorderedStreamsAreCorrupted) {
  dvfpc::TRSAKey key = TRSAKey::PrivateFromFile(Keys().Main.Private);
  const size_t chunk = TEncryptionStream::kChunkSize;
  const std::string plain = RandomBytes(3 * chunk + 100, 1);
  const std::string good = Encrypt(plain, 4096, Keys().Main.Public);
  ASSERT_EQ(DecryptStream(good, key), plain);
  // A sealed chunk is a 4-byte length, kChunkSize bytes and a 16-byte tag; 3 * chunk + 100 bytes
  // give three full sealed chunks and a last one of 4 + 100 + 16.
  const size_t header = 7 + 256;  // magic, version, length, RSA-2048 wrapped key
  const size_t sealed = 4 + chunk + 16;
  ASSERT_EQ(good.size(), header + 3 * sealed + 4 + 100 + 16);

  // A copy of good with the low bit of one byte flipped.
  auto flipped = [&](size_t at) {
    std::string s = good;
    s[at] = char(s[at] ^ 0x01);
    return s;
  };
  std::string swapped = good;  // chunks 0 and 1 change places
  // Both replaces take their pieces from good, so the second still gets the original chunk 0 after
  // the first has overwritten it in swapped.
  swapped.replace(header, sealed, good.substr(header + sealed, sealed));
  swapped.replace(header + sealed, sealed, good.substr(header, sealed));
  struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"magic", flipped(0)},
      {"wrapped key", flipped(100)},
      {"chunk length", flipped(header)},
      {"first byte of data", flipped(header + 4)},
      {"tag", flipped(header + sealed - 1)},
      {"last byte", flipped(good.size() - 1)},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"last chunk dropped", good.substr(0, header + 3 * sealed)},
      {"header only", good.substr(0, header)},
      {"two chunks swapped", swapped},
      {"a byte added", good + "x"},
      {"a chunk repeated", good + good.substr(header, sealed)},
      {"empty", ""},
  };
  // Every case, cut, added to, altered or reordered, must be refused as ECorruptedStream.
  for (const auto& c : cases) EXPECT_THROW(DecryptStream(c.bytes, key), ECorruptedStream) << c.what;

  // Another private key does not open it, and says so as a corrupted stream.
  dvfpc::TRSAKey other = TRSAKey::PrivateFromFile(Keys().Other.Private);
  try {
    DecryptStream(good, other);
    ADD_FAILURE() << "opened with another key";
  } catch (const ECorruptedStream& e) {
    // The message must mention the private key, so a wrong key can be told from damaged data.
    EXPECT_NE(std::string(e.what()).find("private key"), std::string::npos) << e.what();
  }
}

TEST(EncryptionStream, KeyFilesThatCannotServeFailWithTheirName) {
  TestSupport::TScratchFolder folder;
  TestSupport::WriteFile("garbage.pem", "-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n");
  ExportTest::TKeyFiles ec = ExportTest::MakeKeys(folder.path(), "ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  ExportTest::TKeyFiles small = ExportTest::MakeKeys(folder.path(), "small", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
  struct {
    std::string file, text;
  } cases[] = {
      {"missing.pem", "Cannot read the key file \"" + folder.path() + "/missing.pem\": No such file or directory"},
      {"garbage.pem", "holds neither a PEM public key nor an X.509 certificate"},
      {Keys().Main.Private, "holds neither a PEM public key nor an X.509 certificate"},
      {ec.Public, "is not an RSA key"},
      {small.Public, "has 1024 bits; at least 2048 are needed"},
  };
  // Each file is refused in the constructor with a text naming the problem: a missing file with
  // its path and the system's reason, a private key or garbage as neither key nor certificate, an
  // EC key as not RSA, a 1024-bit key as too small.
  for (const auto& c : cases) {
    TStringStream out;
    try {
      TEncryptionStream stream(out, c.file);
      ADD_FAILURE() << c.file << " accepted";
    } catch (const ECryptError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    // A refused key file leaves out empty: nothing is written before the key is accepted.
    EXPECT_TRUE(out.bytes.empty());
  }
}
