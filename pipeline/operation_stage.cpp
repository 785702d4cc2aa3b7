#include "pipeline/operation_stage.h"

#include <type_traits>
#include <vector>

#include "pipeline/row_pipeline.h"

namespace {

using normweave::Band;
using normweave::NormalCounts;

// A sample of `fromDepth` bits at `toDepth` bits, as the output's depth is
// made: x 257 wider, rounded narrower.
unsigned atDepth(unsigned v, int fromDepth, int toDepth) {
  if (fromDepth == toDepth) return v;
  return toDepth == 16 ? v * 257 : (v * 255 + 32767) / 65535;
}

bool isFromHeight(const OperationInputs& in) {
  return in.operation == NormalOperation::kFromHeight;
}

// Runs the operation over bands of rows of samples of type T (the output's)
// with a second map of samples of type H (heights at their own depth; the
// detail map at the output's). Rows of 8-bit samples, and 8-bit grey
// heights, are used where they are; others are copied, the rows a band
// reads, into rows of the library's samples set aside when the blender is
// made, and the results copied back. Each band's counts go to the stage.
template <typename T, typename H>
class OperationBlender : public RangeBlender {
 public:
  explicit OperationBlender(const OperationStage& stage) : stage_(stage), in_(stage.inputs()) {
    const std::size_t width = in_.rows.width;
    if (!directRows_) {
      table_.resize(in_.height);
      samples_.resize(width * static_cast<std::size_t>(in_.rows.channels) * band_);
    }
    if (in_.secondRows && !directSecond_) {
      secondTable_.resize(in_.height);
      const std::size_t rows = isFromHeight(in_) ? std::size_t{band_} + 2 : band_;
      secondSamples_.resize(width * secondChannels() * rows);
    }
  }

  void blend(unsigned char* const* rows, std::uint32_t first, std::uint32_t last) override {
    if (last > in_.height) last = in_.height;
    while (first < last) {
      const std::uint32_t end = last - first > band_ ? first + band_ : last;
      blendBand(rows, first, end);
      first = end;
    }
  }

 private:
  // The second map's samples a pixel as the library reads them: one height,
  // or the detail map's channels.
  std::size_t secondChannels() const {
    return isFromHeight(in_) ? 1 : static_cast<std::size_t>(in_.second.channels);
  }
  unsigned outputChannels() const {
    if (isFromHeight(in_)) return 3;
    const bool ag =
        in_.operation == NormalOperation::kReconstructZ && in_.source == normweave::ZSource::kAg;
    return ag ? 3 : static_cast<unsigned>(in_.rows.channels);
  }

  void blendBand(unsigned char* const* rows, std::uint32_t first, std::uint32_t last) {
    T* const* table = directRows_ ? reinterpret_cast<T* const*>(rows) : table_.data();
    if (!directRows_) takeRows(rows, first, last);
    const H* const* second = nullptr;
    if (in_.secondRows) {
      second = directSecond_ ? reinterpret_cast<const H* const*>(in_.secondRows)
                             : takeSecond(first, last);
    }
    const Band band{in_.rows.width, in_.height, first, last};
    stage_.add(apply(table, second, band));
    if (!directRows_) putRows(rows, first, last);
  }

  NormalCounts apply(T* const* rows, const H* const* second, const Band& band) const {
    const unsigned channels = static_cast<unsigned>(in_.rows.channels);
    switch (in_.operation) {
      case NormalOperation::kRenormalize:
        return normweave::renormalizeBand(rows, rows, band, {channels, in_.green, true});
      case NormalOperation::kFlipGreen:
        return normweave::flipGreenBand(rows, rows, band, {channels, in_.green, true});
      case NormalOperation::kReconstructZ:
        return normweave::reconstructZBand(rows, rows, band,
                                           {in_.source, channels, in_.green, true});
      case NormalOperation::kDetail:
        if constexpr (std::is_same<T, H>::value) {
          const unsigned detailChannels = static_cast<unsigned>(in_.second.channels);
          return normweave::detailBand(rows, second, rows, band,
                                       {in_.method, channels, detailChannels, in_.green, true});
        }
        break;
      case NormalOperation::kFromHeight: {
        normweave::HeightOptions options = in_.heights;
        options.green = in_.green;
        options.validate = true;
        return normweave::fromHeightBand(second, rows, band, options);
      }
    }
    return {};
  }

  // Rows [first, last) as the library's samples; for normals from heights
  // nothing is read, as every sample is written.
  void takeRows(unsigned char* const* rows, std::uint32_t first, std::uint32_t last) {
    const std::size_t samples = std::size_t{in_.rows.width} * in_.rows.channels;
    for (std::uint32_t y = first; y < last; ++y) {
      T* to = samples_.data() + samples * (y - first);
      table_[y] = to;
      if (isFromHeight(in_)) continue;
      for (std::size_t i = 0; i < samples; ++i) {
        to[i] = static_cast<T>(sampleAt(rows[y], i, in_.rows.bitDepth));
      }
    }
  }

  void putRows(unsigned char* const* rows, std::uint32_t first, std::uint32_t last) const {
    const std::size_t samples = std::size_t{in_.rows.width} * outputChannels();
    for (std::uint32_t y = first; y < last; ++y) {
      const T* from = table_[y];
      for (std::size_t i = 0; i < samples; ++i) {
        storeSample(rows[y], i, in_.rows.bitDepth, from[i]);
      }
    }
  }

  // The second map's rows the band reads, copied: rows [first, last) of the
  // detail map, or the height rows first - 1 to last, beyond the image's
  // edges as the edges say.
  const H* const* takeSecond(std::uint32_t first, std::uint32_t last) {
    H* at = secondSamples_.data();
    const std::size_t width = in_.rows.width;
    const std::size_t channels = secondChannels();
    const int toDepth = isFromHeight(in_) ? in_.second.bitDepth : in_.rows.bitDepth;
    auto copy = [&](std::uint32_t y) {
      const unsigned char* row = in_.secondRows[y];
      const std::size_t stride = static_cast<std::size_t>(in_.second.channels);
      for (std::size_t x = 0; x < width; ++x) {
        for (std::size_t c = 0; c < channels; ++c) {
          const unsigned v = sampleAt(row, x * stride + c, in_.second.bitDepth);
          at[x * channels + c] = static_cast<H>(atDepth(v, in_.second.bitDepth, toDepth));
        }
      }
      secondTable_[y] = at;
      at += width * channels;
    };
    if (!isFromHeight(in_)) {
      for (std::uint32_t y = first; y < last; ++y) copy(y);
      return secondTable_.data();
    }
    const bool wraps = in_.heights.edges == normweave::HeightEdges::kWrap;
    const std::uint32_t top = first > 0 ? first - 1 : wraps ? in_.height - 1 : 0;
    const std::uint32_t bottom = last < in_.height ? last : wraps ? 0 : in_.height - 1;
    copy(top);
    for (std::uint32_t y = first; y < last; ++y) copy(y);
    copy(bottom);
    return secondTable_.data();
  }

  const OperationStage& stage_;
  const OperationInputs in_;
  std::uint32_t band_ = RowPipeline::bandRowsFor(in_.rows, in_.height);
  bool directRows_ = std::is_same<T, unsigned char>::value;
  bool directSecond_ = std::is_same<H, unsigned char>::value &&
                       (isFromHeight(in_) ? in_.second.channels == 1 : in_.second.bitDepth == 8);
  std::vector<T*> table_;              // by row of the image, those of the band set
  std::vector<const H*> secondTable_;  // likewise
  std::vector<T> samples_;
  std::vector<H> secondSamples_;
};

bool normalRows(const PixelFormat& format) { return kBatchTakes.normal(format); }

bool formatsFit(const OperationInputs& in) {
  switch (in.operation) {
    case NormalOperation::kFromHeight:
      return in.rows.colour() && !in.rows.alpha && normalRows(in.rows) && in.secondRows &&
             kBatchTakes.height(in.second) && in.second.width == in.rows.width;
    case NormalOperation::kDetail:
      return normalRows(in.rows) && in.secondRows && normalRows(in.second) &&
             in.second.width == in.rows.width;
    case NormalOperation::kReconstructZ:
      return normalRows(in.rows) && (in.source == normweave::ZSource::kRg || in.rows.alpha);
    default:
      return normalRows(in.rows);
  }
}

template <typename T>
std::unique_ptr<RangeBlender> blenderOf(const OperationStage& stage) {
  const OperationInputs& in = stage.inputs();
  if (isFromHeight(in) && in.second.bitDepth == 16) {
    return std::make_unique<OperationBlender<T, std::uint16_t>>(stage);
  }
  if (isFromHeight(in)) return std::make_unique<OperationBlender<T, unsigned char>>(stage);
  return std::make_unique<OperationBlender<T, T>>(stage);
}

}  // namespace

std::unique_ptr<RangeBlender> OperationStage::blender() const {
  if (inputs_.rows.bitDepth == 16) return blenderOf<std::uint16_t>(*this);
  return blenderOf<unsigned char>(*this);
}

// Detail reads the detail rows of its band; normals from heights the rows
// above and below it too, and wrapped, the first band the last row and the
// last band the first.
std::uint32_t OperationStage::bumpRowsFor(std::uint32_t last) const {
  switch (inputs_.operation) {
    case NormalOperation::kDetail:
      return last;
    case NormalOperation::kFromHeight:
      if (inputs_.heights.edges == normweave::HeightEdges::kWrap) return inputs_.height;
      return last < inputs_.height ? last + 1 : inputs_.height;
    default:
      return 0;
  }
}

std::unique_ptr<OperationStage> operationStageFor(const OperationInputs& inputs) {
  if (!formatsFit(inputs)) return nullptr;
  return std::make_unique<OperationStage>(inputs);
}
