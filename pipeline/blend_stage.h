// The blend as a stage of the pipeline, chosen by the two maps' pixel
// formats.
#pragma once

#include <cstdint>
#include <memory>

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

/// What a blend is given: the bump map's rows and formats of both maps, the
/// image's height and the command's scale and tiling.
struct BlendInputs {
  const unsigned char* const* bumpRows;
  PixelFormat normal;
  PixelFormat bump;
  std::uint32_t height;
  double scale;
  bool tiled;
};

/// Whether a normal map, or a bump map, of `format` has a blend.
bool blendsNormal(const PixelFormat& format);
bool blendsBump(const PixelFormat& format);

/// The blend for `inputs`' formats (each one that blendsNormal() and
/// blendsBump() accept, of the same width); null for any other.
std::unique_ptr<BlendStage> blendStageFor(const BlendInputs& inputs);
