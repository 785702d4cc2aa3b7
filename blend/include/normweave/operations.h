// normweave: operations on normal maps besides the bump, and normal maps made
// from height maps.
//
// Every operation works on a band of rows, so that a caller holding some rows
// of an image can run it band by band, and has a whole-image form. Rows are
// passed as tables of row pointers covering the whole image, as for
// normweave::blend: `rows[y]` is row y, row 0 the top. Only the entries of
// the rows a band reads or writes are looked at, so a caller holding rows
// [first, last) may leave the others null. Components are 8 bits (unsigned
// char) or 16 bits (std::uint16_t, in the machine's byte order); M below is
// the largest value, 255 or 65535.
//
// A normal map has 3 components a pixel (red, green, blue) or 4 (and
// alpha). A component c decodes as d(c) = c * (2 / M) - 1 and a value v
// encodes as floor((v + 1) * (M / 2) + 0.5), clamped to 0..M. The normal of
// a pixel is (d(R), d(G), d(B)); with Green::kUp green is read as M - G and
// written as M - G. Normalizing (x, y, z) divides each by
// sqrt((x*x + y*y) + z*z), and gives (0, 0, 1) for a length of 0. All
// arithmetic is IEEE double in a fixed order, so the same inputs give the
// same bytes on every machine, whatever instruction set it offers.
//
// Bands: a band call on the normal-map operations reads rows [first, last)
// of its inputs and writes rows [first, last) of its output. fromHeightBand
// reads the height rows first - 1 to last (the rows above and below the
// band; beyond the image's top and bottom they wrap to the other side with
// HeightEdges::kWrap, or stay at row 0 and the last row with
// HeightEdges::kClamp) and writes rows [first, last) of the normal map.
// `last` past the image's height counts as the height; an empty band does
// nothing. The output rows may be the input rows themselves (the same
// pointers: the operation then works in place; for the base map of
// detailBand too), or else must not overlap any input row. Bands may run in
// any order and on several threads at once. No call starts a thread.
//
// Errors: a channel count other than 3 or 4, ZSource::kAg on 3 channels,
// or a scale that is not finite or beyond kMaxHeightScale in magnitude
// throw std::invalid_argument before any row is written. fromHeightBand and
// fromHeight allocate three rows of doubles and throw std::bad_alloc, before
// writing, when that fails; the others allocate nothing.
#pragma once

#include <cstdint>

#include "normweave/blend.h"

namespace normweave {

/// Rows [first, last) of an image of `width` x `height` pixels.
struct Band {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

/// How many of the checked texels have a decoded normal whose length l has
/// |l - 1| > 4 / M (`offUnit`) or whose z is negative (`negativeZ`). Both
/// are 0 unless the options ask for the check.
struct NormalCounts {
  std::uint64_t offUnit = 0;
  std::uint64_t negativeZ = 0;
};

/// The options of renormalize and flipGreen.
struct NormalOptions {
  /// Components a pixel, 3 or 4 (alpha, copied unchanged), in both maps.
  unsigned channels = 3;
  Green green = Green::kDown;
  /// Count the texels of the input (flipGreen: of the output, decoded in the
  /// convention it is flipped to, which gives the input's normal).
  bool validate = false;
};

/// How detail combines a base normal n1 with a detail normal n2:
///  - kWhiteout: normalize(x1 + x2, y1 + y2, z1 * z2);
///  - kUdn: normalize(x1 + x2, y1 + y2, z1);
///  - kRnm (reoriented): with t = (x1, y1, z1 + 1), u = (-x2, -y2, z2) and
///    k = (t.x*u.x + t.y*u.y) + t.z*u.z,
///    normalize(t.x*k - u.x*t.z, t.y*k - u.y*t.z, t.z*k - u.z*t.z).
enum class DetailMethod { kWhiteout, kUdn, kRnm };

struct DetailOptions {
  DetailMethod method = DetailMethod::kWhiteout;
  /// Components a pixel of the base map and the output (3 or 4; the output
  /// keeps the base's alpha) and of the detail map (3 or 4; its alpha is
  /// not read).
  unsigned channels = 3;
  unsigned detailChannels = 3;
  Green green = Green::kDown;
  /// Count the texels of both inputs, base and detail.
  bool validate = false;
};

/// Where reconstructZ finds x and y: red and green (kRg), or alpha and
/// green (kAg, as in two-channel compressed maps; the output is then
/// red, green, blue, with x in red).
enum class ZSource { kRg, kAg };

struct ReconstructOptions {
  ZSource source = ZSource::kRg;
  /// Components a pixel of the input, 3 or 4; kAg needs 4. The output has
  /// the same (kRg, alpha copied) or 3 (kAg).
  unsigned channels = 3;
  Green green = Green::kDown;
  /// Count the texels of the input, decoded from its red, green and blue.
  bool validate = false;
};

/// The height differences a slope is taken from, with h(i, j) the height
/// at column i and row j and h = c / M:
///  - kCentral: gx = (h(i+1,j) - h(i-1,j)) * 0.5, gy likewise down the rows;
///  - kSobel: the 1-2-1 weighted differences of the columns i + 1 and i - 1
///    (rows j + 1 and j - 1 for gy), times 0.125;
///  - kScharr: the same with weights 3-10-3, times 0.03125.
enum class HeightKernel { kCentral, kSobel, kScharr };

/// What a neighbour beyond an edge is: the pixel of the other side (kWrap,
/// for textures that tile) or the nearest pixel inside (kClamp).
enum class HeightEdges { kWrap, kClamp };

/// The largest magnitude of HeightOptions::scale: up to it the squares in
/// the normalization stay finite (every gx and gy is at most 0.5).
inline constexpr double kMaxHeightScale = 1e154;

struct HeightOptions {
  HeightKernel kernel = HeightKernel::kSobel;
  HeightEdges edges = HeightEdges::kClamp;
  /// The normal is normalize(-scale * gx, -scale * gy, 1) with Green::kDown
  /// and normalize(-scale * gx, scale * gy, 1) with Green::kUp, written as
  /// it is (no further flip). At most kMaxHeightScale in magnitude.
  double scale = 1.0;
  Green green = Green::kDown;
  /// Count the texels of the output.
  bool validate = false;
};

/// Each component normalized: normalize(d(R), d(G), d(B)), encoded.
NORMWEAVE_API NormalCounts renormalizeBand(const unsigned char* const* in,
                                           unsigned char* const* out, const Band& band,
                                           const NormalOptions& options = {});
NORMWEAVE_API NormalCounts renormalizeBand(const std::uint16_t* const* in,
                                           std::uint16_t* const* out, const Band& band,
                                           const NormalOptions& options = {});

/// Green becomes M - G; every other component is copied.
NORMWEAVE_API NormalCounts flipGreenBand(const unsigned char* const* in, unsigned char* const* out,
                                         const Band& band, const NormalOptions& options = {});
NORMWEAVE_API NormalCounts flipGreenBand(const std::uint16_t* const* in, std::uint16_t* const* out,
                                         const Band& band, const NormalOptions& options = {});

/// Blue from x and y: with s = (1 - x*x) - y*y, where s >= 0 the x and y
/// components are kept (moved to red and green for kAg) and blue is the
/// encoded sqrt(s); elsewhere (x, y) is scaled to length 1, encoded, and
/// blue is the encoding of 0 (128 or 32768).
NORMWEAVE_API NormalCounts reconstructZBand(const unsigned char* const* in,
                                            unsigned char* const* out, const Band& band,
                                            const ReconstructOptions& options = {});
NORMWEAVE_API NormalCounts reconstructZBand(const std::uint16_t* const* in,
                                            std::uint16_t* const* out, const Band& band,
                                            const ReconstructOptions& options = {});

/// The base map with the detail map's relief, by the chosen method.
NORMWEAVE_API NormalCounts detailBand(const unsigned char* const* base,
                                      const unsigned char* const* detail, unsigned char* const* out,
                                      const Band& band, const DetailOptions& options = {});
NORMWEAVE_API NormalCounts detailBand(const std::uint16_t* const* base,
                                      const std::uint16_t* const* detail, std::uint16_t* const* out,
                                      const Band& band, const DetailOptions& options = {});

/// A normal map (red, green, blue; 8 or 16 bits, either from either) from
/// the slopes of a height map, one height a pixel.
NORMWEAVE_API NormalCounts fromHeightBand(const unsigned char* const* heights,
                                          unsigned char* const* out, const Band& band,
                                          const HeightOptions& options = {});
NORMWEAVE_API NormalCounts fromHeightBand(const unsigned char* const* heights,
                                          std::uint16_t* const* out, const Band& band,
                                          const HeightOptions& options = {});
NORMWEAVE_API NormalCounts fromHeightBand(const std::uint16_t* const* heights,
                                          unsigned char* const* out, const Band& band,
                                          const HeightOptions& options = {});
NORMWEAVE_API NormalCounts fromHeightBand(const std::uint16_t* const* heights,
                                          std::uint16_t* const* out, const Band& band,
                                          const HeightOptions& options = {});

/// The same over the whole `width` x `height` image, on the calling thread.
template <typename T>
NormalCounts renormalize(const T* const* in, T* const* out, std::uint32_t width,
                         std::uint32_t height, const NormalOptions& options = {}) {
  return renormalizeBand(in, out, Band{width, height, 0, height}, options);
}
template <typename T>
NormalCounts flipGreen(const T* const* in, T* const* out, std::uint32_t width, std::uint32_t height,
                       const NormalOptions& options = {}) {
  return flipGreenBand(in, out, Band{width, height, 0, height}, options);
}
template <typename T>
NormalCounts reconstructZ(const T* const* in, T* const* out, std::uint32_t width,
                          std::uint32_t height, const ReconstructOptions& options = {}) {
  return reconstructZBand(in, out, Band{width, height, 0, height}, options);
}
template <typename T>
NormalCounts detail(const T* const* base, const T* const* detail, T* const* out,
                    std::uint32_t width, std::uint32_t height, const DetailOptions& options = {}) {
  return detailBand(base, detail, out, Band{width, height, 0, height}, options);
}
template <typename H, typename T>
NormalCounts fromHeight(const H* const* heights, T* const* out, std::uint32_t width,
                        std::uint32_t height, const HeightOptions& options = {}) {
  return fromHeightBand(heights, out, Band{width, height, 0, height}, options);
}

}  // namespace normweave
