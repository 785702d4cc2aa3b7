#include "image/png_filters.h"

#include "image/png_filters_forms.h"

namespace pngfilters {

Isa bestFilterIsa() {
  static const Isa best = normweave::widestSupported(kFilterIsas);
  return best;
}

// The sums are those of libpng's png_write_find_filter, computed whole: its
// early stop only ends a sum already too large to win.
FilterSums rowFilterSumsWith(Isa isa, const unsigned char* row, const unsigned char* above,
                             std::size_t rowBytes, std::size_t bpp) {
  FilterSums sums;
  switch (isa) {
#if NORMWEAVE_X86
    case Isa::kSse2:
      addSse2Sums(sums, row, above, rowBytes, bpp);
      return sums;
    case Isa::kAvx2:
      addAvx2Sums(sums, row, above, rowBytes, bpp);
      return sums;
#endif
    default:
      addPlainSums(sums, row, above, 0, rowBytes, bpp);
      return sums;
  }
}

int filterOfSums(const FilterSums& sums) {
  int best = 0;
  for (int f = 1; f < 5; ++f) {
    if (sums.of[f] < sums.of[best]) best = f;
  }
  return best;
}

int chooseRowFilterWith(Isa isa, const unsigned char* row, const unsigned char* above,
                        std::size_t rowBytes, std::size_t bpp) {
  return filterOfSums(rowFilterSumsWith(isa, row, above, rowBytes, bpp));
}

}  // namespace pngfilters

int chooseRowFilter(const unsigned char* row, const unsigned char* above, std::size_t rowBytes,
                    std::size_t bpp) {
  return pngfilters::chooseRowFilterWith(pngfilters::bestFilterIsa(), row, above, rowBytes, bpp);
}
