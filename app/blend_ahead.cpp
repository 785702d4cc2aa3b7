#include "blend_ahead.h"

#include <system_error>

#include "blend_internal.h"

namespace {

// Bands of about this many pixels: small enough that the encoder soon has
// its first rows, large enough that a band's setup costs little.
constexpr std::uint64_t kBandPixels = 1 << 17;

}  // namespace

BlendAhead::BlendAhead(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
                       std::uint32_t width, std::uint32_t height, double scale, bool tiled)
    : bumpRows_(bumpRows),
      normalRows_(normalRows),
      width_(width),
      height_(height),
      scale_(scale),
      tiled_(tiled) {
  std::uint64_t rows = width == 0 ? height : kBandPixels / width;
  bandRows_ = static_cast<std::uint32_t>(rows < 1 ? 1 : rows > height ? height : rows);
  bands_ = bandRows_ == 0 ? 0 : (height + bandRows_ - 1) / bandRows_;
  done_.assign(bands_, false);
}

BlendAhead::~BlendAhead() {
  stopping_.store(true);
  for (std::thread& worker : workers_) worker.join();
}

void BlendAhead::start(unsigned workers) {
  maxWorkers_ = workers < bands_ ? workers : bands_;
  addWorker();
}

bool BlendAhead::addWorker() {
  if (workers_.size() >= maxWorkers_) return false;
  try {
    workers_.emplace_back(&BlendAhead::work, this);
  } catch (const std::system_error&) {
    maxWorkers_ = static_cast<unsigned>(workers_.size());  // no more threads to be had
    return false;
  }
  return true;
}

void BlendAhead::work() {
  while (!stopping_.load(std::memory_order_relaxed) && blendNextBand()) {
  }
}

bool BlendAhead::blendNextBand() {
  std::uint32_t band = nextBand_.fetch_add(1);
  if (band >= bands_) return false;
  std::uint32_t first = band * bandRows_;
  std::uint32_t last = first + bandRows_ < height_ ? first + bandRows_ : height_;
  normweave::blendPassRows(bumpRows_, normalRows_, width_, height_, scale_, tiled_, first, last);
  std::lock_guard<std::mutex> lock(mutex_);
  done_[band] = true;
  if (band != doneBands_) return true;
  while (doneBands_ < bands_ && done_[doneBands_]) ++doneBands_;
  std::uint64_t ready = std::uint64_t{doneBands_} * bandRows_;
  readyRows_.store(static_cast<std::uint32_t>(ready < height_ ? ready : height_));
  bandDone_.notify_all();
  return true;
}

void BlendAhead::waitForRows(std::uint32_t rows) {
  if (rows > height_) rows = height_;
  while (readyRows_.load() < rows) {
    // Waiting for the first band is no sign that the blend is too slow;
    // waiting for many bands at once (an interlaced image wants them all)
    // calls for every worker there may be.
    std::uint32_t missing = rows - readyRows_.load();
    bool behind = rows > bandRows_;
    if (behind && addWorker()) {
      if (missing > 2 * std::uint64_t{bandRows_}) {
        while (addWorker()) {
        }
      }
    } else if (workers_.size() >= maxWorkers_ && (behind || maxWorkers_ == 0)) {
      if (blendNextBand()) continue;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    bandDone_.wait(lock, [&] { return readyRows_.load() >= rows; });
  }
}

void BlendAhead::waitFor(void* self, std::uint32_t rows) {
  static_cast<BlendAhead*>(self)->waitForRows(rows);
}
