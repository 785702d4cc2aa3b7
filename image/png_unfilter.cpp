#include "image/png_unfilter.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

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

void wavefrontWith(Isa isa, const Wavefront& rows) {
  switch (isa) {
#if NORMWEAVE_X86
    case Isa::kSse2:
      wavefrontSse2(rows);
      return;
    case Isa::kAvx2:
      wavefrontAvx2(rows);
      return;
#endif
    default:
      static_cast<void>(rows);  // no form here has a pass
      return;
  }
}

}  // namespace pngunfilter

void unfilterRow(int filter, unsigned char* out, const unsigned char* in,
                 const unsigned char* above, std::size_t rowBytes, std::size_t bpp) {
  pngunfilter::unfilterRowWith(pngunfilter::bestUnfilterIsa(), filter, out, in, above,
                               pngunfilter::RowShape{rowBytes, bpp});
}

namespace {

// A group's rows, filtered and decoded, stay within this many bytes (the
// decoder keeps as many inflated ahead).
constexpr std::size_t kGroupBytes = std::size_t{1} << 20;

}  // namespace

bool RowGroupUnfilter::start(std::size_t rowBytes, std::size_t bpp) {
  return start(rowBytes, bpp, pngunfilter::bestUnfilterIsa());
}

bool RowGroupUnfilter::start(std::size_t rowBytes, std::size_t bpp, normweave::Isa isa,
                             bool alwaysAtOnce) {
  static_assert(pngunfilter::wavefrontLanes(normweave::Isa::kSse2, 1) <= kMaxLanes &&
                    pngunfilter::wavefrontLanes(normweave::Isa::kAvx2, 1) <= kMaxLanes,
                "a pass's lanes have their rows here");
  isa_ = isa;
  alwaysAtOnce_ = alwaysAtOnce;
  rowBytes_ = rowBytes;
  bpp_ = bpp;
  last_ = 0;
  lanes_ = pngunfilter::wavefrontLanes(isa, bpp);
  rowsAtOnce_ = lanes_ > 0 ? std::min(lanes_ - 1, kGroupBytes / rowBytes) : 1;
  if (rowsAtOnce_ < 2) {
    lanes_ = 0;
    rowsAtOnce_ = 1;
  }
  // Each row with the room a pass reads and writes around it, at 64 bytes;
  // the staged rows' room stays zeros, as a pass needs before its rows.
  const std::size_t padded =
      (pngunfilter::kWavefrontBefore + rowBytes + pngunfilter::kWavefrontAfter + 63) &
      ~std::size_t{63};
  const std::size_t count = lanes_ > 0 ? 2 * rowsAtOnce_ + 1 : 2;
  memory_.reset(new (std::nothrow) unsigned char[count * padded]());
  if (!memory_) return false;
  unsigned char* at = memory_.get() + pngunfilter::kWavefrontBefore;
  for (std::size_t i = 0; i <= rowsAtOnce_; ++i, at += padded) rows_[i] = at;
  for (std::size_t i = 0; lanes_ > 0 && i < rowsAtOnce_; ++i, at += padded) staged_[i] = at;
  return true;
}

// Whether a pass is quicker than a row at a time, by the time a byte takes
// each way, in picoseconds (measured on an AMD EPYC with AVX2; SSE2's pass
// takes about a quarter longer). A row at a time: None and Up next to
// nothing, Sub, Average and Paeth a chain along the row (two chains at once
// for 2-byte pixels, so half as long). A pass: every lane computes the
// predictors some lane needs, at every step, the skew included.
bool RowGroupUnfilter::worthAPass(const unsigned char* filtered, std::size_t stride,
                                  std::size_t count) const {
  static constexpr std::uint64_t kRowTime[5] = {16, 440, 16, 890, 2670};
  if (lanes_ == 0 || count < 2) return false;
  if (alwaysAtOnce_) return true;
  std::uint64_t rows = 0;
  bool average = false;
  bool paeth = false;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char filter = filtered[i * stride];
    rows += filter == 1 || filter >= 3 ? kRowTime[filter] / bpp_ : kRowTime[filter];
    average = average || filter == 3;
    paeth = paeth || filter == 4;
  }
  const std::uint64_t passByte = paeth ? 210 : average ? 130 : 110;
  const std::uint64_t pixels = rowBytes_ / bpp_;
  return passByte * (lanes_ - 1) * (pixels + count) < rows * pixels;
}

void RowGroupUnfilter::pass(const unsigned char* filtered, std::size_t stride, std::size_t count) {
  const unsigned char* in[kMaxLanes];
  unsigned char* out[kMaxLanes];
  unsigned char filters[kMaxLanes];
  for (std::size_t g = 0; g < lanes_; ++g) {
    in[g] = rows_[0];
    out[g] = nullptr;
    filters[g] = 0;
    if (g == 0 || g > count) continue;
    const unsigned char* row = filtered + (g - 1) * stride;
    std::memcpy(staged_[g - 1], row + 1, rowBytes_);
    in[g] = staged_[g - 1];
    out[g] = rows_[g];
    filters[g] = row[0];
  }
  const pngunfilter::Wavefront rows{in, out, filters, count + 1, rowBytes_ / bpp_, bpp_};
  pngunfilter::wavefrontWith(isa_, rows);
}

void RowGroupUnfilter::unfilter(const unsigned char* filtered, std::size_t stride,
                                std::size_t count) {
  if (last_ > 0) std::swap(rows_[0], rows_[last_]);
  last_ = count;
  if (worthAPass(filtered, stride, count)) {
    pass(filtered, stride, count);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* row = filtered + i * stride;
    pngunfilter::unfilterRowWith(isa_, row[0], rows_[i + 1], row + 1, rows_[i],
                                 pngunfilter::RowShape{rowBytes_, bpp_});
  }
}
