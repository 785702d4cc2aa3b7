// Undoing a row filter with SSE2: Up 16 bytes at a time.
#include "cpu/isa.h"
#if NORMWEAVE_X86

#include "image/png_unfilter_kernel.h"

namespace pngunfilter {

void unfilterSse2(int filter, unsigned char* out, const unsigned char* in,
                  const unsigned char* above, std::size_t rowBytes, std::size_t bpp) {
  if (kernel::byPixel(filter, out, in, above, rowBytes, bpp)) return;
  if (filter != 2) {
    unfilterPlain(filter, out, in, above, rowBytes, bpp);
    return;
  }
  std::size_t i = 0;
  for (; i + 16 <= rowBytes; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(x, b));
  }
  for (; i < rowBytes; ++i) out[i] = static_cast<unsigned char>(in[i] + above[i]);
}

}  // namespace pngunfilter

#endif
