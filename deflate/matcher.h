// What zlib's lazy matcher is made of, shared by the serial compressor and
// the parallel one: its limits per level and the comparison of strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "deflate/blocks.h"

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

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The first three bytes of a four-byte load, in either byte order.
inline std::uint32_t firstThreeBytesMask() {
  const std::uint8_t bytes[4] = {0xff, 0xff, 0xff, 0};
  return load32(bytes);
}

// zlib's longest_match where the whole 258 bytes and eight more can be read
// after scan (the string at position strstart of window): the chain walked
// from candidate cur through links (indexed by position & wMask; both
// compressors keep a link for each position of twice the window and pass
// ~0) while candidates stay above limit, at most chain of them, stopping at
// the first at least nice long. Returns the best length, at least bestLen
// (the previous match's), and sets matchStart where a longer one was found.
//
// A candidate counts only when it shares more than bestLen bytes, so the
// four bytes ending at the best length's end and the four at the start must
// be equal (three while bestLen is 2): the test skips only candidates that
// cannot count, and the length is the shared prefix's, capped at 258.
inline unsigned longestMatchAhead(const std::uint8_t* window, const std::uint16_t* links,
                                  unsigned wMask, unsigned strstart, unsigned cur, unsigned limit,
                                  unsigned chain, unsigned bestLen, unsigned nice,
                                  unsigned& matchStart) {
  const std::uint8_t* scan = window + strstart;
  std::uint32_t mask = bestLen >= 3 ? ~std::uint32_t{0} : firstThreeBytesMask();
  unsigned endAt = bestLen >= 3 ? bestLen - 3 : 0;
  std::uint32_t scanStart = load32(scan) & mask;
  std::uint32_t scanEnd = load32(scan + endAt) & mask;
  for (;;) {
    const std::uint8_t* match = window + cur;
    unsigned next = links[cur & wMask];  // loaded early: the walk waits on it
    if ((load32(match + endAt) & mask) == scanEnd && (load32(match) & mask) == scanStart) {
      unsigned len = commonLength(scan, match);
      if (len > bestLen) {
        matchStart = cur;
        bestLen = len;
        if (len >= nice) break;
        mask = ~std::uint32_t{0};
        endAt = bestLen - 3;
        scanStart = load32(scan);
        scanEnd = load32(scan + endAt);
      }
    }
    if (next <= limit || --chain == 0) break;
    cur = next;
  }
  return bestLen;
}

// The slide of the hash chains by the window size wSize: every head and
// the links of the window's upper half less wSize, or 0 below it, the
// links moved to the lower half (they are kept for twice the window; the
// upper half's entries are written again before a walk reads them).
// Written in 16-bit arithmetic, so that the compiler makes it wide (eight
// entries a step on plain x86-64).
inline void slideChains(std::uint16_t* heads, std::size_t headCount, std::uint16_t* links,
                        unsigned wSize) {
  const auto w = static_cast<std::uint16_t>(wSize);
  auto less = [w](std::uint16_t* to, const std::uint16_t* from, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint16_t v = from[i];
      auto slid = static_cast<std::uint16_t>(v - w);
      to[i] = v >= w ? slid : 0;
    }
  };
  less(heads, heads, headCount);
  less(links, links + wSize, wSize);
}

// The first n bytes of an eight-byte load, in either byte order.
inline std::uint64_t firstBytesMask(unsigned n) {
  std::uint8_t bytes[8] = {};
  for (unsigned i = 0; i < n && i < 8; ++i) bytes[i] = 0xff;
  return load64(bytes);
}

// Whether longestMatchAhead from cand with no match before (bestLen 2) may
// find a match that is kept: false only where its walk surely ends on the
// first two candidates and neither shares with the string the bytes
// keyMask selects (the first three, or up to eight where shorter matches
// are dropped). It is the common case on data with few matches, where the
// walk's own tests go either way at random; here they are computed without
// a branch, for the caller to branch once. The loads are inside the window
// and the links anyway (the window readable at any position a link holds,
// plus eight bytes). firstValid is the caller's test of cand (not none,
// not too far); later candidates must be above limit, as in the walk. The
// walk's count of candidates needs no test: a walk cut shorter only visits
// fewer of the candidates tested here.
inline bool mayMatchAhead(const std::uint8_t* window, const std::uint16_t* links, unsigned wMask,
                          unsigned strstart, unsigned cand, bool firstValid, unsigned limit,
                          std::uint64_t keyMask) {
  unsigned second = links[cand & wMask];
  unsigned third = links[second & wMask];
  std::uint64_t key = load64(window + strstart) & keyMask;
  bool firstHit = firstValid & ((load64(window + cand) & keyMask) == key);
  bool secondValid = firstValid & (second > limit);
  bool secondHit = secondValid & ((load64(window + second) & keyMask) == key);
  bool thirdValid = secondValid & (third > limit);
  return firstHit | secondHit | thirdValid;
}

// The same, one byte at a time, up to limit (<= kMaxMatch) bytes.
inline unsigned commonLengthUpTo(const std::uint8_t* a, const std::uint8_t* b, unsigned limit) {
  unsigned len = 0;
  while (len < limit && a[len] == b[len]) ++len;
  return len;
}

}  // namespace normweave::deflate_detail
