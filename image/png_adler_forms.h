// The forms of the adler32 the inflater checks, one an instruction set, for
// its own dispatch and for the tests that compare them. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/isa.h"

namespace pnginflate {

using normweave::Isa;

/// kPlain, the reference and fallback, and on x86 builds kSse2 (16 bytes at
/// a time: their sum and their sum weighted by the place).
inline constexpr Isa kAdlerIsas[] = {Isa::kPlain, Isa::kSse2};

/// adler32Update() in `isa`'s form, which must be supported.
void adler32With(Isa isa, std::uint32_t* a, std::uint32_t* b, const unsigned char* data,
                 std::size_t length);

void adler32Plain(std::uint32_t* a, std::uint32_t* b, const unsigned char* data,
                  std::size_t length);
#if NORMWEAVE_X86
void adler32Sse2(std::uint32_t* a, std::uint32_t* b, const unsigned char* data, std::size_t length);
#endif

}  // namespace pnginflate
