// The normal-map operations (renormalize, flip green, reconstruct z, detail,
// normals from heights) as stages of the pipeline, over bands of its rows.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "normweave/operations.h"
#include "pipeline/blend_stage.h"
#include "rows/pixel_format.h"

enum class NormalOperation { kRenormalize, kFlipGreen, kReconstructZ, kDetail, kFromHeight };

/// What an operation is given. The pipeline's own rows (`rows`' format, at
/// the output's depth) are the normal map changed in place: the input of
/// the operations of one map, the base map of detail, and for kFromHeight
/// rows of RGB whose samples are only written. The second map's rows (PNG's
/// byte order, its own depth) are the detail map, or the height map whose
/// first sample a pixel is its height. The options' channel counts, depths
/// and validation are taken from the formats, the rest as given.
struct OperationInputs {
  NormalOperation operation = NormalOperation::kRenormalize;
  PixelFormat rows;
  const unsigned char* const* secondRows = nullptr;
  PixelFormat second;
  std::uint32_t height = 0;
  normweave::Green green = normweave::Green::kDown;
  normweave::DetailMethod method = normweave::DetailMethod::kRnm;
  normweave::ZSource source = normweave::ZSource::kRg;
  normweave::HeightOptions heights;  // kernel, edges and scale
};

/// An operation's stage: its blenders add the texels they check to the
/// stage's counts.
class OperationStage : public BlendStage {
 public:
  explicit OperationStage(const OperationInputs& inputs) : inputs_(inputs) {}
  std::unique_ptr<RangeBlender> blender() const override;
  std::uint32_t bumpRowsFor(std::uint32_t last) const override;

  /// The counts of every band done so far.
  normweave::NormalCounts counts() const { return {offUnit_.load(), negativeZ_.load()}; }
  void add(const normweave::NormalCounts& counts) const {
    offUnit_.fetch_add(counts.offUnit, std::memory_order_relaxed);
    negativeZ_.fetch_add(counts.negativeZ, std::memory_order_relaxed);
  }
  const OperationInputs& inputs() const { return inputs_; }

 private:
  OperationInputs inputs_;
  mutable std::atomic<std::uint64_t> offUnit_{0};
  mutable std::atomic<std::uint64_t> negativeZ_{0};
};

/// The stage for `inputs`, or null where the formats are not the
/// operation's: rows of 8- or 16-bit RGB or RGBA (RGBA for ZSource::kAg;
/// RGB for kFromHeight), a detail map of the same and a height map of 8- or
/// 16-bit grey, grey with alpha or 8-bit palette, of the same width.
std::unique_ptr<OperationStage> operationStageFor(const OperationInputs& inputs);
