/*
 * Cuts the image into bands that threads claim top first from an atomic counter, blend without the
 * lock and mark done under the mutex. The consumer goes by readyRows_, the end of the unbroken run
 * of done bands. One condition variable serves both the workers waiting for input and the consumer
 * waiting for rows. start() and waitForRows() have to stay on one thread, because workers_ and
 * maxWorkers_ are used without the lock.
 */
#include "blend_ahead.h"

#include <system_error>

#include "normweave/blend.h"

namespace {

// Bands of about this many pixels: small enough that the encoder soon has
// its first rows, large enough that handing one out costs little.
constexpr std::uint64_t kBandPixels = 1 << 17;

}  // namespace

std::uint32_t BlendAhead::bandRowsFor(std::uint32_t width, std::uint32_t height) {
  std::uint64_t rows = width == 0 ? height : kBandPixels / width;
  // Width 1024 gives 131072 / 1024 = 128 rows; a width above 131072 divides to 0 and is raised to
  // 1.
  return static_cast<std::uint32_t>(rows < 1 ? 1 : rows > height ? height : rows);
}

BlendAhead::BlendAhead(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
                       std::uint32_t width, std::uint32_t height, double scale, bool tiled)
    : BlendAhead(bumpRows, normalRows, width, height, scale, tiled, height) {}

BlendAhead::BlendAhead(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
                       std::uint32_t width, std::uint32_t height, double scale, bool tiled,
                       std::uint32_t availableRows)
    : bumpRows_(bumpRows),
      normalRows_(normalRows),
      width_(width),
      height_(height),
      scale_(scale),
      tiled_(tiled),
      bandRows_(bandRowsFor(width, height)),
      bands_(bandRows_ == 0 ? 0 : (height + bandRows_ - 1) / bandRows_),
      availableRows_(availableRows) {
  done_.assign(bands_, false);
}

BlendAhead::~BlendAhead() {
  abandon();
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
    // Lowering the limit to the threads running lets waitForRows() turn to blending bands itself.
    maxWorkers_ = static_cast<unsigned>(workers_.size());  // no more threads to be had
    return false;
  }
  return true;
}

void BlendAhead::setAvailableRows(std::uint32_t rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A lower or equal count is ignored, so a band once due stays due.
  if (rows <= availableRows_.load()) return;
  availableRows_.store(rows);
  ++changes_;
  changed_.notify_all();
}

void BlendAhead::abandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set under the mutex although it is atomic: a thread that has just found its wait condition
  // false could otherwise miss the notification and sleep on.
  stopping_.store(true);
  ++changes_;
  changed_.notify_all();
}

std::uint32_t BlendAhead::bandEnd(std::uint32_t band) const {
  // With 300 rows in bands of 128 the ends are 128, 256 and 300, the last cut back from 384.
  std::uint64_t end = (std::uint64_t{band} + 1) * bandRows_;
  return end < height_ ? static_cast<std::uint32_t>(end) : height_;
}

bool BlendAhead::isDue(std::uint32_t band) const {
  return band < bands_ && bandEnd(band) <= availableRows_.load();
}

void BlendAhead::work() {
  normweave::RowRangeBlender blender(width_, height_, scale_, tiled_);
  for (;;) {
    if (blendNextBand(blender)) continue;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock,
                  [&] { return stopping_.load() || nextBand_.load() >= bands_ || bandDue(); });
    if (stopping_.load() || nextBand_.load() >= bands_) return;
  }
}

bool BlendAhead::blendNextBand(normweave::RowRangeBlender& blender) {
  std::uint32_t band = nextBand_.load();
  do {
    // A failed exchange reloads `band`, so the band now next is tested afresh before it is
    // claimed.
    if (stopping_.load(std::memory_order_relaxed) || !isDue(band)) return false;
  } while (!nextBand_.compare_exchange_weak(band, band + 1));
  blender.blend(bumpRows_, normalRows_, band * bandRows_, bandEnd(band));
  std::lock_guard<std::mutex> lock(mutex_);
  done_[band] = true;
  // Bands may finish out of order: with 128 rows each, band 1 done first publishes nothing, then
  // band 0 moves doneBands_ from 0 to 2 and readyRows_ to 256.
  if (band != doneBands_) return true;
  while (doneBands_ < bands_ && done_[doneBands_]) ++doneBands_;
  readyRows_.store(doneBands_ == bands_ ? height_ : doneBands_ * bandRows_);
  ++changes_;
  changed_.notify_all();
  return true;
}

bool BlendAhead::waitForRows(std::uint32_t rows) {
  if (rows > height_) rows = height_;
  while (readyRows_.load() < rows) {
    if (stopping_.load()) return false;
    std::uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Taken before the checks below, so a change made while they run differs from `seen` and the
      // wait returns at once.
      seen = changes_;
    }
    // Waiting for the first band is no sign that the blend is too slow;
    // waiting for many bands at once (an interlaced image wants them all)
    // calls for every worker there may be. A band that is not due yet waits
    // for its input, which no worker can hurry.
    if (bandDue()) {
      std::uint32_t missing = rows - readyRows_.load();
      bool behind = rows > bandRows_;
      if (behind && addWorker()) {
        if (missing > 2 * std::uint64_t{bandRows_}) {
          while (addWorker()) {
          }
        }
      } else if (workers_.size() >= maxWorkers_ && (behind || maxWorkers_ == 0)) {
        if (!own_)
          own_ = std::make_unique<normweave::RowRangeBlender>(width_, height_, scale_, tiled_);
        if (blendNextBand(*own_)) continue;
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(
        lock, [&] { return readyRows_.load() >= rows || stopping_.load() || changes_ != seen; });
  }
  return true;
}

void BlendAhead::waitFor(void* self, std::uint32_t rows) {
  static_cast<BlendAhead*>(self)->waitForRows(rows);
}
