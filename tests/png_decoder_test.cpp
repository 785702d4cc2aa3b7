// The own decoder of image data against libpng with zlib: the inflater's
// output against zlib's on streams of every kind, the forms of undoing a
// filter against the plain one, and whole files read with the decoder and
// without it (PngImage::setOwnDecoder), which must give the same rows, the
// same libpng lines and the same outcome, row by row as whole.
#include "image/png_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "deflate/deflate.h"
#include "image/png_adler_forms.h"
#include "image/png_image.h"
#include "image/png_inflate.h"
#include "image/png_input.h"
#include "image/png_messages.h"
#include "image/png_parallel_inflate.h"
#include "image/png_unfilter.h"
#include "image/png_unfilter_forms.h"
#include "tests/test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;
using testsupport::be32;
using testsupport::chunk;
using testsupport::ScratchDir;

// Turns the own decoder on or off for a scope, and back on after it.
struct DecoderSwitch {
  explicit DecoderSwitch(bool on) { PngImage::setOwnDecoder(on); }
  ~DecoderSwitch() { PngImage::setOwnDecoder(true); }
};

Bytes noise(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(size);
  for (auto& v : b) v = static_cast<unsigned char>(rng());
  return b;
}

// Slowly varying bytes with a little noise: long matches and short ones.
Bytes smooth(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(size);
  double phase = 0;
  for (std::size_t i = 0; i < size; ++i) {
    phase += 0.01;
    b[i] = static_cast<unsigned char>(128 + 100 * std::sin(phase + (i % 97) * 0.05) + rng() % 3);
  }
  return b;
}

// Runs repeating every 2 to 7 bytes: matches closer than a block copy.
Bytes periodic(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < size) {
    std::size_t period = 2 + rng() % 6;
    Bytes unit = noise(period, static_cast<std::uint32_t>(rng()));
    for (std::size_t n = 10 + rng() % 300; n > 0; --n) b.push_back(unit[n % period]);
  }
  b.resize(size);
  return b;
}

Bytes zlibCompress(const Bytes& raw, int level, int strategy, int windowBits = 15) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, strategy), Z_OK);
  Bytes out(deflateBound(&z, raw.size()) + 64);
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes ourCompress(const Bytes& raw, int level) {
  normweave::DeflateSettings settings;
  settings.level = level;
  normweave::ZlibDeflater d(settings);
  d.write(raw.data(), raw.size());
  d.finish();
  return d.output();
}

// zlib's inflate of a whole stream; false where zlib fails.
bool zlibInflate(const Bytes& stream, std::size_t size, Bytes* out) {
  out->assign(size + 1, 0);
  uLongf length = static_cast<uLongf>(out->size());
  if (uncompress(out->data(), &length, stream.data(), static_cast<uLong>(stream.size())) != Z_OK) {
    return false;
  }
  out->resize(length);
  return true;
}

// The inflater's output, given `piece` input bytes at a time and asked for
// `step` more output bytes at a time; false where it fails.
bool ourInflate(const Bytes& stream, std::size_t piece, std::size_t step, Bytes* out) {
  pnginflate::Inflater inflater;
  if (!inflater.start(32768 + step + 1024)) return false;
  out->clear();
  std::size_t fed = 0;
  std::uint64_t got = 0;
  for (;;) {
    auto status = inflater.inflateTo(got + step);
    if (status == pnginflate::Inflater::Status::kNeedInput) {
      if (fed == stream.size()) {
        inflater.endInput();
      } else {
        std::size_t n = std::min(piece, stream.size() - fed);
        std::memcpy(inflater.inputSpace(n), stream.data() + fed, n);
        inflater.commitInput(n);
        fed += n;
      }
      continue;
    }
    if (status == pnginflate::Inflater::Status::kError) return false;
    for (; got < inflater.produced(); ++got) out->push_back(*inflater.outputAt(got));
    inflater.keepFrom(got);
    if (status == pnginflate::Inflater::Status::kEnd) return true;
  }
}

// Deflate written by hand: bits least significant first, codes most
// significant first.
struct BitWriter {
  Bytes bytes;
  std::uint64_t buffer = 0;
  int count = 0;
  void put(std::uint32_t value, int bits) {
    buffer |= std::uint64_t{value} << count;
    count += bits;
    while (count >= 8) {
      bytes.push_back(static_cast<unsigned char>(buffer));
      buffer >>= 8;
      count -= 8;
    }
  }
  void code(std::uint32_t value, int bits) {
    std::uint32_t reversed = 0;
    for (int i = 0; i < bits; ++i) reversed |= ((value >> i) & 1) << (bits - 1 - i);
    put(reversed, bits);
  }
  void align() {
    if (count > 0) put(0, 8 - count);
  }
  // A fixed-code literal or length symbol.
  void fixed(int symbol) {
    if (symbol < 144) {
      code(0x30 + symbol, 8);
    } else if (symbol < 256) {
      code(0x190 + symbol - 144, 9);
    } else if (symbol < 280) {
      code(symbol - 256, 7);
    } else {
      code(0xc0 + symbol - 280, 8);
    }
  }
};

// A zlib stream: `prefix` in a stored block, then a fixed-code block of
// `matches` matches of 258 bytes from `distance` back (distance code 29
// for 24577 and more), then the adler32 of `expected`.
Bytes handMadeStream(const Bytes& prefix, int matches, std::uint32_t distance, Bytes* expected) {
  BitWriter w;
  w.put(0x78, 8);
  w.put(0x01, 8);
  w.put(0, 1);  // a stored block
  w.put(0, 2);
  w.align();
  w.put(static_cast<std::uint32_t>(prefix.size()), 16);
  w.put(static_cast<std::uint32_t>(~prefix.size() & 0xffff), 16);
  for (unsigned char b : prefix) w.put(b, 8);
  *expected = prefix;
  w.put(1, 1);  // the last block, fixed codes
  w.put(1, 2);
  for (int m = 0; m < matches; ++m) {
    w.fixed(285);
    w.code(29, 5);
    w.put(distance - 24577, 13);
    for (int i = 0; i < 258; ++i) {
      // Past the start of the output (a stream to refuse) the bytes are moot.
      unsigned char b = expected->size() >= distance ? (*expected)[expected->size() - distance] : 0;
      expected->push_back(b);
    }
  }
  w.fixed(256);
  w.align();
  std::uint32_t adler = static_cast<std::uint32_t>(
      adler32(adler32(0, nullptr, 0), expected->data(), static_cast<uInt>(expected->size())));
  for (int shift = 24; shift >= 0; shift -= 8) w.put((adler >> shift) & 0xff, 8);
  return w.bytes;
}

TEST(Inflater, GivesZlibsOutputForEveryLevelStrategyAndWindow) {
  struct Source {
    const char* name;
    Bytes bytes;
  };
  const Source sources[] = {{"noise", noise(70000, 1)},
                            {"smooth", smooth(200000, 2)},
                            {"zeros", Bytes(100000, 0)},
                            {"periods 2 to 7", periodic(100000, 16)},
                            {"tiny", Bytes{42}}};
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (const Source& source : sources) {
    for (int level = 0; level <= 9; ++level) {
      for (int strategy : strategies) {
        for (int windowBits : {9, 15}) {
          Bytes stream = zlibCompress(source.bytes, level, strategy, windowBits);
          Bytes out;
          ASSERT_TRUE(ourInflate(stream, 1 << 16, 4096, &out))
              << source.name << " level " << level << " strategy " << strategy;
          EXPECT_TRUE(out == source.bytes)
              << source.name << " level " << level << " strategy " << strategy;
        }
      }
    }
    for (int level = 4; level <= 9; ++level) {
      Bytes out;
      ASSERT_TRUE(ourInflate(ourCompress(source.bytes, level), 1 << 16, 100000, &out))
          << source.name << " ours " << level;
      EXPECT_TRUE(out == source.bytes) << source.name << " ours " << level;
    }
  }
}

TEST(Inflater, ResumesAtAnyByteAndAnyOutputStep) {
  Bytes raw = smooth(60000, 3);
  Bytes stream = zlibCompress(raw, 6, Z_DEFAULT_STRATEGY);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
    for (std::size_t step : {std::size_t{1}, std::size_t{300}, std::size_t{65536}}) {
      Bytes out;
      ASSERT_TRUE(ourInflate(stream, piece, step, &out)) << piece << " " << step;
      EXPECT_TRUE(out == raw) << piece << " " << step;
    }
  }
}

TEST(Inflater, ReachesBackTheWholeWindowAndNoFurther) {
  Bytes expected;
  Bytes stream = handMadeStream(noise(32768, 4), 3, 32768, &expected);
  Bytes zlibOut;
  ASSERT_TRUE(zlibInflate(stream, expected.size(), &zlibOut));
  ASSERT_TRUE(zlibOut == expected);
  Bytes out;
  ASSERT_TRUE(ourInflate(stream, 5, 1000, &out));
  EXPECT_TRUE(out == expected);
  // A distance past the start of the output is refused, as zlib refuses it.
  Bytes past;
  Bytes bad = handMadeStream(noise(30000, 4), 1, 32768, &past);
  EXPECT_FALSE(zlibInflate(bad, past.size(), &zlibOut));
  EXPECT_FALSE(ourInflate(bad, 1 << 16, 1000, &out));
}

// Every bit of a small stream flipped, and the stream cut at every byte: the
// inflater fails wherever zlib does, and gives zlib's bytes where it does not
// fail (a stricter stream check is allowed: the decoder then leaves the file
// to libpng).
TEST(Inflater, FailsWhereZlibFailsOnDamagedStreams) {
  Bytes raw = smooth(3000, 5);
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY}) {
    Bytes stream = zlibCompress(raw, 9, strategy);
    std::vector<Bytes> damaged;
    for (std::size_t bit = 0; bit < stream.size() * 8; ++bit) {
      Bytes s = stream;
      s[bit / 8] ^= static_cast<unsigned char>(1 << (bit % 8));
      damaged.push_back(s);
    }
    for (std::size_t length = 0; length < stream.size(); ++length) {
      damaged.emplace_back(stream.begin(), stream.begin() + static_cast<long>(length));
    }
    for (std::size_t i = 0; i < damaged.size(); ++i) {
      Bytes theirs;
      Bytes ours;
      bool zlibOk = zlibInflate(damaged[i], std::size_t{4} << 20, &theirs);
      bool ok = ourInflate(damaged[i], 1 << 16, 512, &ours);
      if (!zlibOk) {
        EXPECT_FALSE(ok) << "case " << i << " strategy " << strategy;
      }
      if (ok) {
        EXPECT_TRUE(ours == theirs) << "case " << i << " strategy " << strategy;
      }
    }
  }
}

TEST(Inflater, EveryAdlerFormGivesZlibsChecksum) {
  Bytes bytes = noise(20000, 9);
  std::fill(bytes.begin() + 10000, bytes.end(), 255);  // the largest sums
  for (pnginflate::Isa isa : pnginflate::kAdlerIsas) {
    if (!normweave::isaSupported(isa)) continue;
    for (std::size_t length : {0, 1, 15, 16, 17, 5551, 5552, 5553, 11104, 20000}) {
      for (std::size_t start : {std::size_t{0}, std::size_t{3}}) {
        if (start + length > bytes.size()) continue;
        std::uint32_t a = 1;
        std::uint32_t b = 0;
        // In two calls, the second from a running checksum.
        pnginflate::adler32With(isa, &a, &b, bytes.data() + start, length / 3);
        pnginflate::adler32With(isa, &a, &b, bytes.data() + start + length / 3,
                                length - length / 3);
        uLong zlibs =
            adler32(adler32(0, nullptr, 0), bytes.data() + start, static_cast<uInt>(length));
        EXPECT_EQ(b << 16 | a, zlibs) << normweave::isaName(isa) << " length " << length;
      }
    }
  }
  // All 255s over the longest run: the sums at their largest before a modulo.
  Bytes full(5552 * 3, 255);
  std::uint32_t a = 65520;
  std::uint32_t b = 65520;
  std::uint32_t plainA = a;
  std::uint32_t plainB = b;
  pnginflate::adler32Plain(&plainA, &plainB, full.data(), full.size());
  for (pnginflate::Isa isa : pnginflate::kAdlerIsas) {
    if (!normweave::isaSupported(isa)) continue;
    std::uint32_t formA = a;
    std::uint32_t formB = b;
    pnginflate::adler32With(isa, &formA, &formB, full.data(), full.size());
    EXPECT_EQ(formA, plainA) << normweave::isaName(isa);
    EXPECT_EQ(formB, plainB) << normweave::isaName(isa);
  }
}

// The parallel inflater's output of a whole stream, read out `step` bytes
// at a time up to zlib's `size`; false where it fails, reading or at the end.
bool parallelInflate(const Bytes& stream, std::size_t size,
                     const pnginflate::ParallelInflateOptions& o, std::size_t step, Bytes* out,
                     pnginflate::ParallelInflateStats* stats) {
  std::size_t fed = 0;
  auto read = [&](unsigned char* to, std::size_t length, std::size_t* got) {
    *got = std::min(length, stream.size() - fed);
    std::memcpy(to, stream.data() + fed, *got);
    fed += *got;
    return true;
  };
  pnginflate::ParallelInflater inflater;
  if (!inflater.start(o, read)) return false;
  out->clear();
  Bytes scratch(step);
  bool ok = true;
  for (std::size_t at = 0; at < size && ok; at += step) {
    const std::size_t n = std::min(step, size - at);
    const unsigned char* bytes = inflater.outputAt(at, n, scratch.data());
    ok = bytes != nullptr;
    if (ok) out->insert(out->end(), bytes, bytes + n);
  }
  ok = ok && inflater.finish(size);
  *stats = inflater.stats();
  return ok;
}

pnginflate::ParallelInflateOptions smallPieces(unsigned threads, std::size_t pieceBytes) {
  pnginflate::ParallelInflateOptions o;
  o.threads = threads;
  o.pieceBytes = pieceBytes;
  o.tailBytes = std::size_t{1} << 17;
  return o;
}

TEST(ParallelInflate, GivesZlibsOutputOnEveryThreadCount) {
  const Bytes kinds[] = {noise(150000, 1), smooth(300000, 2), periodic(300000, 3)};
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  std::size_t pieces = 0;
  std::size_t missed = 0;
  std::size_t redecoded = 0;
  std::size_t rejected = 0;
  for (const Bytes& raw : kinds) {
    std::vector<Bytes> streams;
    for (int level = 0; level <= 9; ++level) {
      for (int strategy : strategies) streams.push_back(zlibCompress(raw, level, strategy));
    }
    for (int level = 4; level <= 9; ++level) streams.push_back(ourCompress(raw, level));
    for (std::size_t i = 0; i < streams.size(); ++i) {
      for (unsigned threads : {1u, 2u, 3u, 15u}) {
        Bytes out;
        pnginflate::ParallelInflateStats stats;
        const std::size_t piece = 1500 + 1000 * threads;
        ASSERT_TRUE(parallelInflate(streams[i], raw.size(), smallPieces(threads, piece),
                                    777 + threads, &out, &stats))
            << "stream " << i << " threads " << threads;
        ASSERT_TRUE(out == raw) << "stream " << i << " threads " << threads;
        pieces += stats.pieces;
        missed += stats.missed;
        redecoded += stats.redecoded;
        rejected += stats.rejected;
      }
    }
  }
  std::printf("pieces %zu missed %zu redecoded %zu rejected %zu\n", pieces, missed, redecoded,
              rejected);
}

// zlib's raw deflate of `raw` (no header, no checksum).
Bytes rawDeflate(const Bytes& raw) { return zlibCompress(raw, 6, Z_DEFAULT_STRATEGY, -15); }

void putAdler(const Bytes& output, Bytes* stream) {
  const uLong adler =
      adler32(adler32(0, nullptr, 0), output.data(), static_cast<uInt>(output.size()));
  for (int shift = 24; shift >= 0; shift -= 8)
    stream->push_back(static_cast<unsigned char>(adler >> shift));
}

// A whole deflate stream hidden in a stored block: the search in the piece
// that holds both finds its dynamic block first, which decodes without a
// fault, but the piece before ends past it, at the stored block's end.
TEST(ParallelInflate, AFalseStartBeforeTheTrueOneIsDecodedAgainFromTheTrueOne) {
  Bytes hidden = rawDeflate(smooth(4000, 21));
  ASSERT_EQ((hidden[0] >> 1) & 3, 2) << "a dynamic block first";
  Bytes content(12000, 0);
  std::copy(hidden.begin(), hidden.end(), content.begin() + 8500 - 7);
  // The header, then a stored block (not the last) of the content.
  Bytes stream(7 + content.size());
  const unsigned char head[7] = {
      0x78, 0x01, 0x00, 12000 & 0xff, 12000 >> 8, ~12000 & 0xff, (~12000 >> 8) & 0xff};
  std::memcpy(stream.data(), head, 7);
  std::memcpy(stream.data() + 7, content.data(), content.size());
  const Bytes rest = smooth(200000, 22);
  const Bytes restStream = rawDeflate(rest);
  stream.insert(stream.end(), restStream.begin(), restStream.end());
  Bytes expected = content;
  expected.insert(expected.end(), rest.begin(), rest.end());
  putAdler(expected, &stream);
  for (unsigned threads : {1u, 3u}) {
    Bytes out;
    pnginflate::ParallelInflateStats stats;
    ASSERT_TRUE(
        parallelInflate(stream, expected.size(), smallPieces(threads, 4096), 1000, &out, &stats));
    EXPECT_TRUE(out == expected);
    EXPECT_GE(stats.missed, 1u);
    EXPECT_GE(stats.redecoded, stats.missed);
  }
}

// Deflate written by hand: dynamic blocks whose codes hold every literal,
// the end of the block, the length 258 and the distances 1 and 32768.
struct DynamicWriter {
  BitWriter w;

  void header(bool final) {
    w.put(final ? 1 : 0, 1);
    w.put(2, 2);
    w.put(29, 5);  // 286 literal/length codes
    w.put(29, 5);  // 30 distance codes
    w.put(14, 4);  // 18 code-length codes, through the one for length 1
    static const int kOrder[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    for (int symbol : kOrder) {
      w.put(symbol == 0 || symbol == 1 || symbol == 8 || symbol == 9 ? 2 : 0, 3);
    }
    // Code lengths 0, 1, 8 and 9 are the codes 0 to 3, two bits each.
    auto length = [this](int bits) {
      w.code(bits == 0 ? 0 : bits == 1 ? 1 : bits == 8 ? 2 : 3, 2);
    };
    for (int s = 0; s < 286; ++s) length(s < 254 ? 8 : s <= 256 || s == 285 ? 9 : 0);
    for (int s = 0; s < 30; ++s) length(s == 0 || s == 29 ? 1 : 0);
  }
  void literal(unsigned char v) {
    if (v < 254) {
      w.code(v, 8);
    } else {
      w.code(508 + v - 254u, 9);
    }
  }
  void matchFromWindowStart() {  // 258 bytes from 32768 back
    w.code(511, 9);
    w.code(1, 1);
    w.put(32768 - 24577, 13);
  }
  void end() { w.code(510, 9); }
};

// Blocks that open with matches reaching back exactly the whole window: in
// pieces that start at such a block, they reach the window's first byte.
TEST(ParallelInflate, MatchesReachBackTheWholeWindowAcrossPieces) {
  DynamicWriter d;
  d.w.put(0x78, 8);
  d.w.put(0x01, 8);
  Bytes expected = noise(32768, 23);
  d.w.put(0, 3);  // a stored block of the window's first bytes
  d.w.align();
  d.w.put(32768, 16);
  d.w.put(~32768u & 0xffff, 16);
  for (unsigned char b : expected) d.w.put(b, 8);
  for (int block = 0; block < 40; ++block) {
    d.header(block == 39);
    for (int m = 0; m < 3; ++m) {
      d.matchFromWindowStart();
      for (int i = 0; i < 258; ++i) expected.push_back(expected[expected.size() - 32768]);
    }
    const Bytes literals = noise(1000, 24 + static_cast<std::uint32_t>(block));
    for (unsigned char b : literals) d.literal(b);
    expected.insert(expected.end(), literals.begin(), literals.end());
    d.end();
  }
  d.w.align();
  Bytes stream = d.w.bytes;
  putAdler(expected, &stream);
  Bytes zlibs;
  ASSERT_TRUE(zlibInflate(stream, expected.size(), &zlibs));
  ASSERT_TRUE(zlibs == expected);
  for (unsigned threads : {1u, 2u, 3u, 15u}) {
    for (std::size_t piece : {512, 700, 1500}) {
      Bytes out;
      pnginflate::ParallelInflateStats stats;
      ASSERT_TRUE(parallelInflate(stream, expected.size(), smallPieces(threads, piece), 4096, &out,
                                  &stats));
      EXPECT_TRUE(out == expected) << threads << " threads, pieces of " << piece;
      EXPECT_GT(stats.markedSymbols, 0u);
    }
  }
}

// A bit flipped late in the stream: the parallel inflate fails wherever the
// serial one does, and gives its output where it does not.
TEST(ParallelInflate, ADamagedStreamFailsAsTheSerialInflate) {
  const Bytes raw = smooth(300000, 25);
  for (const Bytes& good : {zlibCompress(raw, 6, Z_DEFAULT_STRATEGY), ourCompress(raw, 9)}) {
    std::mt19937 rng(26);
    for (int i = 0; i < 60; ++i) {
      Bytes stream = good;
      const std::size_t bit = stream.size() * 8 / 2 + rng() % (stream.size() * 4);
      stream[bit / 8] ^= static_cast<unsigned char>(1 << (bit % 8));
      Bytes serial;
      const bool serialOk = ourInflate(stream, 4096, 4096, &serial);
      Bytes out;
      pnginflate::ParallelInflateStats stats;
      const bool ok = parallelInflate(stream, serialOk ? serial.size() : raw.size(),
                                      smallPieces(3, 2000), 3000, &out, &stats);
      EXPECT_EQ(ok, serialOk) << "bit " << bit;
      if (ok && serialOk) {
        EXPECT_TRUE(out == serial) << "bit " << bit;
      }
    }
  }
}

TEST(Unfilter, EveryFormGivesThePlainRows) {
  std::mt19937 rng(6);
  for (pngunfilter::Isa isa : pngunfilter::kUnfilterIsas) {
    if (!normweave::isaSupported(isa)) continue;
    for (std::size_t bpp = 1; bpp <= 8; ++bpp) {
      for (std::size_t pixels :
           {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{33}, std::size_t{1000}}) {
        std::size_t rowBytes = pixels * bpp;
        Bytes in = noise(rowBytes, static_cast<std::uint32_t>(rng()));
        Bytes above = noise(rowBytes, static_cast<std::uint32_t>(rng()));
        for (int filter = 0; filter <= 4; ++filter) {
          Bytes plain(rowBytes);
          Bytes form(rowBytes);
          pngunfilter::unfilterPlain(filter, plain.data(), in.data(), above.data(), rowBytes, bpp);
          pngunfilter::unfilterRowWith(isa, filter, form.data(), in.data(), above.data(),
                                       pngunfilter::RowShape{rowBytes, bpp});
          EXPECT_TRUE(plain == form) << normweave::isaName(isa) << " bpp " << bpp << " filter "
                                     << filter << " pixels " << pixels;
        }
      }
    }
  }
}

// The plain form against the filters' definitions: each row filtered with
// each filter and undone gives the row back.
TEST(Unfilter, UndoesEachFilter) {
  for (std::size_t bpp = 1; bpp <= 8; ++bpp) {
    const std::size_t rowBytes = 5 * bpp;
    Bytes row = noise(rowBytes, 7);
    Bytes above = noise(rowBytes, 8);
    for (int filter = 0; filter <= 4; ++filter) {
      Bytes filtered(rowBytes);
      for (std::size_t i = 0; i < rowBytes; ++i) {
        int a = i >= bpp ? row[i - bpp] : 0;
        int b = above[i];
        int c = i >= bpp ? above[i - bpp] : 0;
        int p = a + b - c;
        int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        int pred[5] = {0, a, b, (a + b) / 2, paeth};
        filtered[i] = static_cast<unsigned char>(row[i] - pred[filter]);
      }
      Bytes out(rowBytes);
      unfilterRow(filter, out.data(), filtered.data(), above.data(), rowBytes, bpp);
      EXPECT_TRUE(out == row) << "filter " << filter << " bpp " << bpp;
      pngunfilter::unfilterPlain(filter, out.data(), filtered.data(), above.data(), rowBytes, bpp);
      EXPECT_TRUE(out == row) << "plain, filter " << filter << " bpp " << bpp;
    }
  }
}

// Rows of `rowBytes` filtered with filters drawn from `filters`, unfiltered
// in groups in `isa`'s form, every group of rows at once where the form can
// and only where that is quicker, against a row at a time in the plain form.
void expectGroupsGiveThePlainRows(pngunfilter::Isa isa, std::size_t bpp, std::size_t rowBytes,
                                  std::size_t height, const std::vector<int>& filters,
                                  std::mt19937* rng) {
  const std::size_t stride = rowBytes + 1;
  Bytes filtered = noise(stride * height, static_cast<std::uint32_t>((*rng)()));
  for (std::size_t y = 0; y < height; ++y) {
    filtered[y * stride] = static_cast<unsigned char>(filters[(*rng)() % filters.size()]);
  }
  Bytes plain(rowBytes * (height + 1));
  for (std::size_t y = 0; y < height; ++y) {
    pngunfilter::unfilterPlain(filtered[y * stride], plain.data() + (y + 1) * rowBytes,
                               filtered.data() + y * stride + 1, plain.data() + y * rowBytes,
                               rowBytes, bpp);
  }
  for (bool always : {true, false}) {
    RowGroupUnfilter group;
    ASSERT_TRUE(group.start(rowBytes, bpp, isa, always));
    for (std::size_t y = 0; y < height;) {
      std::size_t count = std::min(group.rowsAtOnce(), height - y);
      group.unfilter(filtered.data() + y * stride, stride, count);
      for (std::size_t i = 0; i < count; ++i, ++y) {
        ASSERT_EQ(0, std::memcmp(group.row(i), plain.data() + (y + 1) * rowBytes, rowBytes))
            << normweave::isaName(isa) << (always ? " always at once" : "") << " bpp " << bpp
            << " bytes " << rowBytes << " height " << height << " row " << y << " filter "
            << int{filtered[y * stride]};
      }
    }
  }
}

// Every form's groups, many rows at once for 1- and 2-byte pixels: every
// height up to a few groups (partial groups, the last one), widths across
// the transposed blocks' edges and a few large ones, and each mix of the
// filters a pass computes predictors for.
TEST(Unfilter, GroupsOfRowsGiveThePlainRows) {
  const std::vector<std::vector<int>> mixes = {{0, 1, 2, 3, 4}, {1},    {3},    {4},
                                               {0, 1, 2},       {2, 3}, {2, 4}, {0, 2}};
  std::mt19937 rng(21);
  for (pngunfilter::Isa isa : pngunfilter::kUnfilterIsas) {
    if (!normweave::isaSupported(isa)) {
      std::cout << "[ NOTE     ] " << normweave::isaName(isa)
                << " is not supported here and is not tested\n";
      continue;
    }
    for (std::size_t bpp : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      const std::size_t lanes = std::max<std::size_t>(pngunfilter::wavefrontLanes(isa, bpp), 2);
      for (std::size_t pixels = 1; pixels <= 70; ++pixels) {
        for (const std::vector<int>& mix : mixes) {
          expectGroupsGiveThePlainRows(isa, bpp, pixels * bpp, lanes + 2, mix, &rng);
          expectGroupsGiveThePlainRows(isa, bpp, pixels * bpp, 2 * lanes + 1, mix, &rng);
        }
      }
      for (std::size_t pixels : {std::size_t{1}, std::size_t{16}, std::size_t{17}, std::size_t{33},
                                 std::size_t{1000}, std::size_t{4099}}) {
        for (std::size_t height = 1; height <= lanes + 2; ++height) {
          expectGroupsGiveThePlainRows(isa, bpp, pixels * bpp, height, mixes[0], &rng);
        }
      }
    }
  }
}

// ---- Whole files, with the decoder and without ----

struct Format {
  int colorType;
  int bitDepth;
  int channels;
};

const Format kFormats[] = {{0, 8, 1}, {0, 16, 1}, {2, 8, 3}, {2, 16, 3}, {3, 8, 1},
                           {4, 8, 2}, {4, 16, 2}, {6, 8, 4}, {6, 16, 4}};

// Rows of `format`, each filtered with a filter of its own, as a PNG's
// image data before compression; `raw` gets the rows unfiltered.
Bytes filteredImage(const Format& f, std::uint32_t width, std::uint32_t height, bool smoothly,
                    std::uint32_t seed, int paletteSize, Bytes* raw,
                    const std::vector<int>* filters = nullptr) {
  std::size_t bpp = static_cast<std::size_t>(f.channels) * (f.bitDepth / 8);
  std::size_t rowBytes = bpp * width;
  std::mt19937 rng(seed);
  *raw = smoothly ? smooth(rowBytes * height, seed) : noise(rowBytes * height, seed);
  if (paletteSize > 0) {
    for (auto& v : *raw) v = static_cast<unsigned char>(v % paletteSize);
  }
  Bytes data;
  Bytes zeros(rowBytes, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    const unsigned char* row = raw->data() + y * rowBytes;
    const unsigned char* above = y > 0 ? row - rowBytes : zeros.data();
    int filter = static_cast<int>(rng() % 5);
    if (filters) filter = (*filters)[std::min<std::size_t>(y, filters->size() - 1)];
    data.push_back(static_cast<unsigned char>(filter));
    for (std::size_t i = 0; i < rowBytes; ++i) {
      int a = i >= bpp ? row[i - bpp] : 0;
      int b = above[i];
      int c = i >= bpp ? above[i - bpp] : 0;
      int p = a + b - c;
      int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      int pred[5] = {0, a, b, (a + b) / 2, paeth};
      data.push_back(static_cast<unsigned char>(row[i] - pred[filter]));
    }
  }
  return data;
}

// A PNG file around a zlib stream, in IDAT chunks of `chunkBytes` (all of
// it in one when 0), with a grey palette of `paletteSize` entries.
std::string pngAround(const Format& f, std::uint32_t width, std::uint32_t height,
                      const Bytes& stream, std::size_t chunkBytes, int paletteSize,
                      const std::string& extraBeforeEnd = std::string()) {
  std::string ihdr = be32(width) + be32(height);
  ihdr += static_cast<char>(f.bitDepth);
  ihdr += static_cast<char>(f.colorType);
  ihdr += std::string(3, '\0');
  std::string png = "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr);
  if (f.colorType == 3) {
    std::string plte;
    for (int i = 0; i < paletteSize; ++i) plte += std::string(3, static_cast<char>(i));
    png += chunk("PLTE", plte);
  }
  std::string data(stream.begin(), stream.end());
  if (chunkBytes == 0) chunkBytes = std::max<std::size_t>(data.size(), 1);
  for (std::size_t at = 0; at < data.size() || at == 0; at += chunkBytes) {
    png += chunk("IDAT", data.substr(at, chunkBytes));
  }
  return png + extraBeforeEnd + chunk("IEND", "");
}

struct Outcome {
  std::string trace;  // the status of each call in turn
  std::string lines;
  std::vector<Bytes> rows;
  bool own = false;
};

std::string linesOf(const PngMessageLog& log) {
  return std::string(reinterpret_cast<const char*>(log.lines.data), log.lines.size);
}

// The rows' bytes that the file decides: libpng leaves the unused low bits of
// a row's last byte as it found the memory.
Bytes meaningful(const unsigned char* row, const PngImage& image) {
  const PixelFormat format = image.format();
  std::size_t bits =
      std::size_t{format.width} * static_cast<std::size_t>(format.channels * format.bitDepth);
  Bytes b(row, row + (bits + 7) / 8);
  if (bits % 8 != 0) b.back() &= static_cast<unsigned char>(0xff00 >> (bits % 8));
  return b;
}

Outcome readWhole(const std::string& path, bool own, unsigned threads = 0) {
  DecoderSwitch decoder(own);
  Outcome o;
  PngMessageLog log;
  PngImage image;
  image.decodeOn(threads);
  image.keepMessagesIn(&log);
  int status = image.load(path.c_str());
  o.trace = std::to_string(status);
  o.lines = linesOf(log);
  o.own = image.decodedOwnRows();
  if (status == 0) {
    for (std::uint32_t y = 0; y < image.height(); ++y)
      o.rows.push_back(meaningful(image.rows()[y], image));
  }
  return o;
}

// Row by row where the file allows it (else an empty trace).
Outcome readByRows(const std::string& path, bool own, unsigned threads = 0) {
  DecoderSwitch decoder(own);
  Outcome o;
  PngInput input;
  if (input.open(path.c_str()) != 0 || !input.readableRowByRow()) return o;
  PngMessageLog log;
  PngImage image;
  image.decodeOn(threads);
  image.keepMessagesIn(&log);
  int status = image.startRows(std::move(input));
  o.trace = std::to_string(status);
  if (status == 0) {
    Bytes row(image.rowBytes());
    for (std::uint32_t y = 0; y < image.height() && status == 0; ++y) {
      status = image.readRow(row.data());
      o.trace += std::to_string(status);
      if (status == 0) o.rows.push_back(meaningful(row.data(), image));
    }
    if (status == 0) {
      o.own = image.decodedOwnRows();
      o.trace += " end " + std::to_string(image.finishRows());
    }
  }
  o.lines = linesOf(log);
  return o;
}

// The last row alone, after startRows() (else an empty trace).
Outcome readLastRowOnly(const std::string& path, unsigned threads) {
  Outcome o;
  PngInput input;
  if (input.open(path.c_str()) != 0 || !input.readableRowByRow()) return o;
  PngMessageLog log;
  PngImage image;
  image.keepMessagesIn(&log);
  image.decodeOn(threads);
  int status = image.startRows(std::move(input));
  o.trace = std::to_string(status);
  if (status == 0) {
    Bytes row(image.rowBytes());
    status = image.readLastRow(row.data());
    o.trace += std::to_string(status);
    if (status == 0) {
      o.rows.push_back(meaningful(row.data(), image));
      o.own = image.decodedOwnRows();
      o.trace += " end " + std::to_string(image.finishRows());
    }
  }
  o.lines = linesOf(log);
  return o;
}

// Reads `path` both ways, whole and row by row, expecting the same; returns
// whether the decoder took the whole read. The decoder inflates on
// `threads` threads where the image is large enough.
bool readsTheSameBothWays(const std::string& path, const std::string& what, unsigned threads = 0) {
  Outcome libpng = readWhole(path, false);
  Outcome ours = readWhole(path, true, threads);
  EXPECT_EQ(ours.trace, libpng.trace) << what;
  EXPECT_EQ(ours.lines, libpng.lines) << what;
  EXPECT_TRUE(ours.rows == libpng.rows) << what << ": rows differ";
  EXPECT_FALSE(libpng.own) << what;
  Outcome libpngRows = readByRows(path, false);
  Outcome ourRows = readByRows(path, true, threads);
  EXPECT_EQ(ourRows.trace, libpngRows.trace) << what << " row by row";
  EXPECT_EQ(ourRows.lines, libpngRows.lines) << what << " row by row";
  EXPECT_TRUE(ourRows.rows == libpngRows.rows) << what << ": rows by row differ";
  return ours.own;
}

TEST(OwnDecoder, ReadsRandomImagesOfEveryFormatAsLibpngDoes) {
  ScratchDir dir;
  struct Compression {
    int level;
    int strategy;
    bool ours;
  };
  const Compression compressions[] = {{0, Z_DEFAULT_STRATEGY, false},
                                      {1, Z_DEFAULT_STRATEGY, false},
                                      {6, Z_FILTERED, false},
                                      {9, Z_DEFAULT_STRATEGY, false},
                                      {4, Z_RLE, false},
                                      {5, Z_FIXED, false},
                                      {3, Z_HUFFMAN_ONLY, false},
                                      {6, 0, true},
                                      {9, 0, true}};
  const std::uint32_t widths[] = {1, 2, 3, 31, 256, 1001, 3000};
  const std::size_t chunkSizes[] = {0, 8192, 13, 1};
  int taken = 0;
  int files = 0;
  std::uint32_t seed = 10;
  for (const Format& f : kFormats) {
    for (std::uint32_t width : widths) {
      for (const Compression& c : compressions) {
        ++seed;
        std::uint32_t height = 1 + seed % 7;
        int paletteSize = f.colorType == 3 ? 1 + static_cast<int>(seed % 256) : 0;
        Bytes raw;
        Bytes data = filteredImage(f, width, height, seed % 2 == 0, seed, paletteSize, &raw);
        Bytes stream =
            c.ours ? ourCompress(data, c.level) : zlibCompress(data, c.level, c.strategy);
        std::size_t chunkBytes = chunkSizes[seed % 4];
        if (chunkBytes == 1 && stream.size() > 4000) chunkBytes = 0;
        std::string what = "type " + std::to_string(f.colorType) + " depth " +
                           std::to_string(f.bitDepth) + " width " + std::to_string(width) +
                           " level " + std::to_string(c.level) + " chunks " +
                           std::to_string(chunkBytes);
        std::string path = dir / "image.png";
        testsupport::writeFile(path, pngAround(f, width, height, stream, chunkBytes, paletteSize));
        bool own = readsTheSameBothWays(path, what);
        EXPECT_TRUE(own) << what << ": the decoder did not take it";
        Outcome ours = readWhole(path, true);
        std::size_t rowBytes = raw.size() / height;
        for (std::uint32_t y = 0; y < height && y < ours.rows.size(); ++y) {
          EXPECT_TRUE(std::equal(ours.rows[y].begin(), ours.rows[y].end(),
                                 raw.begin() + static_cast<long>(y * rowBytes)))
              << what << " row " << y;
        }
        taken += own;
        ++files;
      }
    }
  }
  EXPECT_EQ(taken, files);
}

// A tall image in one-byte chunks, and in chunks across which a match at
// the full window's distance reaches.
TEST(OwnDecoder, ReadsOneByteChunksAndTheWholeWindow) {
  ScratchDir dir;
  const Format grey = {0, 8, 1};
  // Rows of one byte after the filter byte: the stored prefix of 32768
  // bytes is 16384 rows, which the matches repeat.
  Bytes expected;
  Bytes prefix = noise(32768, 11);
  for (std::size_t y = 0; y < 16384; ++y) prefix[y * 2] = static_cast<unsigned char>(y % 5);
  Bytes stream = handMadeStream(prefix, 127, 32768, &expected);
  ASSERT_EQ(expected.size() % 2, 0u);
  auto height = static_cast<std::uint32_t>(expected.size() / 2);
  for (std::size_t chunkBytes : {std::size_t{0}, std::size_t{1}, std::size_t{4093}}) {
    std::string path = dir / "window.png";
    testsupport::writeFile(path, pngAround(grey, 1, height, stream, chunkBytes, 0));
    EXPECT_TRUE(readsTheSameBothWays(path, "chunks " + std::to_string(chunkBytes)));
  }
  Bytes raw;
  Bytes data = filteredImage({6, 8, 4}, 700, 90, true, 12, 0, &raw);
  std::string path = dir / "bytes.png";
  testsupport::writeFile(
      path, pngAround({6, 8, 4}, 700, 90, zlibCompress(data, 6, Z_DEFAULT_STRATEGY), 1, 0));
  EXPECT_TRUE(readsTheSameBothWays(path, "one-byte chunks"));
}

// Images taller than a group of rows, of the pixels that go many rows at once
// (1 and 2 bytes) and of some that do not, in one chunk and in small ones.
TEST(OwnDecoder, ReadsImagesOfManyGroupsAsLibpngDoes) {
  ScratchDir dir;
  const Format formats[] = {{0, 8, 1}, {3, 8, 1}, {4, 8, 2}, {0, 16, 1}, {2, 8, 3}};
  std::uint32_t seed = 40;
  for (const Format& f : formats) {
    for (std::uint32_t width : {1u, 17u, 300u}) {
      for (std::uint32_t height : {62u, 63u, 64u, 130u}) {
        ++seed;
        const int paletteSize = f.colorType == 3 ? 256 : 0;
        Bytes raw;
        Bytes data = filteredImage(f, width, height, seed % 2 == 0, seed, paletteSize, &raw);
        std::string what = "type " + std::to_string(f.colorType) + " depth " +
                           std::to_string(f.bitDepth) + " width " + std::to_string(width) +
                           " height " + std::to_string(height);
        std::string path = dir / "tall.png";
        testsupport::writeFile(
            path, pngAround(f, width, height, zlibCompress(data, 6, Z_DEFAULT_STRATEGY),
                            seed % 3 == 0 ? 100 : 0, paletteSize));
        EXPECT_TRUE(readsTheSameBothWays(path, what)) << what << ": the decoder did not take it";
        Outcome ours = readByRows(path, true);
        ASSERT_EQ(ours.rows.size(), height) << what;
        const std::size_t rowBytes = raw.size() / height;
        for (std::uint32_t y = 0; y < height; ++y) {
          ASSERT_TRUE(std::equal(ours.rows[y].begin(), ours.rows[y].end(),
                                 raw.begin() + static_cast<long>(y * rowBytes)))
              << what << " row " << y;
        }
      }
    }
  }
}

// The rows that PngRowDecoder hands out of a tall grey image before what it
// leaves to libpng, in the middle of a group: every row up to a bad filter
// byte, and every row that the next row's first byte follows in a stream
// that ends early or breaks off.
TEST(OwnDecoder, HandsOutTheRowsBeforeAFaultInAGroup) {
  const Format grey = {0, 8, 1};
  const std::uint32_t width = 50;
  const std::uint32_t height = 140;
  const std::size_t stride = width + 1;
  Bytes raw;
  Bytes data = filteredImage(grey, width, height, true, 44, 0, &raw);
  Bytes badFilter = data;
  badFilter[70 * stride] = 5;
  Bytes short100(data.begin(), data.begin() + static_cast<long>(100 * stride));
  Bytes full = zlibCompress(data, 6, Z_DEFAULT_STRATEGY);
  Bytes cut(full.begin(), full.begin() + static_cast<long>(full.size() / 2));
  struct Case {
    const char* name;
    Bytes stream;
    std::uint32_t rows;  // handed out, or 0: as many as the cut stream holds
  };
  const Case cases[] = {
      {"whole", full, height},
      {"a bad filter byte in row 70", zlibCompress(badFilter, 6, Z_DEFAULT_STRATEGY), 70},
      {"data for 100 rows", zlibCompress(short100, 6, Z_DEFAULT_STRATEGY), 99},
      {"the stream cut in half", cut, 0}};
  for (const Case& c : cases) {
    std::string png = pngAround(grey, width, height, c.stream, 0, 0);
    std::size_t position = png.find("IDAT") + 4;
    const auto* bytes = reinterpret_cast<const unsigned char*>(png.data());
    PngDataSource source;
    source.data = bytes;
    source.size = png.size();
    source.position = &position;
    PngDataLayout layout;
    layout.width = width;
    layout.height = height;
    layout.channels = 1;
    layout.bitDepth = 8;
    PngRowDecoder decoder;
    ASSERT_TRUE(decoder.start(source, layout, testsupport::be32At(png, position - 8)));
    Bytes row(width);
    std::uint32_t y = 0;
    while (decoder.readRow(row.data())) {
      ASSERT_TRUE(std::equal(row.begin(), row.end(), raw.begin() + static_cast<long>(y * width)))
          << c.name << " row " << y;
      ++y;
    }
    EXPECT_FALSE(decoder.readRow(row.data())) << c.name;
    EXPECT_EQ(decoder.rowsRead(), y) << c.name;
    if (c.rows > 0) {
      EXPECT_EQ(y, c.rows) << c.name;
    } else {
      // Rows whose next row's first byte zlib gives from the cut stream.
      Bytes inflated(data.size());
      z_stream z{};
      inflateInit(&z);
      z.next_in = const_cast<Bytef*>(c.stream.data());
      z.avail_in = static_cast<uInt>(c.stream.size());
      z.next_out = inflated.data();
      z.avail_out = static_cast<uInt>(inflated.size());
      inflate(&z, Z_SYNC_FLUSH);
      std::size_t expected = z.total_out > 0 ? (z.total_out - 1) / stride : 0;
      inflateEnd(&z);
      EXPECT_GT(y, 30u) << c.name;
      EXPECT_EQ(y, expected) << c.name;
    }
  }
}

// The first `rows` rows of `data` (61 bytes each), then a fault that zlib
// meets while it fills the last of them: a block of a type that does not
// exist after a stored block, or a code that does not exist after literals.
Bytes rowsThenFault(const Bytes& data, std::size_t rows, bool stored) {
  BitWriter w;
  w.put(0x78, 8);
  w.put(0x01, 8);
  w.put(0, 1);
  if (stored) {
    w.put(0, 2);
    w.align();
    w.put(static_cast<std::uint32_t>(rows * 61), 16);
    w.put(static_cast<std::uint32_t>(~(rows * 61) & 0xffff), 16);
    for (std::size_t i = 0; i < rows * 61; ++i) w.put(data[i], 8);
    w.put(1, 1);
    w.put(3, 2);
  } else {
    w.put(1, 2);
    for (std::size_t i = 0; i < rows * 61; ++i) w.fixed(data[i]);
    w.fixed(286);
  }
  w.put(0, 32);
  return w.bytes;
}

// Files that libpng reads with a word, or fails on, or that are outside what
// the decoder takes: the same outcome both ways.
TEST(OwnDecoder, LeavesOddFilesToLibpng) {
  ScratchDir dir;
  const Format rgb = {2, 8, 3};
  const Format palette = {3, 8, 1};
  Bytes raw;
  Bytes data = filteredImage(rgb, 20, 10, true, 13, 0, &raw);
  Bytes stream = zlibCompress(data, 9, Z_DEFAULT_STRATEGY);
  Bytes extra = stream;
  extra.push_back(0);
  Bytes more = data;
  more.insert(more.end(), 61, 1);  // a row and then some
  Bytes less(data.begin(), data.end() - 61);
  Bytes paletteData = filteredImage(palette, 20, 10, false, 14, 200, &raw);
  Bytes wrongFilter = data;
  wrongFilter[61 * 3] = 5;
  Bytes smallWindow = zlibCompress(data, 9, Z_DEFAULT_STRATEGY, 9);
  struct Case {
    const char* name;
    std::string png;
    bool taken;
  };
  std::string plain = pngAround(rgb, 20, 10, stream, 0, 0);
  std::string emptyFirst = plain;
  emptyFirst.insert(plain.find("IDAT") - 4, chunk("IDAT", ""));
  const Case cases[] = {
      {"plain", plain, true},
      {"an empty IDAT first", emptyFirst, true},
      {"small window", pngAround(rgb, 20, 10, smallWindow, 0, 0), true},
      {"data after the stream", pngAround(rgb, 20, 10, extra, 0, 0), false},
      {"a chunk after the data",
       pngAround(rgb, 20, 10, stream, 0, 0, chunk("tEXt", std::string("a\0b", 3))), false},
      {"an empty IDAT after the data", pngAround(rgb, 20, 10, stream, 0, 0, chunk("IDAT", "")),
       true},
      {"an IDAT after the stream", pngAround(rgb, 20, 10, stream, 0, 0, chunk("IDAT", "x")), false},
      {"too much image data",
       pngAround(rgb, 20, 10, zlibCompress(more, 6, Z_DEFAULT_STRATEGY), 0, 0), false},
      {"too little image data",
       pngAround(rgb, 20, 10, zlibCompress(less, 6, Z_DEFAULT_STRATEGY), 0, 0), false},
      {"a bad filter",
       pngAround(rgb, 20, 10, zlibCompress(wrongFilter, 6, Z_DEFAULT_STRATEGY), 0, 0), false},
      {"palette indices in range",
       pngAround(palette, 20, 10, zlibCompress(paletteData, 6, Z_DEFAULT_STRATEGY), 0, 200), true},
      {"palette indices past the palette",
       pngAround(palette, 20, 10, zlibCompress(paletteData, 6, Z_DEFAULT_STRATEGY), 0, 100), true},
      {"a bad block header just after a row",
       pngAround(rgb, 20, 10, rowsThenFault(data, 2, true), 0, 0), false},
      {"a bad code just after a row", pngAround(rgb, 20, 10, rowsThenFault(data, 3, false), 0, 0),
       false},
      {"a palette image without PLTE",
       pngAround(palette, 20, 10, zlibCompress(paletteData, 6, Z_DEFAULT_STRATEGY), 0, 0), false},
  };
  for (const Case& c : cases) {
    std::string path = dir / "odd.png";
    testsupport::writeFile(path, c.png);
    EXPECT_EQ(readsTheSameBothWays(path, c.name), c.taken) << c.name;
  }
}

// A small file damaged everywhere after its header: each bit of the image
// data flipped with the CRC made right again (the stream damaged), each bit
// of the rest flipped as it is (CRCs, lengths, types), and the file cut at
// every byte.
TEST(OwnDecoder, DamagedFilesGiveLibpngsOutcome) {
  ScratchDir dir;
  const Format rgb = {2, 8, 3};
  Bytes raw;
  Bytes data = filteredImage(rgb, 9, 5, true, 15, 0, &raw);
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
    Bytes stream = zlibCompress(data, 9, strategy);
    std::string good = pngAround(rgb, 9, 5, stream, 0, 0);
    const std::size_t idatData = 8 + 25 + 8;
    std::vector<std::string> files;
    for (std::size_t bit = 0; bit < stream.size() * 8; ++bit) {
      Bytes s = stream;
      s[bit / 8] ^= static_cast<unsigned char>(1 << (bit % 8));
      files.push_back(pngAround(rgb, 9, 5, s, 0, 0));
    }
    for (std::size_t bit = (idatData - 8) * 8; bit < good.size() * 8; ++bit) {
      if (bit >= idatData * 8 && bit < (idatData + stream.size()) * 8) continue;
      std::string f = good;
      f[bit / 8] = static_cast<char>(f[bit / 8] ^ (1 << (bit % 8)));
      files.push_back(f);
    }
    for (std::size_t length = idatData - 8; length < good.size(); ++length) {
      files.push_back(good.substr(0, length));
    }
    for (std::size_t length = 0; length < stream.size(); ++length) {
      files.push_back(pngAround(
          rgb, 9, 5, Bytes(stream.begin(), stream.begin() + static_cast<long>(length)), 0, 0));
    }
    std::string path = dir / "damaged.png";
    for (std::size_t i = 0; i < files.size(); ++i) {
      testsupport::writeFile(path, files[i]);
      readsTheSameBothWays(path,
                           "strategy " + std::to_string(strategy) + " case " + std::to_string(i));
    }
  }
}

// ---- The decoder on threads ----

// What the decoder gives for a file in memory, on `threads` threads (0:
// on the caller's alone) with pieces of `pieceBytes`: the rows, and whether
// all of them came.
struct Decoded {
  std::vector<Bytes> rows;
  bool all = false;
};

Decoded decodeInMemory(const std::string& png, const PngDataLayout& layout, unsigned threads,
                       std::size_t pieceBytes) {
  std::size_t at = 8;
  while (at + 8 <= png.size() && png.compare(at + 4, 4, "IDAT") != 0) {
    at += 12 + testsupport::be32At(png, at);
  }
  Decoded d;
  if (at + 8 > png.size()) return d;
  std::size_t position = at + 8;
  PngDataSource source;
  source.data = reinterpret_cast<const unsigned char*>(png.data());
  source.size = png.size();
  source.position = &position;
  PngDecodeThreads on;
  on.threads = threads;
  on.fromBytes = 0;
  on.pieceBytes = pieceBytes;
  on.tailBytes = std::size_t{1} << 17;
  PngRowDecoder decoder;
  decoder.decodeOn(on);
  if (!decoder.start(source, layout, testsupport::be32At(png, at))) return d;
  EXPECT_EQ(decoder.parallelStats() != nullptr, threads > 0);
  Bytes row(decoder.rowBytes());
  for (std::uint32_t y = 0; y < layout.height && decoder.readRow(row.data()); ++y) {
    d.rows.push_back(row);
  }
  d.all = d.rows.size() == layout.height;
  return d;
}

PngDataLayout layoutOf(const Format& f, std::uint32_t width, std::uint32_t height) {
  PngDataLayout layout;
  layout.width = width;
  layout.height = height;
  layout.channels = f.channels;
  layout.bitDepth = f.bitDepth;
  layout.paletteSize = f.colorType == 3 ? 256 : 0;
  return layout;
}

// Every format and the streams of every kind, in chunks of every size: the
// same rows as on one thread.
TEST(OwnDecoderOnThreads, GivesTheRowsOfTheSerialDecoder) {
  const Format formats[] = {{0, 8, 1}, {2, 8, 3}, {2, 16, 3}, {6, 8, 4}, {3, 8, 1}};
  int file = 0;
  for (const Format& f : formats) {
    for (bool smoothly : {true, false}) {
      Bytes raw;
      const std::uint32_t width = 150;
      const std::uint32_t height = 120;
      const int palette = f.colorType == 3 ? 256 : 0;
      Bytes data = filteredImage(f, width, height, smoothly, 30 + file, palette, &raw);
      std::vector<Bytes> streams = {zlibCompress(data, 0, Z_DEFAULT_STRATEGY),
                                    zlibCompress(data, 1, Z_DEFAULT_STRATEGY),
                                    zlibCompress(data, 9, Z_FILTERED),
                                    zlibCompress(data, 6, Z_FIXED),
                                    zlibCompress(data, 6, Z_RLE),
                                    ourCompress(data, 6)};
      for (const Bytes& stream : streams) {
        const std::size_t chunkBytes = std::size_t{1} << (file % 3 * 5);  // 1, 32 or 1024
        const std::string png = pngAround(f, width, height, stream, chunkBytes, palette);
        const PngDataLayout layout = layoutOf(f, width, height);
        const Decoded serial = decodeInMemory(png, layout, 0, 0);
        ASSERT_TRUE(serial.all) << "file " << file;
        for (unsigned threads : {1u, 2u, 15u}) {
          const Decoded ours = decodeInMemory(png, layout, threads, 1000 + 500 * threads);
          EXPECT_TRUE(ours.all && ours.rows == serial.rows) << "file " << file << " on " << threads;
        }
        ++file;
      }
    }
  }
}

// Files the serial decoder steps aside for: so does the decoder on
// threads, after the same rows or fewer; the others it takes, but for a
// stream whose window is smaller than 32 KiB.
TEST(OwnDecoderOnThreads, StepsAsideWhereTheSerialDecoderDoes) {
  const Format rgb = {2, 8, 3};
  const std::uint32_t width = 100;
  const std::uint32_t height = 80;
  Bytes raw;
  Bytes data = filteredImage(rgb, width, height, true, 40, 0, &raw);
  const std::size_t stride = width * 3 + 1;
  Bytes stream = zlibCompress(data, 9, Z_DEFAULT_STRATEGY);
  Bytes extra = stream;
  extra.push_back(0);
  Bytes more = data;
  more.insert(more.end(), stride + 5, 1);
  Bytes less(data.begin(), data.end() - static_cast<long>(stride));
  Bytes wrongFilter = data;
  wrongFilter[stride * 60] = 5;
  Bytes flipped = stream;
  flipped[flipped.size() * 3 / 4] ^= 0x10;
  std::string badCrc = pngAround(rgb, width, height, stream, 1000, 0);
  badCrc[badCrc.size() - 12 - 12 - 4 - 1000] ^= 1;  // in the data of a late chunk
  struct Case {
    const char* name;
    std::string png;
    bool taken;
  };
  const Case cases[] = {
      {"plain", pngAround(rgb, width, height, stream, 1000, 0), true},
      {"small window",
       pngAround(rgb, width, height, zlibCompress(data, 9, Z_DEFAULT_STRATEGY, 9), 0, 0), false},
      {"data after the stream", pngAround(rgb, width, height, extra, 0, 0), false},
      {"an empty IDAT after the data",
       pngAround(rgb, width, height, stream, 0, 0, chunk("IDAT", "")), true},
      {"an IDAT after the stream", pngAround(rgb, width, height, stream, 0, 0, chunk("IDAT", "x")),
       false},
      {"a chunk after the data",
       pngAround(rgb, width, height, stream, 0, 0, chunk("tEXt", std::string("a\0b", 3))), false},
      {"too much image data",
       pngAround(rgb, width, height, zlibCompress(more, 6, Z_DEFAULT_STRATEGY), 0, 0), false},
      {"too little image data",
       pngAround(rgb, width, height, zlibCompress(less, 6, Z_DEFAULT_STRATEGY), 0, 0), false},
      {"a bad filter late",
       pngAround(rgb, width, height, zlibCompress(wrongFilter, 6, Z_DEFAULT_STRATEGY), 0, 0),
       false},
      {"a flipped bit late", pngAround(rgb, width, height, flipped, 0, 0), false},
      {"a bad CRC late", badCrc, false},
      {"cut short", pngAround(rgb, width, height, stream, 1000, 0).substr(0, stream.size() / 2),
       false},
  };
  const PngDataLayout layout = layoutOf(rgb, width, height);
  for (const Case& c : cases) {
    const Decoded serial = decodeInMemory(c.png, layout, 0, 0);
    EXPECT_EQ(serial.all, c.taken || std::string(c.name) == "small window") << c.name;
    for (unsigned threads : {1u, 3u}) {
      const Decoded ours = decodeInMemory(c.png, layout, threads, 800);
      EXPECT_EQ(ours.all, c.taken) << c.name;
      EXPECT_LE(ours.rows.size(), serial.rows.size()) << c.name;
      EXPECT_TRUE(std::equal(ours.rows.begin(), ours.rows.end(), serial.rows.begin())) << c.name;
    }
  }
}

// The last row alone, as reading every row gives it: the rows it depends on
// back to one filtered with None or Sub, kept (some undone early where they
// fill the room for them), or just the last; a bad filter early stops it.
TEST(OwnDecoderOnThreads, ReadsTheLastRowAloneAsEveryRowGivesIt) {
  const Format rgb = {2, 8, 3};
  const std::uint32_t width = 120;
  const std::uint32_t height = 90;
  std::vector<int> upward(height, 4);  // Paeth all the way: every row counts
  upward[0] = 2;
  std::vector<int> subLast = upward;
  subLast[height - 1] = 1;
  std::vector<int> noneEarly = upward;
  noneEarly[30] = 0;
  const std::vector<int>* patterns[] = {nullptr, &upward, &subLast, &noneEarly};
  const PngDataLayout layout = layoutOf(rgb, width, height);
  for (std::size_t i = 0; i < 4; ++i) {
    Bytes raw;
    const Bytes data = filteredImage(rgb, width, height, true, 44, 0, &raw, patterns[i]);
    const std::string png =
        pngAround(rgb, width, height, zlibCompress(data, 6, Z_DEFAULT_STRATEGY), 0, 0);
    const Decoded serial = decodeInMemory(png, layout, 0, 0);
    ASSERT_TRUE(serial.all);
    for (std::size_t keptRows : {std::size_t{7}, std::size_t{1000}}) {
      std::size_t position = 8 + 25 + 8;
      PngDataSource source;
      source.data = reinterpret_cast<const unsigned char*>(png.data());
      source.size = png.size();
      source.position = &position;
      PngDecodeThreads on;
      on.threads = 3;
      on.fromBytes = 0;
      on.pieceBytes = 800;
      on.lastRowBytes = keptRows * (width * 3 + 1);
      PngRowDecoder decoder;
      decoder.decodeOn(on);
      ASSERT_TRUE(decoder.start(source, layout, testsupport::be32At(png, 33)));
      Bytes row(decoder.rowBytes());
      ASSERT_TRUE(decoder.readLastRow(row.data())) << i;
      EXPECT_TRUE(row == serial.rows.back()) << "pattern " << i << ", " << keptRows << " rows kept";
      EXPECT_EQ(decoder.rowsRead(), height);
      EXPECT_FALSE(decoder.readLastRow(row.data()));
    }
  }
  Bytes raw;
  Bytes data = filteredImage(rgb, width, height, true, 45, 0, &raw);
  data[std::size_t{10} * (width * 3 + 1)] = 5;
  const std::string bad =
      pngAround(rgb, width, height, zlibCompress(data, 6, Z_DEFAULT_STRATEGY), 0, 0);
  std::size_t position = 8 + 25 + 8;
  PngDataSource source;
  source.data = reinterpret_cast<const unsigned char*>(bad.data());
  source.size = bad.size();
  source.position = &position;
  PngDecodeThreads on;
  on.threads = 2;
  on.fromBytes = 0;
  on.pieceBytes = 800;
  PngRowDecoder decoder;
  decoder.decodeOn(on);
  ASSERT_TRUE(decoder.start(source, layout, testsupport::be32At(bad, 33)));
  Bytes row(decoder.rowBytes());
  EXPECT_FALSE(decoder.readLastRow(row.data()));
  EXPECT_EQ(decoder.rowsRead(), 10u);
}

// Asked to stop, the decoder on threads gives no further row.
TEST(OwnDecoderOnThreads, StopsWhenAsked) {
  const Format grey = {0, 8, 1};
  Bytes raw;
  const Bytes data = filteredImage(grey, 300, 200, true, 41, 0, &raw);
  const std::string png =
      pngAround(grey, 300, 200, zlibCompress(data, 6, Z_DEFAULT_STRATEGY), 0, 0);
  std::size_t position = 8 + 25 + 8;
  std::atomic<bool> stop{false};
  PngDataSource source;
  source.data = reinterpret_cast<const unsigned char*>(png.data());
  source.size = png.size();
  source.position = &position;
  source.alsoStop = &stop;
  PngDecodeThreads on;
  on.threads = 2;
  on.fromBytes = 0;
  on.pieceBytes = 1000;
  PngRowDecoder decoder;
  decoder.decodeOn(on);
  ASSERT_TRUE(decoder.start(source, layoutOf(grey, 300, 200), testsupport::be32At(png, 33)));
  Bytes row(decoder.rowBytes());
  for (int y = 0; y < 10; ++y) ASSERT_TRUE(decoder.readRow(row.data()));
  stop = true;
  EXPECT_FALSE(decoder.readRow(row.data()));
  // Nor the last row alone.
  std::size_t again = 8 + 25 + 8;
  source.position = &again;
  PngRowDecoder last;
  last.decodeOn(on);
  ASSERT_TRUE(last.start(source, layoutOf(grey, 300, 200), testsupport::be32At(png, 33)));
  EXPECT_FALSE(last.readLastRow(row.data()));
  EXPECT_EQ(last.rowsRead(), 0u);
}

// Where no thread is to be had, the decoder inflates on the caller's alone:
// the same rows.
TEST(OwnDecoderOnThreads, DecodesOnOneWhereNoThreadIsToBeHad) {
  const Format rgb = {2, 8, 3};
  Bytes raw;
  const Bytes data = filteredImage(rgb, 200, 100, true, 43, 0, &raw);
  const std::string png = pngAround(rgb, 200, 100, zlibCompress(data, 6, Z_DEFAULT_STRATEGY), 0, 0);
  int asked = 0;
  PngDecodeThreads on;
  on.threads = 4;
  on.start = [&asked](std::thread&, std::function<void()>) {
    ++asked;
    return false;
  };
  on.fromBytes = 0;
  on.pieceBytes = 1000;
  std::size_t position = 8 + 25 + 8;
  PngDataSource source;
  source.data = reinterpret_cast<const unsigned char*>(png.data());
  source.size = png.size();
  source.position = &position;
  PngRowDecoder decoder;
  decoder.decodeOn(on);
  ASSERT_TRUE(decoder.start(source, layoutOf(rgb, 200, 100), testsupport::be32At(png, 33)));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(decoder.parallelStats(), nullptr);
  Bytes row(decoder.rowBytes());
  const Decoded serial = decodeInMemory(png, layoutOf(rgb, 200, 100), 0, 0);
  for (std::uint32_t y = 0; y < 100; ++y) {
    ASSERT_TRUE(decoder.readRow(row.data()));
    EXPECT_TRUE(row == serial.rows[y]) << y;
  }
}

// A large image through PngImage, on threads as the tool reads it: the same
// rows, lines and outcome as libpng's, whole and row by row, and damaged
// late.
TEST(OwnDecoderOnThreads, ReadsALargeImageAsLibpngDoes) {
  ScratchDir dir;
  const Format rgb = {2, 8, 3};
  const std::uint32_t width = 1024;
  const std::uint32_t height = 2800;  // 8.6 MB of image data
  // Each filter in turn over short runs: data that compresses well.
  const Bytes runs = periodic(std::size_t{width} * 3 * height, 42);
  Bytes data;
  for (std::uint32_t y = 0; y < height; ++y) {
    data.push_back(static_cast<unsigned char>(y % 5));
    const auto from = static_cast<std::ptrdiff_t>(std::size_t{y} * width * 3);
    data.insert(data.end(), runs.begin() + from, runs.begin() + from + width * 3);
  }
  const Bytes stream = zlibCompress(data, 6, Z_DEFAULT_STRATEGY);
  ASSERT_LT(stream.size() * 3 / 2, data.size()) << "compressed enough to be read on threads";
  Bytes flipped = stream;
  flipped[flipped.size() * 4 / 5] ^= 0x08;
  const std::string good = pngAround(rgb, width, height, stream, 1 << 16, 0);
  std::string badCrc = good;
  badCrc[badCrc.size() - 12 - 12 - 4 - 20000] ^= 1;
  const std::string files[] = {good, pngAround(rgb, width, height, flipped, 1 << 16, 0), badCrc};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string path = dir / "large.png";
    testsupport::writeFile(path, files[i]);
    EXPECT_EQ(readsTheSameBothWays(path, "file " + std::to_string(i), 4), i == 0) << i;
    // The last row alone: libpng's last row, lines and outcome.
    const Outcome libpng = readByRows(path, false);
    const Outcome last = readLastRowOnly(path, 4);
    const bool whole = libpng.rows.size() == height;
    EXPECT_EQ(last.trace, whole ? "00 end 0" : "01") << i;
    EXPECT_EQ(last.lines, libpng.lines) << i;
    EXPECT_EQ(last.own, whole) << i;
    if (whole && last.rows.size() == 1) {
      EXPECT_TRUE(last.rows[0] == libpng.rows.back()) << i;
    }
  }
}

TEST(OwnDecoder, ReadsPngSuiteAsLibpngDoes) {
  std::string whyNot;
  std::string suite = testsupport::pngSuiteDirectory(&whyNot);
  if (suite.empty()) GTEST_SKIP() << whyNot;
  int taken = 0;
  for (const std::string& name : testsupport::listDirectory(suite)) {
    if (name.size() < 4 || name.substr(name.size() - 4) != ".png") continue;
    taken += readsTheSameBothWays(suite + "/" + name, name);
  }
  // The suite's plain 8- and 16-bit files, of which there are dozens.
  EXPECT_GE(taken, 30);
}

}  // namespace
