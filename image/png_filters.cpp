#include "png_filters.h"

#include "cpu_features.h"
#include "png_filters_forms.h"

namespace pngfilters {

bool filterIsaSupported(FilterIsa isa) {
  switch (isa) {
    case FilterIsa::kPlain:
      return true;
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
    case FilterIsa::kSse2:
      // Always there on x86-64; a 32-bit processor may lack it.
      return cpufeatures::has(cpufeatures::Feature::kSse2);
    case FilterIsa::kAvx2:
      return cpufeatures::has(cpufeatures::Feature::kAvx2);
#else
    case FilterIsa::kSse2:
    case FilterIsa::kAvx2:
      return false;
#endif
  }
  return false;
}

FilterIsa bestFilterIsa() {
  static const FilterIsa best = filterIsaSupported(FilterIsa::kAvx2)   ? FilterIsa::kAvx2
                                : filterIsaSupported(FilterIsa::kSse2) ? FilterIsa::kSse2
                                                                       : FilterIsa::kPlain;
  return best;
}

const char* filterIsaName(FilterIsa isa) {
  switch (isa) {
    case FilterIsa::kPlain:
      return "plain";
    case FilterIsa::kSse2:
      return "sse2";
    case FilterIsa::kAvx2:
      return "avx2";
  }
  return "?";
}

// The sums are those of libpng's png_write_find_filter, computed whole: its
// early stop only ends a sum already too large to win.
FilterSums rowFilterSumsWith(FilterIsa isa, const unsigned char* row, const unsigned char* above,
                             std::size_t rowBytes, std::size_t bpp) {
  FilterSums sums;
  switch (isa) {
#if defined(__x86_64__) || defined(__i386__)
    case FilterIsa::kSse2:
      addSse2Sums(sums, row, above, rowBytes, bpp);
      return sums;
    case FilterIsa::kAvx2:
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

int chooseRowFilterWith(FilterIsa isa, const unsigned char* row, const unsigned char* above,
                        std::size_t rowBytes, std::size_t bpp) {
  return filterOfSums(rowFilterSumsWith(isa, row, above, rowBytes, bpp));
}

}  // namespace pngfilters

int chooseRowFilter(const unsigned char* row, const unsigned char* above, std::size_t rowBytes,
                    std::size_t bpp) {
  return pngfilters::chooseRowFilterWith(pngfilters::bestFilterIsa(), row, above, rowBytes, bpp);
}
