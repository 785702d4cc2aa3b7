// The blend as a stage of the pipeline, chosen by the two maps' pixel
// formats.
#pragma once

#include <cstdint>
#include <memory>

#include "normweave/blend.h"
#include "rows/pixel_format.h"

/// Blends ranges of the normal map's rows in place; used by one thread at a
/// time.
class RangeBlender {
 public:
  virtual ~RangeBlender() = default;
  /// Rows [first, last) of `normalRows` (one pointer per row of the image).
  virtual void blend(unsigned char* const* normalRows, std::uint32_t first, std::uint32_t last) = 0;
};

/// The blend of a whole image, range by range, for one pair of formats.
class BlendStage {
 public:
  virtual ~BlendStage() = default;
  /// A blender for one thread, with state of its own; throws std::bad_alloc
  /// when that does not fit.
  virtual std::unique_ptr<RangeBlender> blender() const = 0;
  /// How many of the bump map's rows, from the top, the rows above `last`
  /// read.
  virtual std::uint32_t bumpRowsFor(std::uint32_t last) const = 0;
};

/// What a blend is given: the bump map's rows and formats of both maps (in
/// PNG's byte order), the image's height, the scale and the library's
/// options (the edges and the green convention; the thread count is not
/// used).
struct BlendInputs {
  const unsigned char* const* bumpRows;
  PixelFormat normal;
  PixelFormat bump;
  std::uint32_t height;
  double scale;
  normweave::BlendOptions options;
  /// Which samples of the bump map are its heights: for a map in colour or
  /// with alpha, the channel a caller chose.
  HeightChannel heights = HeightChannel::kGrey;
};

/// The blend for `inputs`' formats, each one that some program takes
/// (kBatchTakes, or a bump map takesHeights() takes by `heights`), of the
/// same width; null for any other. Each band's
/// samples are blended by normweave::RowRangeBlender for their depths: where
/// they are, 8-bit RGB over 8-bit single samples, else taken out of the
/// rows (alpha left as it is, 16 bits in the machine's order) and put back.
/// The bytes are those of normweave::blend over the whole image.
std::unique_ptr<BlendStage> blendStageFor(const BlendInputs& inputs);
