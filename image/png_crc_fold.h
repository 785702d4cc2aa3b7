// The constants of the CRC folded with carry-less multiplies, shared by the
// x86 forms (png_crc_pclmul.cpp, png_crc_vpclmul.cpp). Not installed.
//
// The CRC register is M(x)·x^32 mod P(x) for the message M, its first bit
// the highest power, and P = x^32 + 0x04c11db7's terms (0xedb88320 with the
// bits reversed). Loaded little-endian, a 16-byte block's bit k is the
// coefficient of x^(127-k) in the block, so its low 64-bit lane (the first
// 8 bytes) is its high half H and its high lane its low half L. A
// carry-less multiply of a lane (bit i: x^(63-i)) by a constant written in
// 32 bits (bit j: x^(31-j)) puts x^(94-i-j) at bit i+j, which read as a
// block is the product times x^33.
//
// Folding a block D bits on, onto the block D bits later, keeps the message
// the same mod P: H·x^(64+D) + L·x^D ≡ H·(x^(D+31) mod P)·x^33 +
// L·(x^(D-33) mod P)·x^33, both of degree under 128. The lane constants of
// a distance are those two powers.
//
// The last block B = H·x^64 + L gives the register B·x^32 mod P, in three
// steps: H·x^96 + L·x^32 ≡ H·(x^95 mod P)·x + L·x^32 (the constant written
// in a lane's top 32 bits, so that the multiply's shift is x), of degree
// under 96; its top 32 coefficients E fold as E·(x^63 mod P)·x onto the
// rest, leaving V of degree under 64; and V mod P by Barrett's method, with
// μ = floor(x^64 / P): the quotient q = floor(floor(V / x^32)·μ / x^32),
// exact over GF(2), and V mod P the low 32 coefficients of V + q·P.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace pngcrc::fold {

/// x^n mod P, its bits reversed (bit j the coefficient of x^(31-j)): from
/// x^0 multiplied by x n times, a shift toward bit 0 in this order, with
/// P's low terms added as an x^32 comes out.
constexpr std::uint64_t xPowerModP(int n) {
  std::uint32_t v = 0x80000000u;
  for (int i = 0; i < n; ++i) v = (v >> 1) ^ ((v & 1) ? 0xedb88320u : 0u);
  return v;
}

/// floor(x^64 / P) by long division, its 33 bits reversed (bit j the
/// coefficient of x^(32-j)).
constexpr std::uint64_t barrettMu() {
  constexpr std::uint64_t p = 0x104c11db7;
  // x^32·P taken from x^64 first: the quotient's x^32 and P's low terms.
  std::uint64_t quotient = std::uint64_t{1} << 32;
  std::uint64_t rest = (p ^ (std::uint64_t{1} << 32)) << 32;
  for (int d = 63; d >= 32; --d) {
    if ((rest >> d) & 1) {
      quotient |= std::uint64_t{1} << (d - 32);
      rest ^= p << (d - 32);
    }
  }
  std::uint64_t reversed = 0;
  for (int j = 0; j <= 32; ++j) {
    if ((quotient >> j) & 1) reversed |= std::uint64_t{1} << (32 - j);
  }
  return reversed;
}

/// The two lanes' constants for folding `distance` bits on.
struct Lanes {
  std::uint64_t low;
  std::uint64_t high;
};

constexpr Lanes lanesFor(int distance) {
  return Lanes{xPowerModP(distance + 31), xPowerModP(distance - 33)};
}

inline constexpr Lanes kBy128 = lanesFor(128);
inline constexpr Lanes kBy384 = lanesFor(384);
inline constexpr Lanes kBy256 = lanesFor(256);
inline constexpr Lanes kBy512 = lanesFor(512);
inline constexpr Lanes kBy2048 = lanesFor(2048);

/// The last block's steps: x^95 and x^63 mod P in the lanes' top bits.
inline constexpr Lanes kEnd = {xPowerModP(95) << 32, xPowerModP(63) << 32};
/// Barrett's μ, and P with its x^32 (both reversed in 33 bits).
inline constexpr Lanes kBarrett = {barrettMu(), (std::uint64_t{0xedb88320} << 1) | 1};

/// The CRC of the message ending with `block` (the register so far added
/// to its first 4 bytes) carried on over the `size` bytes at `data`, in
/// png_crc_pclmul.cpp (built for PCLMULQDQ), for both forms.
std::uint32_t finish(__m128i block, const std::uint8_t* data, std::size_t size);

}  // namespace pngcrc::fold
