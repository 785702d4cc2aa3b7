// Bit scans of a 64-bit word that is not zero, in each compiler's form.
#pragma once

#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define NORMWEAVE_BITS_MSVC 1
#else
#define NORMWEAVE_BITS_MSVC 0
#endif

namespace normweave {

/// The number of zero bits below the lowest one bit of v (v not 0).
inline unsigned trailingZeroBits(std::uint64_t v) {
#if NORMWEAVE_BITS_MSVC && defined(_M_IX86)
  // 32-bit MSVC scans 32 bits at a time.
  unsigned long index;
  if (_BitScanForward(&index, static_cast<unsigned long>(v))) return static_cast<unsigned>(index);
  _BitScanForward(&index, static_cast<unsigned long>(v >> 32));
  return 32 + static_cast<unsigned>(index);
#elif NORMWEAVE_BITS_MSVC
  unsigned long index;
  _BitScanForward64(&index, v);
  return static_cast<unsigned>(index);
#else
  return static_cast<unsigned>(__builtin_ctzll(v));
#endif
}

/// The number of zero bits above the highest one bit of v (v not 0).
inline unsigned leadingZeroBits(std::uint64_t v) {
#if NORMWEAVE_BITS_MSVC && defined(_M_IX86)
  unsigned long index;
  if (_BitScanReverse(&index, static_cast<unsigned long>(v >> 32)))
    return 31 - static_cast<unsigned>(index);
  _BitScanReverse(&index, static_cast<unsigned long>(v));
  return 63 - static_cast<unsigned>(index);
#elif NORMWEAVE_BITS_MSVC
  unsigned long index;
  _BitScanReverse64(&index, v);
  return 63 - static_cast<unsigned>(index);
#else
  return static_cast<unsigned>(__builtin_clzll(v));
#endif
}

}  // namespace normweave
