// What zlib's lazy matcher is made of, shared by the serial compressor and
// the parallel one: its limits per level and the comparison of strings.
#pragma once

#include <cstdint>
#include <cstring>

#include "blocks.h"

namespace normweave::deflate_detail {

constexpr unsigned kMinLookahead = kMaxMatch + kMinMatch + 1;
constexpr unsigned kTooFar = 4096;  // a match of 3 farther than this is dropped

struct Limits {
  unsigned good, lazy, nice, chain;
};
// zlib's table for its lazy levels, 4 to 9.
constexpr Limits kLevelLimits[10] = {{0, 0, 0, 0},        {0, 0, 0, 0},      {0, 0, 0, 0},
                                     {0, 0, 0, 0},        {4, 4, 16, 16},    {8, 16, 32, 32},
                                     {8, 16, 128, 128},   {8, 32, 128, 256}, {32, 128, 258, 1024},
                                     {32, 258, 258, 4096}};

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint16_t load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// How many leading bytes two strings share, up to kMaxMatch, eight bytes at
// a time: both must have kMaxMatch + 8 bytes readable.
inline unsigned commonLength(const std::uint8_t* a, const std::uint8_t* b) {
  unsigned len = 0;
  while (len < kMaxMatch) {
    std::uint64_t diff = load64(a + len) ^ load64(b + len);
    if (diff != 0) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      len += static_cast<unsigned>(__builtin_clzll(diff)) / 8;
#else
      len += static_cast<unsigned>(__builtin_ctzll(diff)) / 8;
#endif
      return len < kMaxMatch ? len : kMaxMatch;
    }
    len += 8;
  }
  return kMaxMatch;
}

// The same, one byte at a time, up to limit (<= kMaxMatch) bytes.
inline unsigned commonLengthUpTo(const std::uint8_t* a, const std::uint8_t* b, unsigned limit) {
  unsigned len = 0;
  while (len < limit && a[len] == b[len]) ++len;
  return len;
}

}  // namespace normweave::deflate_detail
