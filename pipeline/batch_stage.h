// The blend of every format normweave-batch takes, as a stage of the
// pipeline, and rows held in memory as a source of it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "normweave/blend.h"
#include "pipeline/blend_stage.h"
#include "rows/pixel_format.h"
#include "rows/row_source.h"

namespace batch {

/// What the blend is given: the bump map's rows and formats of both maps,
/// the image's height, the scale and the library's options.
struct StageInputs {
  const unsigned char* const* bumpRows;
  PixelFormat normal;  // RGB or RGBA, 8 or 16 bits, in PNG's byte order
  PixelFormat bump;    // grey, grey and alpha (ignored) or palette indices
  std::uint32_t height;
  double scale;
  normweave::Edges edges;
  normweave::Green green;
};

/// The blend of `inputs`, band by band, in place in the normal map's rows.
/// A band is blended as an image of its own whose first row is the row
/// above it (its normals shaded into a scratch row and thrown away), so
/// that the band's own rows have every cell of their windows inside and get
/// the bytes of one pass over the whole image; the first band, wrapped, has
/// the last row above it. The left edge is the image's own in every band.
std::unique_ptr<BlendStage> batchStageFor(const StageInputs& inputs);

/// Rows that are all there already, as a source read whole.
class RowsInMemory : public RowSource {
 public:
  RowsInMemory(unsigned char* const* rows, const PixelFormat& format, std::uint32_t height)
      : rows_(rows), format_(format), height_(height) {}
  int readWhole() override { return 0; }
  int start() override { return 1; }
  int readRow(unsigned char*) override { return 1; }
  int finish() override { return 1; }
  int setAsideRows() override { return 1; }
  void stop() override {}
  PixelFormat format() const override { return format_; }
  std::uint32_t height() const override { return height_; }
  unsigned char* const* rows() const override { return rows_; }

 private:
  unsigned char* const* rows_;
  PixelFormat format_;
  std::uint32_t height_;
};

}  // namespace batch
