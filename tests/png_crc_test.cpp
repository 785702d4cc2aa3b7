// The forms of the chunk CRC against zlib's crc32: every length to past the
// widest form's block and around each block size, every start alignment of
// a large buffer, and a CRC carried on over pieces split anywhere.
#include "image/png_crc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <iostream>
#include <random>
#include <vector>

#include "image/png_crc_forms.h"

namespace {

using normweave::Isa;
using Bytes = std::vector<std::uint8_t>;

// The forms of our own (the plain form is zlib's) this build and processor
// run; one left out is noted, since it goes untested.
std::vector<Isa> supportedForms() {
  std::vector<Isa> isas;
  for (Isa isa : pngcrc::kCrcIsas) {
    if (isa == Isa::kPlain) continue;
    if (normweave::isaSupported(isa)) {
      isas.push_back(isa);
    } else {
      std::cout << "[ NOTE     ] the " << normweave::isaName(isa)
                << " CRC is not supported here and is not tested\n";
    }
  }
  return isas;
}

Bytes noise(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

std::uint32_t zlibs(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  return static_cast<std::uint32_t>(crc32_z(crc, data, size));
}

TEST(ChunkCrc, EveryFormGivesZlibsForEveryLengthAndStart) {
  const Bytes bytes = noise(4200, 1);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  // Either side of each multiple of the blocks (16, 64 and 256 bytes) to
  // past a few of the widest form's loops.
  for (std::size_t block : {16, 64, 256, 512, 1024, 2048, 4096}) {
    for (std::size_t n = block - 17; n <= block + 17; ++n) lengths.push_back(n);
  }
  for (Isa isa : supportedForms()) {
    for (std::size_t n : lengths) {
      // Each in an allocation it ends, so that a read past it is seen under
      // AddressSanitizer.
      const Bytes some(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      const Bytes ones(n, 0xff);
      for (std::uint32_t start : {0u, 0xffffffffu, 0x12345678u}) {
        ASSERT_EQ(pngcrc::crc32With(isa, start, some.data(), n), zlibs(start, some.data(), n))
            << normweave::isaName(isa) << " length " << n << " from " << start;
        ASSERT_EQ(pngcrc::crc32With(isa, start, ones.data(), n), zlibs(start, ones.data(), n))
            << normweave::isaName(isa) << " length " << n << " of 0xff from " << start;
      }
    }
  }
}

TEST(ChunkCrc, EveryFormGivesZlibsAtEveryAlignment) {
  const std::size_t size = std::size_t{1} << 20;
  const Bytes bytes = noise(size + 64, 2);
  for (Isa isa : supportedForms()) {
    for (std::size_t offset = 0; offset < 64; ++offset) {
      // To the allocation's end, with a tail of every length below 64 too.
      std::size_t n = bytes.size() - offset;
      EXPECT_EQ(pngcrc::crc32With(isa, 0, bytes.data() + offset, n),
                zlibs(0, bytes.data() + offset, n))
          << normweave::isaName(isa) << " at offset " << offset;
    }
  }
}

TEST(ChunkCrc, CarriedOnOverSplitsGivesTheWholeCrc) {
  const Bytes bytes = noise(20000, 3);
  std::mt19937 rng(4);
  for (Isa isa : supportedForms()) {
    for (int trial = 0; trial < 200; ++trial) {
      std::size_t size = rng() % (bytes.size() + 1);
      std::size_t split = rng() % (size + 1);
      std::uint32_t first = pngcrc::crc32With(isa, 0, bytes.data(), split);
      std::uint32_t whole = pngcrc::crc32With(isa, first, bytes.data() + split, size - split);
      EXPECT_EQ(whole, zlibs(0, bytes.data(), size))
          << normweave::isaName(isa) << " " << size << " split at " << split;
    }
  }
  // The chosen form, as the codec calls it: a chunk's type, then its data.
  std::uint32_t typed = pngcrc::crc32Update(0, bytes.data(), 4);
  EXPECT_EQ(pngcrc::crc32Update(typed, bytes.data() + 4, 8192), zlibs(0, bytes.data(), 8196));
}

}  // namespace
