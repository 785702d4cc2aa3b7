#include "pipeline/blend_stage.h"

#include "normweave/blend.h"

namespace {

// 8-bit RGB normals over 8-bit heights: the library's RowRangeBlender.
class Rgb8Blender : public RangeBlender {
 public:
  Rgb8Blender(const BlendInputs& inputs)
      : bumpRows_(inputs.bumpRows),
        blender_(inputs.normal.width, inputs.height, inputs.scale, inputs.tiled) {}
  void blend(unsigned char* const* normalRows, std::uint32_t first, std::uint32_t last) override {
    blender_.blend(bumpRows_, normalRows, first, last);
  }

 private:
  const unsigned char* const* bumpRows_;
  normweave::RowRangeBlender blender_;
};

class Rgb8Stage : public BlendStage {
 public:
  explicit Rgb8Stage(const BlendInputs& inputs) : inputs_(inputs) {}
  std::unique_ptr<RangeBlender> blender() const override {
    return std::make_unique<Rgb8Blender>(inputs_);
  }
  // Row y reads the bump rows y - 1 and y; tiled, row 0 also reads the last.
  std::uint32_t bumpRowsFor(std::uint32_t last) const override {
    return inputs_.tiled ? inputs_.height : last;
  }

 private:
  BlendInputs inputs_;
};

}  // namespace

bool blendsNormal(const PixelFormat& format) { return format.sameSamples(kRgb8); }

bool blendsBump(const PixelFormat& format) { return format.sameSamples(kGrey8); }

std::unique_ptr<BlendStage> blendStageFor(const BlendInputs& inputs) {
  if (!blendsNormal(inputs.normal) || !blendsBump(inputs.bump) ||
      inputs.normal.width != inputs.bump.width) {
    return nullptr;
  }
  return std::make_unique<Rgb8Stage>(inputs);
}
