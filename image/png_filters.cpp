/*
 * Picks a PNG row filter by comparing five cost sums, and applies a given filter to a row.
 * chooseRowFilter takes the instruction set from bestFilterIsa and hands it to
 * chooseRowFilterWith, where rowFilterSumsWith computes the sums and filterOfSums turns them into
 * a filter number, the same number filterRow takes. The sums keep no filtered bytes, so filterRow
 * computes the winning row afresh. Nothing but the cached instruction set outlives a call.
 */
#include "image/png_filters.h"

#include <cstring>

#include "image/png_filters_forms.h"

namespace pngfilters {

Isa bestFilterIsa() {
  // Initialised on the first call, and once only even if several threads arrive together; later
  // calls just read it.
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
    // kPlain lands here, as does any value without a case in this build; the one call covers the
    // whole row.
    default:
      addPlainSums(sums, row, above, 0, rowBytes, bpp);
      return sums;
  }
}

int filterOfSums(const FilterSums& sums) {
  int best = 0;
  for (int f = 1; f < 5; ++f) {
    // Strictly less keeps the earliest of equal sums: with 40, 30, 30, 50, 60 best moves to 1 and
    // stays, so Sub wins over Up.
    if (sums.of[f] < sums.of[best]) best = f;
  }
  return best;
}

int chooseRowFilterWith(Isa isa, const unsigned char* row, const unsigned char* above,
                        std::size_t rowBytes, std::size_t bpp) {
  return filterOfSums(rowFilterSumsWith(isa, row, above, rowBytes, bpp));
}

}  // namespace pngfilters

namespace {

// Each filter a loop of its own, with no branch inside, so that the compiler
// may vectorise it. The first `bpp` bytes have no left neighbour (a = c = 0).

void filterSub(unsigned char* out, const unsigned char* row, std::size_t rowBytes,
               std::size_t bpp) {
  std::size_t i = 0;
  for (; i < bpp && i < rowBytes; ++i) out[i] = row[i];
  // The cast keeps the difference modulo 256: 3 - 5 becomes 254, and adding 5 back with wrapping
  // gives 3.
  for (; i < rowBytes; ++i) out[i] = static_cast<unsigned char>(row[i] - row[i - bpp]);
}

void filterUp(unsigned char* out, const unsigned char* row, const unsigned char* above,
              std::size_t rowBytes) {
  for (std::size_t i = 0; i < rowBytes; ++i) out[i] = static_cast<unsigned char>(row[i] - above[i]);
}

void filterAverage(unsigned char* out, const unsigned char* row, const unsigned char* above,
                   std::size_t rowBytes, std::size_t bpp) {
  std::size_t i = 0;
  for (; i < bpp && i < rowBytes; ++i) out[i] = static_cast<unsigned char>(row[i] - above[i] / 2);
  for (; i < rowBytes; ++i) {
    // The sum is an int, so it does not wrap before halving: 200 and 101 give 150, not 22.
    out[i] = static_cast<unsigned char>(row[i] - (row[i - bpp] + above[i]) / 2);
  }
}

void filterPaeth(unsigned char* out, const unsigned char* row, const unsigned char* above,
                 std::size_t rowBytes, std::size_t bpp) {
  std::size_t i = 0;
  // Paeth predicts b where a and c are 0.
  for (; i < bpp && i < rowBytes; ++i) out[i] = static_cast<unsigned char>(row[i] - above[i]);
  for (; i < rowBytes; ++i) {
    int a = row[i - bpp];
    int b = above[i];
    int c = above[i - bpp];
    // With the estimate a + b - c, p is its distance from a, q from b and p + q from c. For a =
    // 10, b = 20, c = 12 the magnitudes are 8, 2 and 6, so b is predicted. Ties go to a, then b.
    int p = b - c;
    int q = a - c;
    int pa = p < 0 ? -p : p;
    int pb = q < 0 ? -q : q;
    int pc = p + q < 0 ? -(p + q) : p + q;
    int predicted = (pa <= pb && pa <= pc) ? a : pb <= pc ? b : c;
    out[i] = static_cast<unsigned char>(row[i] - predicted);
  }
}

}  // namespace

void filterRow(int filter, unsigned char* out, const unsigned char* row, const unsigned char* above,
               std::size_t rowBytes, std::size_t bpp) {
  switch (filter) {
    case 1:
      filterSub(out, row, rowBytes, bpp);
      return;
    case 2:
      filterUp(out, row, above, rowBytes);
      return;
    case 3:
      filterAverage(out, row, above, rowBytes, bpp);
      return;
    case 4:
      filterPaeth(out, row, above, rowBytes, bpp);
      return;
    default:
      // Filter 0 copies the row unchanged, and so does any number outside 1 to 4.
      std::memcpy(out, row, rowBytes);
      return;
  }
}

int chooseRowFilter(const unsigned char* row, const unsigned char* above, std::size_t rowBytes,
                    std::size_t bpp) {
  return pngfilters::chooseRowFilterWith(pngfilters::bestFilterIsa(), row, above, rowBytes, bpp);
}
