// The CRC-32 of PNG chunks (the polynomial 0xEDB88320 reflected, as zlib's
// crc32), in the widest form the processor runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pngcrc {

/// The CRC of the bytes before `data` (`crc`, 0 for none) carried on over
/// `size` more: zlib's crc32(crc, data, size).
std::uint32_t crc32Update(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

}  // namespace pngcrc
