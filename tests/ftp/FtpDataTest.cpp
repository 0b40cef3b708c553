// The MODE Z codec of the FTP engine: streams split at any point come back
// whole, and damaged or over-long streams are caught.
#include <gtest/gtest.h>

#include <random>

#include "Platform/FtpData.h"

using namespace Platform;

namespace {

// Feeds the input in pieces of `piece` bytes without finishing, then makes one empty call with the
// finish flag set to close the stream. An empty input therefore yields only what that last call
// writes.
std::string Compress(const std::string& in, size_t piece) {
  TFtpDeflater d;
  EXPECT_TRUE(d.Ok());
  std::string out;
  for (size_t at = 0; at < in.size(); at += piece)
    EXPECT_TRUE(d.Compress(in.data() + at, std::min(piece, in.size() - at), false, out));
  EXPECT_TRUE(d.Compress(nullptr, 0, true, out));
  return out;
}

// Returns false at the first piece the inflater rejects, and leaves `ended` untouched in that
// case; otherwise `ended` reports whether the end of the stream was reached.
bool Decompress(const std::string& in, size_t piece, std::string& out, bool& ended) {
  TFtpInflater z;
  out.clear();
  for (size_t at = 0; at < in.size(); at += piece)
    if (!z.Decompress(in.data() + at, std::min(piece, in.size() - at), out)) return false;
  ended = z.Ended();
  return true;
}

// The fixed seed 3 makes the same n always give the same string, which the damaged-stream test
// relies on when it calls Sample(50000) twice.
std::string Sample(size_t n) {
  std::mt19937 gen(3);
  std::string s;
  while (s.size() < n) s += gen() % 3 ? "compressible text " : std::string(1, char(gen()));
  return s.substr(0, n);
}

TEST(FtpModeZ, RoundTripsWhateverTheChunking) {
  // Size 0 checks that an empty stream still carries an end that the inflater reports.
  for (size_t size : {size_t(0), size_t(1), size_t(100000), size_t(1 << 20)}) {
    std::string data = Sample(size);
    for (size_t inPiece : {size_t(1), size_t(7), size_t(65536)}) {
      if (size > 100000 && inPiece < 100) continue;  // keeps the test quick
      std::string packed = Compress(data, inPiece);
      // packed.size() + 1 hands the whole stream to a single call.
      for (size_t outPiece : {size_t(1), size_t(1000), packed.size() + 1}) {
        if (packed.size() > 100000 && outPiece < 100) continue;
        std::string back;
        bool ended = false;
        ASSERT_TRUE(Decompress(packed, outPiece, back, ended)) << size << "/" << inPiece << "/" << outPiece;
        EXPECT_TRUE(ended);
        EXPECT_EQ(back, data);
      }
    }
  }
}

TEST(FtpModeZ, DamagedStreamsAreRejected) {
  std::string packed = Compress(Sample(50000), 4096);
  std::string back;
  // Starts true, so a false after the cut stream can only come from Decompress.
  bool ended = true;

  std::string truncated = packed.substr(0, packed.size() / 2);
  ASSERT_TRUE(Decompress(truncated, 4096, back, ended));
  EXPECT_FALSE(ended) << "a cut stream has no end; the transfer checks this";

  std::string flipped = packed;
  flipped[flipped.size() / 2] ^= 0x55;
  flipped[flipped.size() - 2] ^= 0x55;  // the Adler-32 trailer at the latest
  // Any one of a rejection, a missing end or different bytes is enough to pass.
  EXPECT_FALSE(Decompress(flipped, 4096, back, ended) && ended && back == Sample(50000));

  // One piece of 1 MiB holds the stream and the extra bytes together, so the rejection must come
  // from what follows the end.
  EXPECT_FALSE(Decompress(packed + "trailing", 1 << 20, back, ended)) << "bytes after the end";
  EXPECT_FALSE(Decompress("not a zlib stream at all", 64, back, ended));
}

}  // namespace
