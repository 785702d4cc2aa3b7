// Undoing a row filter with AVX2: Up 32 bytes at a time, the pixel-at-a-time
// filters in SSE2's registers with AVX's encoding.
#include "cpu/isa.h"
#if NORMWEAVE_X86

#include <immintrin.h>

#include "image/png_unfilter_kernel.h"

namespace pngunfilter {

void unfilterAvx2(int filter, unsigned char* out, const unsigned char* in,
                  const unsigned char* above, std::size_t rowBytes, std::size_t bpp) {
  if (kernel::byPixel(filter, out, in, above, rowBytes, bpp)) return;
  if (filter != 2) {
    unfilterPlain(filter, out, in, above, rowBytes, bpp);
    return;
  }
  std::size_t i = 0;
  for (; i + 32 <= rowBytes; i += 32) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(above + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_add_epi8(x, b));
  }
  for (; i < rowBytes; ++i) out[i] = static_cast<unsigned char>(in[i] + above[i]);
}

}  // namespace pngunfilter

#endif
