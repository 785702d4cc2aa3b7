// The forms of SHA-256's compression of whole blocks, chosen at run time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace batch {

/// Compresses `blocks` 64-byte blocks at `data` into `state`.
using Sha256Blocks = void (*)(std::uint32_t* state, const unsigned char* data, std::size_t blocks);

/// The portable form, which every build has.
void sha256BlocksPlain(std::uint32_t* state, const unsigned char* data, std::size_t blocks);

#if NORMWEAVE_X86
/// With x86's SHA extensions (and SSE4.1); only where sha256ExtensionsRun().
void sha256BlocksShaNi(std::uint32_t* state, const unsigned char* data, std::size_t blocks);
#endif

/// Whether this build and this processor run sha256BlocksShaNi.
bool sha256ExtensionsRun();

}  // namespace batch
