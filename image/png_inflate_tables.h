// The decoding tables' entries and the pieces of decoding that the streaming
// inflater and the piece decoder share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image/png_inflate.h"

namespace pnginflate {

// A table entry: the bits it takes (bits 0-4), its kind (5-7), the extra bits
// that follow it (8-12) and its value (16-31): a literal, a length or
// distance base, or a subtable's offset (its index bits in the extra field).
enum Kind : std::uint32_t { kLiteral = 0, kBase = 1, kEnd = 2, kSubtable = 3, kInvalid = 4 };

constexpr std::uint32_t entry(std::uint32_t kind, std::uint32_t extra, std::uint32_t value) {
  return kind << 5 | extra << 8 | value << 16;
}
inline unsigned bitsOf(std::uint32_t e) { return e & 31; }
inline std::uint32_t kindOf(std::uint32_t e) { return (e >> 5) & 7; }
inline unsigned extraOf(std::uint32_t e) { return (e >> 8) & 31; }
inline std::uint32_t valueOf(std::uint32_t e) { return e >> 16; }

constexpr int kLiteralRootBits = 10;
constexpr int kDistanceRootBits = 8;
constexpr int kCodeLengthRootBits = 7;
// Bytes a match copy may write past its end.
constexpr std::size_t kCopySlack = 32;

// Each symbol's entry payload: literal/length, distance and code-length
// symbols.
struct Values {
  std::uint32_t literals[288];
  std::uint32_t distances[32];
  std::uint32_t codeLengths[19];
  Values();
};
const Values& values();

// The fixed codes' tables.
struct FixedTables {
  HuffmanTable literals;
  HuffmanTable distances;
  FixedTables();
};
const FixedTables& fixedTables();

// A dynamic block's code lengths: the literal/length codes', then the
// distance codes'.
struct DynamicLengths {
  unsigned char all[320] = {0};
  int literalCount = 0;
  int distanceCount = 0;
};

// Reads the code lengths of a dynamic block header, just after its first
// three bits, with `bits` (refill(), take(), decode<>() and `count`, below
// zero once the input ran out); `codes` is room for the code-length code's
// table. False for a header zlib refuses.
template <class Bits>
bool readDynamicLengths(Bits& bits, HuffmanTable* codes, DynamicLengths* out) {
  static const unsigned char kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                           11, 4,  12, 3, 13, 2, 14, 1, 15};
  bits.refill();
  out->literalCount = static_cast<int>(bits.take(5)) + 257;
  out->distanceCount = static_cast<int>(bits.take(5)) + 1;
  const int codeLengthCount = static_cast<int>(bits.take(4)) + 4;
  if (out->literalCount > 286 || out->distanceCount > 30) return false;
  unsigned char lengths[19] = {0};
  for (int i = 0; i < codeLengthCount; ++i) {
    bits.refill();
    lengths[kOrder[i]] = static_cast<unsigned char>(bits.take(3));
  }
  if (bits.count < 0 ||
      !buildTable(lengths, 19, values().codeLengths, kCodeLengthRootBits, false, codes)) {
    return false;
  }
  const int total = out->literalCount + out->distanceCount;
  unsigned char* all = out->all;
  for (int i = 0; i < total;) {
    bits.refill();
    std::uint32_t e = bits.template decode<kCodeLengthRootBits>(*codes);
    if (kindOf(e) == kInvalid || bits.count < 0) return false;
    std::uint32_t symbol = valueOf(e);
    if (symbol < 16) {
      all[i++] = static_cast<unsigned char>(symbol);
      continue;
    }
    unsigned char value = 0;
    int repeat = 0;
    if (symbol == 16) {
      if (i == 0) return false;
      value = all[i - 1];
      repeat = 3 + static_cast<int>(bits.take(2));
    } else if (symbol == 17) {
      repeat = 3 + static_cast<int>(bits.take(3));
    } else {
      repeat = 11 + static_cast<int>(bits.take(7));
    }
    if (i + repeat > total) return false;
    std::memset(all + i, value, static_cast<std::size_t>(repeat));
    i += repeat;
  }
  return all[256] != 0;
}

// The literal/length and distance tables of the lengths read; false where
// zlib refuses a code.
bool buildDynamicTables(const DynamicLengths& lengths, HuffmanTable* literals,
                        HuffmanTable* distances);

// The bits held of a stream read least significant first, and the codes
// read from them; each inflate's reader refills them its own way.
struct BitBuffer {
  std::uint64_t buffer = 0;
  int count = 0;

  std::uint32_t peek(unsigned n) const {
    return static_cast<std::uint32_t>(buffer & ((std::uint64_t{1} << n) - 1));
  }
  void drop(unsigned n) {
    buffer >>= n;
    count -= static_cast<int>(n);
  }
  std::uint32_t take(unsigned n) {
    std::uint32_t v = peek(n);
    drop(n);
    return v;
  }
  // The entry for the next code, its bits taken; kRootBits is the table's.
  template <unsigned kRootBits>
  std::uint32_t decode(const HuffmanTable& table) {
    std::uint32_t e = table.entries[peek(kRootBits)];
    if (kindOf(e) == kSubtable) {
      drop(bitsOf(e));
      e = table.entries[valueOf(e) + peek(extraOf(e))];
    }
    drop(bitsOf(e));
    return e;
  }
};

// Eight bytes, the first lowest.
inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// Writes `length` bytes from `distance` back, whole blocks at a time where the
// source does not overlap the block being written.
inline void copyMatch(unsigned char* dst, std::size_t distance, std::size_t length) {
  const unsigned char* src = dst - distance;
  unsigned char* end = dst + length;
  if (distance >= 16) {
    do {
      std::memcpy(dst, src, 16);
      dst += 16;
      src += 16;
    } while (dst < end);
  } else if (distance >= 8) {
    do {
      std::memcpy(dst, src, 8);
      dst += 8;
      src += 8;
    } while (dst < end);
  } else if (distance == 1) {
    std::memset(dst, *src, length);
  } else {
    // The first repeats of the pattern a byte at a time, up to a whole
    // number of them that is 8 bytes or more; blocks of 8 from that far
    // back then repeat it too.
    std::size_t period = distance * ((8 + distance - 1) / distance);
    std::size_t i = 0;
    for (; i < period && i < length; ++i) dst[i] = src[i];
    for (; i < length; i += 8) std::memcpy(dst + i, dst + i - period, 8);
  }
}

}  // namespace pnginflate
