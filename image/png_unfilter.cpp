#include "image/png_unfilter.h"

#include <cstdlib>
#include <cstring>

#include "image/png_unfilter_forms.h"

namespace pngunfilter {

namespace {

// libpng's predictor, written for conditional moves rather than branches,
// which smooth images would mispredict.
inline unsigned char paeth(int a, int b, int c) {
  int pa = std::abs(b - c);
  int pb = std::abs(a - c);
  int pc = std::abs(a + b - 2 * c);
  int nearer = pb <= pc ? b : c;
  int nearest = pb <= pc ? pb : pc;
  return static_cast<unsigned char>(pa <= nearest ? a : nearer);
}

// Sub, Average and Paeth for pixels of kBpp bytes, the left and upper left
// neighbours kept in registers rather than read back from the row just
// written (a store and a load in the chain from one byte to the next).
template <std::size_t kBpp>
void byPixel(int filter, unsigned char* out, const unsigned char* in, const unsigned char* above,
             std::size_t rowBytes) {
  int a[kBpp] = {};
  int c[kBpp] = {};
  for (std::size_t i = 0; i + kBpp <= rowBytes; i += kBpp) {
    for (std::size_t k = 0; k < kBpp; ++k) {
      int b = above[i + k];
      int pred = filter == 1 ? a[k] : filter == 3 ? (a[k] + b) >> 1 : paeth(a[k], b, c[k]);
      a[k] = (in[i + k] + pred) & 0xff;
      c[k] = b;
      out[i + k] = static_cast<unsigned char>(a[k]);
    }
  }
}

template <std::size_t kBpp>
void byPixelOf(int filter, unsigned char* out, const unsigned char* in, const unsigned char* above,
               std::size_t rowBytes) {
  switch (filter) {
    case 1:
      byPixel<kBpp>(1, out, in, above, rowBytes);
      return;
    case 3:
      byPixel<kBpp>(3, out, in, above, rowBytes);
      return;
    default:
      byPixel<kBpp>(4, out, in, above, rowBytes);
      return;
  }
}

}  // namespace

void unfilterPlain(int filter, unsigned char* out, const unsigned char* in,
                   const unsigned char* above, std::size_t rowBytes, std::size_t bpp) {
  std::size_t first = bpp < rowBytes ? bpp : rowBytes;
  if ((filter == 1 || filter == 3 || filter == 4) && (bpp == 1 || bpp == 2) &&
      rowBytes % bpp == 0) {
    if (bpp == 1) {
      byPixelOf<1>(filter, out, in, above, rowBytes);
    } else {
      byPixelOf<2>(filter, out, in, above, rowBytes);
    }
    return;
  }
  switch (filter) {
    case 1:
      std::memcpy(out, in, first);
      for (std::size_t i = first; i < rowBytes; ++i)
        out[i] = static_cast<unsigned char>(in[i] + out[i - bpp]);
      return;
    case 2:
      for (std::size_t i = 0; i < rowBytes; ++i)
        out[i] = static_cast<unsigned char>(in[i] + above[i]);
      return;
    case 3:
      for (std::size_t i = 0; i < first; ++i)
        out[i] = static_cast<unsigned char>(in[i] + (above[i] >> 1));
      for (std::size_t i = first; i < rowBytes; ++i) {
        out[i] = static_cast<unsigned char>(in[i] + ((out[i - bpp] + above[i]) >> 1));
      }
      return;
    case 4:
      for (std::size_t i = 0; i < first; ++i) out[i] = static_cast<unsigned char>(in[i] + above[i]);
      for (std::size_t i = first; i < rowBytes; ++i) {
        out[i] = static_cast<unsigned char>(in[i] + paeth(out[i - bpp], above[i], above[i - bpp]));
      }
      return;
    default:
      std::memcpy(out, in, rowBytes);
      return;
  }
}

Isa bestUnfilterIsa() {
  static const Isa best = normweave::widestSupported(kUnfilterIsas);
  return best;
}

void unfilterRowWith(Isa isa, int filter, unsigned char* out, const unsigned char* in,
                     const unsigned char* above, RowShape shape) {
  const std::size_t rowBytes = shape.bytes;
  const std::size_t bpp = shape.bpp;
  switch (isa) {
#if NORMWEAVE_X86
    case Isa::kSse2:
      unfilterSse2(filter, out, in, above, rowBytes, bpp);
      return;
    case Isa::kAvx2:
      unfilterAvx2(filter, out, in, above, rowBytes, bpp);
      return;
#endif
    default:
      unfilterPlain(filter, out, in, above, rowBytes, bpp);
      return;
  }
}

}  // namespace pngunfilter

void unfilterRow(int filter, unsigned char* out, const unsigned char* in,
                 const unsigned char* above, std::size_t rowBytes, std::size_t bpp) {
  pngunfilter::unfilterRowWith(pngunfilter::bestUnfilterIsa(), filter, out, in, above,
                               pngunfilter::RowShape{rowBytes, bpp});
}
