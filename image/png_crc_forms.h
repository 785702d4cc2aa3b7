// The forms of the chunk CRC, one an instruction set, for its own dispatch
// and for the tests and the benchmark that compare them. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/isa.h"

namespace pngcrc {

using normweave::Isa;

/// kPlain, the fallback (zlib's crc32), and on x86 builds kPclmul (64 bytes at a time folded by
/// carry-less multiplies) and kVpclmul (the same 256 bytes at a time on 512-bit registers).
inline constexpr Isa kCrcIsas[] = {Isa::kPlain, Isa::kPclmul, Isa::kVpclmul};

/// crc32Update() in `isa`'s form, which must be supported.
std::uint32_t crc32With(Isa isa, std::uint32_t crc, const std::uint8_t* data, std::size_t size);

std::uint32_t crc32Plain(std::uint32_t crc, const std::uint8_t* data, std::size_t size);
#if NORMWEAVE_X86
std::uint32_t crc32Pclmul(std::uint32_t crc, const std::uint8_t* data, std::size_t size);
std::uint32_t crc32Vpclmul(std::uint32_t crc, const std::uint8_t* data, std::size_t size);
#endif

}  // namespace pngcrc
