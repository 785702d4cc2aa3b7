/*
 * Blends a bump map into a normal map's rows in place, one band at a time, with sample types
 * picked from the two bit depths. batchStageFor settles the height type and stageWithHeights the
 * normal type, and the resulting Stage makes a Blender with its own buffers on each request. A
 * Blender builds tables of row pointers for the band and the row above it, runs the library over
 * them as a small image, then copies the band's results back unless they were blended where they
 * lie.
 */
#include "pipeline/batch_stage.h"

#include <algorithm>

namespace batch {
namespace {

// The index counts samples, not pixels or bytes. At 16 bits the high byte comes first, so bytes
// 0x12 0x34 give 0x1234.
unsigned sampleAt(const unsigned char* row, std::size_t index, int depth) {
  if (depth == 8) return row[index];
  return unsigned{row[2 * index]} << 8 | row[2 * index + 1];
}

// Blends bands of rows with normals of type Normal over heights of type
// Bump (unsigned char or std::uint16_t, each map's own depth): the band's
// samples are taken out of the PNG rows, blended by the library and put
// back, alpha left as it is. 8-bit RGB rows over 8-bit heights are blended
// where they are.
template <typename Bump, typename Normal>
class Blender : public RangeBlender {
 public:
  explicit Blender(const StageInputs& inputs)
      : in_(inputs),
        direct_(sizeof(Normal) == 1 && sizeof(Bump) == 1 && inputs.normal.channels == 3 &&
                inputs.bump.channels == 1),
        scratch_(3 * std::size_t{inputs.normal.width}) {}

  void blend(unsigned char* const* normalRows, std::uint32_t first, std::uint32_t last) override {
    if (first >= last) return;
    const std::uint32_t width = in_.normal.width;
    // False when the image's first row has nothing above it: edges not wrapped, or an image of one
    // row. top is then unused.
    const bool above = first > 0 || (in_.edges == normweave::Edges::kWrap && in_.height > 1);
    const std::uint32_t top = first > 0 ? first - 1 : in_.height - 1;
    // For rows 4 to 7 of a larger image, top is 3 and count is 5; i = 0 maps to row 3 and i = 1 to
    // row 4.
    const std::uint32_t count = last - first + (above ? 1 : 0);
    bumpTable_.clear();
    normalTable_.clear();
    if (!direct_) {
      bumps_.resize(std::size_t{width} * count);
      normals_.resize(3 * std::size_t{width} * count);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      const bool scratch = above && i == 0;
      const std::uint32_t y = scratch ? top : first + i - (above ? 1 : 0);
      if (direct_) {
        bumpTable_.push_back(reinterpret_cast<const Bump*>(in_.bumpRows[y]));
        // The row above belongs to another band, so writing its result to the real row would blend
        // it twice.
        normalTable_.push_back(scratch ? scratch_.data()
                                       : reinterpret_cast<Normal*>(normalRows[y]));
        continue;
      }
      Bump* heights = bumps_.data() + std::size_t{width} * i;
      const unsigned char* bumpRow = in_.bumpRows[y];
      // Stepping by the channel count takes the first sample of each pixel and skips alpha.
      for (std::uint32_t x = 0; x < width; ++x) {
        heights[x] = static_cast<Bump>(
            sampleAt(bumpRow, std::size_t{x} * in_.bump.channels, in_.bump.bitDepth));
      }
      bumpTable_.push_back(heights);
      Normal* rgb = normals_.data() + 3 * std::size_t{width} * i;
      // The extra row's normals are not loaded, since whatever comes out for it is never copied
      // back.
      if (!scratch) {
        const unsigned char* row = normalRows[y];
        for (std::uint32_t x = 0; x < width; ++x) {
          for (std::size_t c = 0; c < 3; ++c) {
            rgb[3 * std::size_t{x} + c] = static_cast<Normal>(
                sampleAt(row, std::size_t{x} * in_.normal.channels + c, in_.normal.bitDepth));
          }
        }
      }
      normalTable_.push_back(rgb);
    }
    // With wrapped edges the library pairs the first row of this small image with its last, which
    // spoils only the extra row when there is one.
    normweave::blend(bumpTable_.data(), normalTable_.data(), width, count, in_.scale, false,
                     {in_.green, 1, in_.edges});
    if (direct_) return;
    // Starts past the extra row: with first = 4 and a row above, row 4 is table entry 1.
    for (std::uint32_t y = first; y < last; ++y) {
      const Normal* rgb = normalTable_[y - first + (above ? 1 : 0)];
      unsigned char* row = normalRows[y];
      for (std::uint32_t x = 0; x < width; ++x) {
        for (std::size_t c = 0; c < 3; ++c) {
          const std::size_t at = std::size_t{x} * in_.normal.channels + c;
          const unsigned v = rgb[3 * std::size_t{x} + c];
          if (sizeof(Normal) == 1) {
            row[at] = static_cast<unsigned char>(v);
          } else {
            row[2 * at] = static_cast<unsigned char>(v >> 8);
            row[2 * at + 1] = static_cast<unsigned char>(v);
          }
        }
      }
    }
  }

 private:
  // Copies the pointer to the bump rows, not the rows, so they must outlive the blender.
  StageInputs in_;
  bool direct_;
  std::vector<Normal> scratch_;
  std::vector<Bump> bumps_;
  std::vector<Normal> normals_;
  std::vector<const Bump*> bumpTable_;
  std::vector<Normal*> normalTable_;
};

template <typename Bump, typename Normal>
class Stage : public BlendStage {
 public:
  explicit Stage(const StageInputs& inputs) : inputs_(inputs) {}
  std::unique_ptr<RangeBlender> blender() const override {
    return std::make_unique<Blender<Bump, Normal>>(inputs_);
  }
  // Row y reads the bump rows y - 1 and y; wrapped, row 0 also reads the last.
  std::uint32_t bumpRowsFor(std::uint32_t last) const override {
    return inputs_.edges == normweave::Edges::kWrap ? inputs_.height : last;
  }

 private:
  StageInputs inputs_;
};

template <typename Bump>
std::unique_ptr<BlendStage> stageWithHeights(const StageInputs& inputs) {
  if (inputs.normal.bitDepth == 16) return std::make_unique<Stage<Bump, std::uint16_t>>(inputs);
  return std::make_unique<Stage<Bump, unsigned char>>(inputs);
}

}  // namespace

std::unique_ptr<BlendStage> batchStageFor(const StageInputs& inputs) {
  if (inputs.bump.bitDepth == 16) return stageWithHeights<std::uint16_t>(inputs);
  return stageWithHeights<unsigned char>(inputs);
}

}  // namespace batch
