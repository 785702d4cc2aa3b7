// The normal-map operations over bands of rows: each span of a row is
// copied into arrays of doubles, computed by the chosen instruction set's
// form, and written back.
#include "normweave/operations.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "blend/operations_forms.h"
#include "blend/operations_internal.h"

namespace normweave::ops {

// Runs each normal-map operation row by row in spans of at most kSpan pixels: gather spreads the
// components into arrays of doubles, a function from a Forms table computes on them, and scatter
// narrows the results back into the row. The templates ending in With take the table as an
// argument, so they can run with the forms of a given instruction set; the public band functions
// at the end pass the one bestForms picks. Working arrays belong to a single call, so concurrent
// bands share only the tables. Arguments are checked before any row is written.
const Forms& formsOf(Isa isa) {
#if NORMWEAVE_X86
  if (isa == Isa::kSse2) return kSse2;
  if (isa == Isa::kAvx || isa == Isa::kAvx2) return kAvx;
  if (isa == Isa::kAvx512) return kAvx512;
#endif
  (void)isa;
  return kPlain;
}

// The static is initialized on the first call, once even when several threads arrive together, so
// the processor is queried a single time and later calls just return the reference.
const Forms& bestForms() {
  static const Forms& forms = formsOf(widestSupported(kOperationIsas));
  return forms;
}

namespace {

template <typename T>
constexpr int kMax = sizeof(T) == 1 ? 255 : 65535;

// In order: the decoding factor, the encoding factor, the largest value and the tolerance of the
// length check. For 8 bits these are 2/255, 127.5, 255 and 4/255, about 0.0157.
template <typename T>
constexpr Coding codingOf() {
  constexpr double max = kMax<T>;
  return {2.0 / max, max / 2.0, max, 4.0 / max};
}

// Integer division rounds down, so adding kLanes - 1 first rounds up: with 8 lanes, 13 gives 20 /
// 8 * 8 = 16, while 16 stays 16. kSpan must be a multiple of kLanes, or the rounded count of a
// full span would run past the span arrays.
std::size_t roundedUp(std::size_t n) { return (n + kLanes - 1) / kLanes * kLanes; }

// Called ahead of the row loops, so a throw leaves the output untouched.
void requireChannels(unsigned channels) {
  if (channels != 3 && channels != 4) {
    throw std::invalid_argument("a normal map has 3 or 4 components a pixel");
  }
}

// The band's last row, at most the image's height; `first` when empty.
std::uint32_t lastRow(const Band& band) {
  std::uint32_t last = std::min(band.last, band.height);
  // Returning `first` makes the callers' test y < lastRow(band) fail at once. For a height of 100,
  // a band 90 to 200 ends at 100, and a band 120 to 200 returns 120 and does nothing.
  return band.width == 0 || band.first >= last ? band.first : last;
}

// Span arrays: raw inputs, a second map's raw inputs, encoded outputs and
// the check's flags.
struct Buffers {
  // The arrays start uninitialized and are reused from span to span, so gather must fill a group
  // completely before a form reads it.
  double in[3][kSpan];
  double second[3][kSpan];
  double out[3][kSpan];
  unsigned char offUnit[kSpan];
  unsigned char negativeZ[kSpan];
};

// Where a span's pixels are and which components are read.
template <typename T>
struct SpanSource {
  const T* row;  // the span's first pixel
  unsigned channels;
  // The positions need not be in order: {3, 1, 2} takes x from alpha.
  unsigned index[3];  // components to x, y, z
  bool greenUp;       // y is read as M - G
};

// Raw values of `n` pixels into `to`, the rest up to the lanes' multiple 0.
template <typename T>
void gather(const SpanSource<T>& from, std::size_t n, double (&to)[3][kSpan]) {
  const unsigned ch = from.channels;
  for (std::size_t i = 0; i < n; ++i) {
    const T* p = from.row + i * ch;
    to[0][i] = p[from.index[0]];
    int y = p[from.index[1]];
    // Flipping the raw value negates the decoded one, since (M - G) * 2 / M - 1 = -(G * 2 / M -
    // 1). For 8 bits, 200 is read as 55.
    to[1][i] = from.greenUp ? kMax<T> - y : y;
    to[2][i] = p[from.index[2]];
  }
  // The forms work on whole groups of lanes, so the last group's unused places need defined
  // values; what is computed from them is never written to a row.
  for (std::size_t i = n; i < roundedUp(n); ++i) to[0][i] = to[1][i] = to[2][i] = 0;
}

// Encoded values of `n` pixels into `row` (green written as M - G with
// `greenUp`), with each pixel's alpha from `alpha` when it is given.
template <typename T>
struct SpanTarget {
  T* row;
  unsigned channels;
  const T* alpha;  // the first pixel's alpha, 4 components a pixel apart
  bool greenUp;
};

// The casts neither round nor clamp, so the values must already be whole numbers in 0..M. Only the
// first n are written, which leaves out the padding that gather added.
template <typename T>
void scatter(const double (&from)[3][kSpan], std::size_t n, const SpanTarget<T>& to) {
  const unsigned ch = to.channels;
  for (std::size_t i = 0; i < n; ++i) {
    T* p = to.row + i * ch;
    const auto green = static_cast<int>(from[1][i]);
    // The 0 only fills in for output without alpha: each caller that writes 4 components passes an
    // alpha pointer.
    T alpha = to.alpha != nullptr ? to.alpha[i * 4] : T{0};
    p[0] = static_cast<T>(from[0][i]);
    p[1] = static_cast<T>(to.greenUp ? kMax<T> - green : green);
    p[2] = static_cast<T>(from[2][i]);
    if (ch == 4) p[3] = alpha;
  }
}

// Adds the check's counts of `n` raw pixels in `in`.
template <typename T>
void count(const Forms& forms, Buffers& b, const double (&in)[3][kSpan], std::size_t n,
           NormalCounts& counts) {
  // The output pointers are left null, because the check delivers only its two flag arrays.
  Normals span{{in[0], in[1], in[2]}, {}, b.offUnit, b.negativeZ, codingOf<T>()};
  forms.check(span, roundedUp(n));
  // Only the n real pixels are summed. A padding pixel of raw zeros decodes to (-1, -1, -1), which
  // would count as both off unit length and negative in z.
  for (std::size_t i = 0; i < n; ++i) {
    counts.offUnit += b.offUnit[i];
    counts.negativeZ += b.negativeZ[i];
  }
}

// The result points into b and is valid only as long as b is. The flag pointers are null, since
// these forms produce components and no flags.
Normals normalsSpan(Buffers& b, const Coding& coding) {
  return {{b.in[0], b.in[1], b.in[2]}, {b.out[0], b.out[1], b.out[2]}, nullptr, nullptr, coding};
}

}  // namespace

// Alpha does not pass through the arrays of doubles: scatter copies it straight from the input
// row. Working in place is possible because a span is gathered whole before any of its pixels is
// written.
template <typename T>
NormalCounts renormalizeWith(const Forms& forms, const T* const* in, T* const* out,
                             const Band& band, const NormalOptions& options) {
  requireChannels(options.channels);
  NormalCounts counts;
  Buffers b;
  const unsigned ch = options.channels;
  const bool up = options.green == Green::kUp;
  for (std::uint32_t y = band.first; y < lastRow(band); ++y) {
    // The span start is a std::size_t, so that where that type has 64 bits, adding kSpan near the
    // largest 32-bit width does not wrap to 0 and loop forever.
    for (std::size_t start = 0; start < band.width; start += kSpan) {
      const std::size_t n = std::min<std::size_t>(kSpan, band.width - start);
      gather(SpanSource<T>{in[y] + start * ch, ch, {0, 1, 2}, up}, n, b.in);
      // The check reads b.in without changing it, so the same gathered values serve the form
      // below.
      if (options.validate) count<T>(forms, b, b.in, n, counts);
      forms.renormalize(normalsSpan(b, codingOf<T>()), roundedUp(n));
      const T* alpha = ch == 4 ? in[y] + start * ch + 3 : nullptr;
      scatter(b.out, n, SpanTarget<T>{out[y] + start * ch, ch, alpha, up});
    }
  }
  return counts;
}

// The flip itself is integer arithmetic on the components; the forms are used only for the check.
template <typename T>
NormalCounts flipGreenWith(const Forms& forms, const T* const* in, T* const* out, const Band& band,
                           const NormalOptions& options) {
  requireChannels(options.channels);
  NormalCounts counts;
  Buffers b;
  const unsigned ch = options.channels;
  for (std::uint32_t y = band.first; y < lastRow(band); ++y) {
    // The output read in the convention it is flipped to is the input read
    // in its own.
    for (std::size_t start = 0; options.validate && start < band.width; start += kSpan) {
      // The whole row is checked before the loop below writes it. When working in place, checking
      // afterwards would read green that is already flipped.
      const std::size_t n = std::min<std::size_t>(kSpan, band.width - start);
      gather(SpanSource<T>{in[y] + start * ch, ch, {0, 1, 2}, options.green == Green::kUp}, n,
             b.in);
      count<T>(forms, b, b.in, n, counts);
    }
    const T* from = in[y];
    T* to = out[y];
    // The product is taken in std::size_t: in 32 bits, a width of 2^30 with 4 components would
    // give 0 and leave the row unprocessed.
    for (std::size_t i = 0; i < std::size_t{band.width} * ch; i += ch) {
      for (unsigned c = 0; c < ch; ++c) {
        // Exact and its own inverse: 128 becomes 127 and 127 becomes 128 again. Each component is
        // read and written at the same index, so the input and output rows may be the same.
        to[i + c] = static_cast<T>(c == 1 ? kMax<T> - from[i + c] : from[i + c]);
      }
    }
  }
  return counts;
}

template <typename T>
NormalCounts reconstructZWith(const Forms& forms, const T* const* in, T* const* out,
                              const Band& band, const ReconstructOptions& options) {
  requireChannels(options.channels);
  const bool ag = options.source == ZSource::kAg;
  // Component 3 of a 3-component pixel would be the next pixel's red, or lie beyond the end of the
  // row.
  if (ag && options.channels != 4) {
    throw std::invalid_argument("x in alpha needs 4 components a pixel");
  }
  NormalCounts counts;
  Buffers b;
  const unsigned ch = options.channels;
  // With kAg the output is narrower than the input, yet in-place work holds: a span ending at
  // pixel e writes below component 3 * e, while the next span reads from 4 * e on.
  const unsigned outCh = ag ? 3 : ch;
  const bool up = options.green == Green::kUp;
  for (std::uint32_t y = band.first; y < lastRow(band); ++y) {
    for (std::size_t start = 0; start < band.width; start += kSpan) {
      const std::size_t n = std::min<std::size_t>(kSpan, band.width - start);
      const T* row = in[y] + start * ch;
      // Red, green and blue are gathered first whatever the source, because the check decodes
      // those three.
      gather(SpanSource<T>{row, ch, {0, 1, 2}, up}, n, b.in);
      if (options.validate) count<T>(forms, b, b.in, n, counts);
      // Replaces the gathered values with x from alpha, after the check has used them.
      if (ag) gather(SpanSource<T>{row, ch, {3, 1, 2}, up}, n, b.in);
      forms.reconstruct(normalsSpan(b, codingOf<T>()), roundedUp(n));
      const T* alpha = outCh == 4 ? row + 3 : nullptr;
      scatter(b.out, n, SpanTarget<T>{out[y] + start * outCh, outCh, alpha, up});
    }
  }
  return counts;
}

template <typename T>
NormalCounts detailWith(const Forms& forms, const DetailRows<T>& rows, const Band& band,
                        const DetailOptions& options) {
  requireChannels(options.channels);
  // The two maps may differ in channel count, so each is tested here and each steps through its
  // rows by its own count.
  requireChannels(options.detailChannels);
  NormalCounts counts;
  Buffers b;
  const unsigned ch = options.channels;
  const unsigned dch = options.detailChannels;
  const bool up = options.green == Green::kUp;
  // The enumerator's value is the index, so the table's entries must stay in the order in which
  // DetailMethod declares its methods.
  const DetailsForm form = forms.detail[static_cast<int>(options.method)];
  for (std::uint32_t y = band.first; y < lastRow(band); ++y) {
    for (std::size_t start = 0; start < band.width; start += kSpan) {
      const std::size_t n = std::min<std::size_t>(kSpan, band.width - start);
      const T* base = rows.base[y] + start * ch;
      gather(SpanSource<T>{base, ch, {0, 1, 2}, up}, n, b.in);
      gather(SpanSource<T>{rows.detail[y] + start * dch, dch, {0, 1, 2}, up}, n, b.second);
      if (options.validate) {
        // Both maps add to the same counts, so a band of 100 pixels can report up to 200 texels.
        count<T>(forms, b, b.in, n, counts);
        count<T>(forms, b, b.second, n, counts);
      }
      Details span{{b.in[0], b.in[1], b.in[2]},
                   {b.second[0], b.second[1], b.second[2]},
                   {b.out[0], b.out[1], b.out[2]},
                   codingOf<T>()};
      form(span, roundedUp(n));
      // Alpha comes from the base map; a fourth component in the detail map is stepped over but
      // never read.
      scatter(b.out, n,
              SpanTarget<T>{rows.out[y] + start * ch, ch, ch == 4 ? base + 3 : nullptr, up});
    }
  }
  return counts;
}

namespace {

// Rows of heights as doubles, h = c / M, each with one more at either end
// (the neighbours beyond the left and right edges) and room for the last
// group's reads; three are kept, so that each new output row converts one
// height row.
template <typename H>
class HeightRows {
 public:
  // The stride allows for reads past the last pixel: with 8 lanes and a width of 5, the group runs
  // to pixel 7, whose right neighbour sits at index 9 of a stride of 15. The zero fill keeps the
  // places beyond the edge cells defined.
  HeightRows(const H* const* heights, const Band& band, HeightEdges edges)
      : heights_(heights),
        width_(band.width),
        wrap_(edges == HeightEdges::kWrap),
        stride_(std::size_t{band.width} + 2 + kLanes),
        data_(3 * stride_, 0.0) {}

  // Row r's heights, h(-1) first.
  const double* row(std::uint32_t r, const std::uint32_t (&needed)[3]) {
    // A row that is already converted is returned as it is. Going from output row 4 to 5, rows 4
    // and 5 are found here and only row 6 is converted.
    for (int k = 0; k < 3; ++k) {
      if (held_[k] == r) return &data_[k * stride_];
    }
    int slot = 0;
    // Looks for a slot whose row the current output row does not use. The search ends because r
    // must itself be in `needed` and is not held yet, so at most two of the three slots can be in
    // use. Pointers already handed out for this output row therefore stay valid.
    while (held_[slot] == needed[0] || held_[slot] == needed[1] || held_[slot] == needed[2]) {
      ++slot;
    }
    held_[slot] = r;
    double* h = &data_[slot * stride_];
    const H* from = heights_[r];
    for (std::size_t i = 0; i < width_; ++i) h[i + 1] = from[i] / static_cast<double>(kMax<H>);
    // Pixel i sits at index i + 1, so h[1] is the first pixel and h[width_] the last. For a width
    // of 1, both edge cells equal the only pixel under either rule. The width must be at least 1.
    h[0] = wrap_ ? h[width_] : h[1];
    h[width_ + 1] = wrap_ ? h[1] : h[width_];
    return h;
  }

 private:
  // Held rows are kept in 64 bits so that this marker cannot equal any 32-bit row number, the
  // largest included.
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  const H* const* heights_;
  std::size_t width_;
  bool wrap_;
  // Must stay declared before data_, whose initializer uses it: members are initialized in order
  // of declaration.
  std::size_t stride_;
  std::vector<double> data_;
  std::uint64_t held_[3] = {kNone, kNone, kNone};
};

}  // namespace

template <typename H, typename T>
NormalCounts fromHeightWith(const Forms& forms, const H* const* heights, T* const* out,
                            const Band& band, const HeightOptions& options) {
  // Beyond the bound (and for infinities and not-a-number) the squares of
  // normalize() overflow and every component would come out 0 or NaN.
  if (!(std::fabs(options.scale) <= kMaxHeightScale)) {
    throw std::invalid_argument("the scale must be finite, at most 1e154 in magnitude");
  }
  NormalCounts counts;
  const std::uint32_t last = lastRow(band);
  // Returning here spares an empty band the allocation and keeps a width of 0 away from
  // HeightRows.
  if (band.first >= last) return counts;
  HeightRows<H> rows(heights, band, options.edges);
  Buffers b;
  const bool wrap = options.edges == HeightEdges::kWrap;
  const bool up = options.green == Green::kUp;
  // Indexed by the enumerator's value, so the table has to follow the order of HeightKernel.
  const SlopesForm form = forms.slopes[static_cast<int>(options.kernel)];
  for (std::uint32_t y = band.first; y < last; ++y) {
    // Row 0 is tested first because y - 1 would wrap around in unsigned arithmetic. In an image of
    // 4 rows, the row above row 0 is row 3 when wrapping and row 0 when clamping; with a single
    // row, above and below are both row 0.
    const std::uint32_t above = y > 0 ? y - 1 : (wrap ? band.height - 1 : 0);
    const std::uint32_t below = y + 1 < band.height ? y + 1 : (wrap ? 0 : band.height - 1);
    // All three rows are named before the first is fetched, so that fetching one cannot evict
    // another that this output row still needs.
    const std::uint32_t needed[3] = {above, y, below};
    // The added 1 skips the left edge cell, so that index -1 is a valid read for pixel 0.
    const double* h[3] = {rows.row(above, needed) + 1, rows.row(y, needed) + 1,
                          rows.row(below, needed) + 1};
    for (std::size_t start = 0; start < band.width; start += kSpan) {
      const std::size_t n = std::min<std::size_t>(kSpan, band.width - start);
      // The last value is the sign of green's slope: -1 for Y-down, 1 for Y-up.
      Slopes span{{h[0] + start, h[1] + start, h[2] + start},
                  {b.out[0], b.out[1], b.out[2]},
                  codingOf<T>(),
                  options.scale,
                  up ? 1.0 : -1.0};
      form(span, roundedUp(n));
      T* row = out[y] + start * 3;
      // greenUp is false because the sign given to the form already put green in the chosen
      // convention; flipping here would undo it.
      scatter(b.out, n, SpanTarget<T>{row, 3, nullptr, false});
      if (options.validate) {
        // The check reads back the components just stored, so it measures the rounded result. b.in
        // is free for this, since the slopes are computed from the height rows.
        gather(SpanSource<T>{row, 3, {0, 1, 2}, up}, n, b.in);
        count<T>(forms, b, b.in, n, counts);
      }
    }
  }
  return counts;
}

// The template bodies are visible only in this file, so the component types that other files link
// against must be instantiated here.
template NormalCounts renormalizeWith(const Forms&, const unsigned char* const*,
                                      unsigned char* const*, const Band&, const NormalOptions&);
template NormalCounts renormalizeWith(const Forms&, const std::uint16_t* const*,
                                      std::uint16_t* const*, const Band&, const NormalOptions&);
template NormalCounts flipGreenWith(const Forms&, const unsigned char* const*,
                                    unsigned char* const*, const Band&, const NormalOptions&);
template NormalCounts flipGreenWith(const Forms&, const std::uint16_t* const*,
                                    std::uint16_t* const*, const Band&, const NormalOptions&);
template NormalCounts reconstructZWith(const Forms&, const unsigned char* const*,
                                       unsigned char* const*, const Band&,
                                       const ReconstructOptions&);
template NormalCounts reconstructZWith(const Forms&, const std::uint16_t* const*,
                                       std::uint16_t* const*, const Band&,
                                       const ReconstructOptions&);
template NormalCounts detailWith(const Forms&, const DetailRows<unsigned char>&, const Band&,
                                 const DetailOptions&);
template NormalCounts detailWith(const Forms&, const DetailRows<std::uint16_t>&, const Band&,
                                 const DetailOptions&);
// Height and normal depths are independent, hence one instantiation for each of the four pairings.
template NormalCounts fromHeightWith(const Forms&, const unsigned char* const*,
                                     unsigned char* const*, const Band&, const HeightOptions&);
template NormalCounts fromHeightWith(const Forms&, const unsigned char* const*,
                                     std::uint16_t* const*, const Band&, const HeightOptions&);
template NormalCounts fromHeightWith(const Forms&, const std::uint16_t* const*,
                                     unsigned char* const*, const Band&, const HeightOptions&);
template NormalCounts fromHeightWith(const Forms&, const std::uint16_t* const*,
                                     std::uint16_t* const*, const Band&, const HeightOptions&);

}  // namespace normweave::ops

namespace normweave {

// The public functions differ only in component type; the shared template does the checking and
// the work.
NormalCounts renormalizeBand(const unsigned char* const* in, unsigned char* const* out,
                             const Band& band, const NormalOptions& options) {
  return ops::renormalizeWith(ops::bestForms(), in, out, band, options);
}
NormalCounts renormalizeBand(const std::uint16_t* const* in, std::uint16_t* const* out,
                             const Band& band, const NormalOptions& options) {
  return ops::renormalizeWith(ops::bestForms(), in, out, band, options);
}
NormalCounts flipGreenBand(const unsigned char* const* in, unsigned char* const* out,
                           const Band& band, const NormalOptions& options) {
  return ops::flipGreenWith(ops::bestForms(), in, out, band, options);
}
NormalCounts flipGreenBand(const std::uint16_t* const* in, std::uint16_t* const* out,
                           const Band& band, const NormalOptions& options) {
  return ops::flipGreenWith(ops::bestForms(), in, out, band, options);
}
NormalCounts reconstructZBand(const unsigned char* const* in, unsigned char* const* out,
                              const Band& band, const ReconstructOptions& options) {
  return ops::reconstructZWith(ops::bestForms(), in, out, band, options);
}
NormalCounts reconstructZBand(const std::uint16_t* const* in, std::uint16_t* const* out,
                              const Band& band, const ReconstructOptions& options) {
  return ops::reconstructZWith(ops::bestForms(), in, out, band, options);
}
// Groups the three row tables into one argument; the images themselves are not copied.
NormalCounts detailBand(const unsigned char* const* base, const unsigned char* const* detail,
                        unsigned char* const* out, const Band& band, const DetailOptions& options) {
  return ops::detailWith(ops::bestForms(), ops::DetailRows<unsigned char>{base, detail, out}, band,
                         options);
}
NormalCounts detailBand(const std::uint16_t* const* base, const std::uint16_t* const* detail,
                        std::uint16_t* const* out, const Band& band, const DetailOptions& options) {
  return ops::detailWith(ops::bestForms(), ops::DetailRows<std::uint16_t>{base, detail, out}, band,
                         options);
}
NormalCounts fromHeightBand(const unsigned char* const* heights, unsigned char* const* out,
                            const Band& band, const HeightOptions& options) {
  return ops::fromHeightWith(ops::bestForms(), heights, out, band, options);
}
NormalCounts fromHeightBand(const unsigned char* const* heights, std::uint16_t* const* out,
                            const Band& band, const HeightOptions& options) {
  return ops::fromHeightWith(ops::bestForms(), heights, out, band, options);
}
NormalCounts fromHeightBand(const std::uint16_t* const* heights, unsigned char* const* out,
                            const Band& band, const HeightOptions& options) {
  return ops::fromHeightWith(ops::bestForms(), heights, out, band, options);
}
NormalCounts fromHeightBand(const std::uint16_t* const* heights, std::uint16_t* const* out,
                            const Band& band, const HeightOptions& options) {
  return ops::fromHeightWith(ops::bestForms(), heights, out, band, options);
}

}  // namespace normweave
