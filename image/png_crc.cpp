#include "image/png_crc.h"

#include <zlib.h>

#include "image/png_crc_forms.h"

namespace pngcrc {

// zlib's own: its braided tables run several words' CRCs side by side,
// more than twice as fast as a table form taking 8 bytes at a time in one
// chain (6.5 against 2.5 GB/s where measured).
std::uint32_t crc32Plain(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  return static_cast<std::uint32_t>(crc32_z(crc, data, size));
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
