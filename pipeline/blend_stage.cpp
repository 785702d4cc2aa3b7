#include "pipeline/blend_stage.h"

#include <type_traits>
#include <vector>

#include "pipeline/row_pipeline.h"

namespace {

template <typename T>
constexpr normweave::Bits kBits = sizeof(T) == 1 ? normweave::Bits::k8 : normweave::Bits::k16;

// Blends bands of rows with normals of type Normal over heights of type
// Bump (unsigned char or std::uint16_t, each map's own depth). Rows whose
// samples are the library's own (8-bit RGB, 8-bit single samples) are
// blended where they are; others are copied into rows of the library's
// samples, only those the band reads, and the normals copied back. Its
// rows for the copies, a band's worth, are set aside when it is made: a
// longer range is blended band by band, and blend() allocates nothing.
template <typename Bump, typename Normal>
class FormatBlender : public RangeBlender {
 public:
  explicit FormatBlender(const BlendInputs& in)
      : in_(in),
        directBump_(std::is_same<Bump, unsigned char>::value && in.bump.channels == 1),
        directNormal_(std::is_same<Normal, unsigned char>::value && in.normal.channels == 3),
        blender_(in.normal.width, in.height, in.scale, {kBits<Bump>, kBits<Normal>}, in.options) {
    const std::size_t width = in.normal.width;
    if (!directBump_) {
      bumpTable_.resize(in.height);
      bumps_.resize(width * (std::size_t{band_} + 2));
    }
    if (!directNormal_) {
      normalTable_.resize(in.height);
      normals_.resize(3 * width * band_);
    }
  }

  void blend(unsigned char* const* normalRows, std::uint32_t first, std::uint32_t last) override {
    if (last > in_.height) last = in_.height;
    while (first < last) {
      const std::uint32_t end = last - first > band_ ? first + band_ : last;
      blendBand(normalRows, first, end);
      first = end;
    }
  }

 private:
  void blendBand(unsigned char* const* normalRows, std::uint32_t first, std::uint32_t last) {
    const Bump* const* bumps =
        directBump_ ? reinterpret_cast<const Bump* const*>(in_.bumpRows) : bumpsFor(first, last);
    if (directNormal_) {
      blender_.blend(bumps, reinterpret_cast<Normal* const*>(normalRows), first, last);
      return;
    }
    takeNormals(normalRows, first, last);
    blender_.blend(bumps, normalTable_.data(), first, last);
    putNormals(normalRows, first, last);
  }

  // The bump rows rows [first, last) read, copied: y - 1 and y for each row
  // y, and for row 0 with wrapped edges the last row.
  const Bump* const* bumpsFor(std::uint32_t first, std::uint32_t last) {
    const std::uint32_t width = in_.normal.width;
    const std::uint32_t top = first > 0 ? first - 1 : 0;
    const bool wraps = first == 0 && in_.options.edges == normweave::Edges::kWrap;
    Bump* at = bumps_.data();
    auto copy = [&](std::uint32_t y) {
      const unsigned char* row = in_.bumpRows[y];
      for (std::uint32_t x = 0; x < width; ++x) {
        at[x] = static_cast<Bump>(heightAt(row, x, in_.bump, in_.heights));
      }
      bumpTable_[y] = at;
      at += width;
    };
    for (std::uint32_t y = top; y < last; ++y) copy(y);
    if (wraps && in_.height - 1 >= last) copy(in_.height - 1);
    return bumpTable_.data();
  }

  void takeNormals(unsigned char* const* normalRows, std::uint32_t first, std::uint32_t last) {
    const std::size_t width = in_.normal.width;
    for (std::uint32_t y = first; y < last; ++y) {
      Normal* rgb = normals_.data() + 3 * width * (y - first);
      const unsigned char* row = normalRows[y];
      for (std::size_t x = 0; x < width; ++x) {
        for (std::size_t c = 0; c < 3; ++c) {
          rgb[3 * x + c] =
              static_cast<Normal>(sampleAt(row, x * in_.normal.channels + c, in_.normal.bitDepth));
        }
      }
      normalTable_[y] = rgb;
    }
  }

  void putNormals(unsigned char* const* normalRows, std::uint32_t first, std::uint32_t last) {
    const std::size_t width = in_.normal.width;
    for (std::uint32_t y = first; y < last; ++y) {
      const Normal* rgb = normalTable_[y];
      unsigned char* row = normalRows[y];
      for (std::size_t x = 0; x < width; ++x) {
        for (std::size_t c = 0; c < 3; ++c) {
          storeSample(row, x * in_.normal.channels + c, in_.normal.bitDepth, rgb[3 * x + c]);
        }
      }
    }
  }

  BlendInputs in_;
  std::uint32_t band_ = RowPipeline::bandRowsFor(in_.normal, in_.height);
  bool directBump_;
  bool directNormal_;
  normweave::RowRangeBlender blender_;
  std::vector<const Bump*> bumpTable_;  // by row of the image, those read set
  std::vector<Normal*> normalTable_;    // likewise
  std::vector<Bump> bumps_;
  std::vector<Normal> normals_;
};

template <typename Bump, typename Normal>
class FormatStage : public BlendStage {
 public:
  explicit FormatStage(const BlendInputs& inputs) : inputs_(inputs) {}
  std::unique_ptr<RangeBlender> blender() const override {
    return std::make_unique<FormatBlender<Bump, Normal>>(inputs_);
  }
  // Row y reads the bump rows y - 1 and y; wrapped, row 0 also reads the last.
  std::uint32_t bumpRowsFor(std::uint32_t last) const override {
    return inputs_.options.edges == normweave::Edges::kWrap ? inputs_.height : last;
  }

 private:
  BlendInputs inputs_;
};

template <typename Bump>
std::unique_ptr<BlendStage> stageWithHeights(const BlendInputs& inputs) {
  if (inputs.normal.bitDepth == 16)
    return std::make_unique<FormatStage<Bump, std::uint16_t>>(inputs);
  return std::make_unique<FormatStage<Bump, unsigned char>>(inputs);
}

}  // namespace

std::unique_ptr<BlendStage> blendStageFor(const BlendInputs& inputs) {
  if (!kBatchTakes.normal(inputs.normal) || !takesHeights(inputs.bump, inputs.heights) ||
      inputs.normal.width != inputs.bump.width) {
    return nullptr;
  }
  if (inputs.bump.bitDepth == 16) return stageWithHeights<std::uint16_t>(inputs);
  return stageWithHeights<unsigned char>(inputs);
}
