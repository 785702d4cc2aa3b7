#include "image/png_crc.h"

#include "image/png_crc_forms.h"

namespace pngcrc {

namespace {

constexpr std::uint32_t kPolynomial = 0xedb88320;

// t[0][b] is the CRC register after the byte b from a register of 0, and
// t[k][b] the same after k zero bytes more: eight bytes at a time are the
// sum of the eight bytes' entries, each of the table for the bytes after it.
struct Tables {
  std::uint32_t t[8][256];
};

constexpr Tables makeTables() {
  Tables tables{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ ((c & 1) ? kPolynomial : 0);
    tables.t[0][b] = c;
  }
  for (int k = 1; k < 8; ++k) {
    for (int b = 0; b < 256; ++b) {
      std::uint32_t before = tables.t[k - 1][b];
      tables.t[k][b] = (before >> 8) ^ tables.t[0][before & 0xff];
    }
  }
  return tables;
}

constexpr Tables kTables = makeTables();

std::uint32_t littleEndian32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

std::uint32_t crc32Plain(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  const auto& t = kTables.t;
  std::uint32_t c = ~crc;
  for (; size >= 8; size -= 8, data += 8) {
    std::uint32_t first = littleEndian32(data) ^ c;
    std::uint32_t second = littleEndian32(data + 4);
    c = t[7][first & 0xff] ^ t[6][(first >> 8) & 0xff] ^ t[5][(first >> 16) & 0xff] ^
        t[4][first >> 24] ^ t[3][second & 0xff] ^ t[2][(second >> 8) & 0xff] ^
        t[1][(second >> 16) & 0xff] ^ t[0][second >> 24];
  }
  for (; size > 0; --size, ++data) c = (c >> 8) ^ t[0][(c ^ *data) & 0xff];
  return ~c;
}

std::uint32_t crc32With(Isa isa, std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
#if NORMWEAVE_X86
  if (isa == Isa::kVpclmul) return crc32Vpclmul(crc, data, size);
  if (isa == Isa::kPclmul) return crc32Pclmul(crc, data, size);
#endif
  (void)isa;
  return crc32Plain(crc, data, size);
}

std::uint32_t crc32Update(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  static const Isa best = normweave::widestSupported(kCrcIsas);
  return crc32With(best, crc, data, size);
}

}  // namespace pngcrc
