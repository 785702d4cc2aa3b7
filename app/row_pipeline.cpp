#include "row_pipeline.h"

#include <new>
#include <system_error>

#include "png_filters.h"
#include "png_image.h"
#include "png_writer.h"
#include "signal_cleanup.h"

namespace {

// Bands of about this many pixels: small enough that the encoder soon has
// its first rows, large enough that handing one out costs little.
constexpr std::uint64_t kBandPixels = 1 << 17;
// A ring of about this many bytes: a few megabytes beside the bump map's
// whole image, and enough rows for the blend to work ahead of the encoder.
constexpr std::uint64_t kRingBytes = std::uint64_t{2} << 20;
// At least this many bands in the ring, whatever the width.
constexpr std::uint32_t kRingBands = 6;

}  // namespace

std::uint32_t RowPipeline::bandRowsFor(std::uint32_t width, std::uint32_t height) {
  std::uint64_t rows = width == 0 ? height : kBandPixels / width;
  return static_cast<std::uint32_t>(rows < 1 ? 1 : rows > height ? height : rows);
}

std::uint32_t RowPipeline::ringRowsFor(std::uint32_t width, std::uint32_t height) {
  std::uint64_t rows = width == 0 ? height : kRingBytes / (3 * std::uint64_t{width});
  std::uint64_t least = std::uint64_t{kRingBands} * bandRowsFor(width, height);
  if (rows < least) rows = least;
  return static_cast<std::uint32_t>(rows < height ? rows : height);
}

RowPipeline::RowPipeline(unsigned char* const* rows, std::uint32_t width, std::uint32_t height)
    : width_(width),
      height_(height),
      bandRows_(bandRowsFor(width, height)),
      bands_(bandRows_ == 0 ? 0 : (height + bandRows_ - 1) / bandRows_),
      ringRows_(height),
      rows_(rows, rows + height),
      decoded_(height),
      bumpRows_(height),
      nextRow_(height),
      blended_(bands_, false),
      decodeEnded_(true) {}

RowSource RowSource::of(PngImage& image) {
  return RowSource{[](void* context, unsigned char* row) {
                     return static_cast<PngImage*>(context)->readRow(row);
                   },
                   [](void* context) { return static_cast<PngImage*>(context)->finishRows(); },
                   &image, image.rowBytes()};
}

RowPipeline::RowPipeline(const RowSource& source, std::uint32_t width, std::uint32_t height,
                         std::uint32_t ringRows)
    : source_(source),
      width_(width),
      height_(height),
      bandRows_(bandRowsFor(width, height)),
      bands_(bandRows_ == 0 ? 0 : (height + bandRows_ - 1) / bandRows_),
      ringRows_(ringRows < 1        ? 1
                : ringRows > height ? height
                                    : ringRows),
      spare_(source.rowBytes),
      bumpRows_(height),
      blended_(bands_, false) {
  std::size_t rowBytes = source.rowBytes;
  ring_.resize(std::size_t{ringRows_} * rowBytes);
  rows_.resize(height_);
  for (std::uint32_t y = 0; y < height_; ++y) {
    rows_[y] = ring_.data() + std::size_t{y % ringRows_} * rowBytes;
  }
  try {
    signalcleanup::Held held;  // the thread takes none of the signals
    decoder_ = std::thread(&RowPipeline::decode, this);
    decoding_ = true;
  } catch (const std::exception&) {
    // No thread (or no memory for one): the encoder's thread decodes as it
    // needs rows.
  }
}

RowPipeline::~RowPipeline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    discarding_ = true;
    ++changes_;
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  if (decoder_.joinable()) decoder_.join();
}

// The decoder ---------------------------------------------------------------

// Decodes the next row, into its place in the ring once that place is free
// (waiting for it when `mayWait`), or into the spare row once the rows are
// not wanted. Called with the lock held; false when the ring is full and
// waiting is not allowed, or the decoding has ended.
bool RowPipeline::decodeRow(std::unique_lock<std::mutex>& lock, bool mayWait) {
  if (decodeEnded_) return false;
  std::uint32_t y = nextRow_;
  if (!discarding_ && y - releasedLocked() >= ringRows_) {
    if (!mayWait) return false;
    // The ring is full: wait until a band's worth of places is free rather
    // than wake for each one.
    std::uint64_t wanted = std::uint64_t{y} + bandRows_ - ringRows_;
    resumeAt_ = static_cast<std::uint32_t>(wanted < height_ ? wanted : height_);
    changed_.wait(lock, [&] { return discarding_ || releasedLocked() >= resumeAt_; });
    resumeAt_ = 0;
  }
  unsigned char* row = discarding_ ? spare_.data() : rows_[y];
  lock.unlock();
  int status = source_.readRow(source_.context, row);
  if (status == 0 && y + 1 == height_) status = source_.finish(source_.context);
  lock.lock();
  nextRow_ = y + 1;
  if (status != 0) {
    endDecoding(status);
  } else if (y + 1 == height_) {
    if (!discarding_) decoded_ = height_;
    endDecoding(0);
  } else if ((y + 1) % bandRows_ == 0 && !discarding_) {
    decoded_ = y + 1;
    ++changes_;
    changed_.notify_all();
  }
  return true;
}

void RowPipeline::endDecoding(int status) {
  decodeStatus_ = status;
  decodeEnded_ = true;
  if (status != 0) stopping_ = true;  // the rows will never all be there
  ++changes_;
  changed_.notify_all();
}

void RowPipeline::decode() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (decodeRow(lock, true)) {
  }
}

int RowPipeline::finishDecoding() {
  std::unique_lock<std::mutex> lock(mutex_);
  discarding_ = true;
  stopping_ = true;  // nothing more is blended
  ++changes_;
  changed_.notify_all();
  if (decoding_) {
    lock.unlock();
    if (decoder_.joinable()) decoder_.join();
    lock.lock();
  } else {
    while (decodeRow(lock, false)) {
    }
  }
  return decodeStatus_;
}

std::uint32_t RowPipeline::finalRows() {
  std::lock_guard<std::mutex> lock(mutex_);
  return finalRows_;
}

std::uint32_t RowPipeline::reusableRows() {
  std::lock_guard<std::mutex> lock(mutex_);
  return releasedLocked();
}

// Rows whose places the decoder may take again: encoded, and, while filters
// are chosen ahead, no longer needed as the row above one whose filter is
// still to be chosen.
std::uint32_t RowPipeline::releasedLocked() const {
  if (!choosing_ || finalRows_ == height_) return encoded_;
  std::uint32_t needed = finalRows_ > 0 ? finalRows_ - 1 : 0;
  return encoded_ < needed ? encoded_ : needed;
}

void RowPipeline::rowsEncoded(std::uint32_t rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  encoded_ = rows;
  if (resumeAt_ != 0 && releasedLocked() >= resumeAt_) changed_.notify_all();
}

// The blend -----------------------------------------------------------------

std::uint32_t RowPipeline::bandEnd(std::uint32_t band) const {
  std::uint64_t end = (std::uint64_t{band} + 1) * bandRows_;
  return end < height_ ? static_cast<std::uint32_t>(end) : height_;
}

bool RowPipeline::bandDueLocked() const {
  return blending_ && !stopping_ && nextBand_ < bands_ && bandEnd(nextBand_) <= decoded_ &&
         bumpReadyLocked(nextBand_);
}

// A band's rows read the bump map's rows down to their own (and, tiled, the
// last row, above the first).
bool RowPipeline::bumpReadyLocked(std::uint32_t band) const {
  return bumpRows_ >= (blend_.tiled ? height_ : bandEnd(band));
}

void RowPipeline::awaitBumpRows() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!blending_) bumpRows_ = 0;
}

void RowPipeline::bumpRowsDecoded(std::uint32_t rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool wasReady = nextBand_ >= bands_ || bumpReadyLocked(nextBand_);
  bumpRows_ = rows < height_ ? rows : height_;
  // Only a band's becoming due is worth waking anyone for.
  if (!wasReady && bumpReadyLocked(nextBand_)) {
    ++changes_;
    changed_.notify_all();
  }
}

void RowPipeline::bumpFailed() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;  // the rows will never all be there
  ++changes_;
  changed_.notify_all();
}

bool RowPipeline::choiceDueLocked() const {
  return choosing_ && !stopping_ && nextChoice_ < bands_ && blended_[nextChoice_] &&
         (nextChoice_ == 0 || blended_[nextChoice_ - 1]);
}

bool RowPipeline::jobDueLocked() const { return choiceDueLocked() || bandDueLocked(); }

bool RowPipeline::allClaimedLocked() const {
  return nextBand_ >= bands_ && (!choosing_ || nextChoice_ >= bands_);
}

// Marks `band` done by the last stage, whose bands [0, *doneBands) are all
// done: when that prefix grows, its rows are final.
void RowPipeline::lastStageDoneLocked(std::vector<bool>& done, std::uint32_t* doneBands,
                                      std::uint32_t band) {
  done[band] = true;
  if (band != *doneBands) return;
  while (*doneBands < bands_ && done[*doneBands]) ++*doneBands;
  finalRows_ = *doneBands == bands_ ? height_ : *doneBands * bandRows_;
  ++changes_;
  changed_.notify_all();
}

void RowPipeline::bandBlendedLocked(std::uint32_t band) {
  if (!choosing_) {
    lastStageDoneLocked(blended_, &blendedBands_, band);
    return;
  }
  blended_[band] = true;
  // The band's filters (and the next band's) may be due now.
  ++changes_;
  changed_.notify_all();
}

void RowPipeline::bandChosenLocked(std::uint32_t band) {
  lastStageDoneLocked(chosen_, &chosenBands_, band);
}

// Chooses the filter of each row of the next band whose rows and the row
// above are final, as libpng would; false when none is due. The first row's
// is left to libpng.
bool RowPipeline::chooseOneBand(std::unique_lock<std::mutex>& lock) {
  if (!choiceDueLocked()) return false;
  std::uint32_t band = nextChoice_++;
  lock.unlock();
  const std::size_t rowBytes = 3 * std::size_t{width_};
  for (std::uint32_t y = band * bandRows_; y < bandEnd(band); ++y) {
    filters_[y] = static_cast<unsigned char>(
        y == 0 ? 0 : chooseRowFilter(rows_[y], rows_[y - 1], rowBytes, 3));
  }
  lock.lock();
  bandChosenLocked(band);
  return true;
}

// Does one job that is due, filters first (they are quick and free the
// encoder); false when none is.
bool RowPipeline::doOneJob(std::unique_lock<std::mutex>& lock,
                           normweave::RowRangeBlender* blender) {
  if (chooseOneBand(lock)) return true;
  return blender && blendOneBand(lock, *blender);
}

// Claims the next band if it is due and blends it; false when none is.
bool RowPipeline::blendOneBand(std::unique_lock<std::mutex>& lock,
                               normweave::RowRangeBlender& blender) {
  if (!bandDueLocked()) return false;
  std::uint32_t band = nextBand_++;
  lock.unlock();
  blender.blend(blend_.bumpRows, rows_.data(), band * bandRows_, bandEnd(band));
  lock.lock();
  bandBlendedLocked(band);
  return true;
}

void RowPipeline::work(std::unique_ptr<normweave::RowRangeBlender> blender) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (doOneJob(lock, blender.get())) continue;
    changed_.wait(lock, [&] { return stopping_ || allClaimedLocked() || jobDueLocked(); });
    if (stopping_ || allClaimedLocked()) return;
  }
}

// Starts one more worker, its blender made on this thread; false when that
// is not allowed or not possible.
bool RowPipeline::addWorker() {
  if (workers_.size() >= maxWorkers_) return false;
  try {
    auto blender =
        std::make_unique<normweave::RowRangeBlender>(width_, height_, blend_.scale, blend_.tiled);
    signalcleanup::Held held;  // the thread takes none of the signals
    workers_.emplace_back(&RowPipeline::work, this, std::move(blender));
  } catch (const std::exception&) {
    // No more threads, or no memory for one's state: those started, and
    // the encoder's thread, blend everything.
    maxWorkers_ = static_cast<unsigned>(workers_.size());
    return false;
  }
  return true;
}

void RowPipeline::setBlend(const BlendSetup& blend, unsigned workers, bool chooseFilters) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (blending_) return;
    if (chooseFilters) {
      try {
        filters_.assign(height_, 0);
        chosen_.assign(bands_, false);
        choosing_ = true;
      } catch (const std::bad_alloc&) {
        // libpng chooses the filters itself, as it always may.
      }
    }
    blend_ = blend;
    blending_ = true;
    ++changes_;
  }
  maxWorkers_ = workers < bands_ ? workers : bands_;
  addWorker();
}

// Returns true once rows [0, rows) are final, false if the pipeline stops
// first. While they are not, adds a worker when more are allowed, else does
// jobs that are due itself (and decodes rows, when there is no decoder
// thread).
bool RowPipeline::waitFinal(std::uint32_t rows) {
  if (rows > height_) rows = height_;
  std::unique_lock<std::mutex> lock(mutex_);
  while (finalRows_ < rows) {
    if (stopping_) return false;
    std::uint64_t seen = changes_;
    if (!decoding_ && !jobDueLocked() && decodeRow(lock, false)) continue;
    // Waiting for the first band is no sign that the blend is too slow;
    // waiting for many bands at once (an interlaced image wants them all)
    // calls for every worker there may be. A band that is not due yet waits
    // for its input, which no worker can hurry.
    if (jobDueLocked()) {
      std::uint32_t missing = rows - finalRows_;
      bool behind = rows > bandRows_;
      lock.unlock();
      bool added = behind && addWorker();
      if (added && missing > 2 * std::uint64_t{bandRows_}) {
        while (addWorker()) {
        }
      }
      lock.lock();
      if (!added && workers_.size() >= maxWorkers_ && (behind || maxWorkers_ == 0)) {
        if (!own_) {
          lock.unlock();
          try {
            own_ = std::make_unique<normweave::RowRangeBlender>(width_, height_, blend_.scale,
                                                                blend_.tiled);
          } catch (const std::bad_alloc&) {
            // Without memory for its own state this thread only waits; with
            // no worker either, nothing can blend.
          }
          lock.lock();
          if (!own_ && workers_.empty()) {
            stopping_ = true;
            ++changes_;
            changed_.notify_all();
            return false;
          }
        }
        if (doOneJob(lock, own_.get())) continue;
      }
    }
    changed_.wait(lock, [&] { return finalRows_ >= rows || stopping_ || changes_ != seen; });
  }
  return true;
}

bool RowPipeline::blendThrough(const BlendSetup& blend, unsigned workers, std::uint32_t rows,
                               bool chooseFilters) {
  setBlend(blend, workers, chooseFilters);
  return waitFinal(rows);
}

unsigned char RowPipeline::filterOf(std::uint32_t row) const {
  return choosing_ ? filters_[row] : 0;
}

// The encoder ---------------------------------------------------------------

bool RowPipeline::run(const BlendSetup& blend, unsigned workers, PngWriter& writer) {
  const int passes = writer.passes();
  // libpng's filter choice is made ahead, on the workers, where the writer
  // takes it: the encoder's thread then only filters and compresses.
  setBlend(blend, workers, passes == 1 && writer.takesFilters());
  // Each pass of an interlaced image goes over all the rows.
  if (passes > 1 && (ringRows_ < height_ || !waitFinal(height_))) return false;
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < height_; ++y) {
      if (passes == 1 && !waitFinal(y + 1)) return false;
      int written = choosing_ ? writer.writeRow(rows_[y], filters_[y]) : writer.writeRow(rows_[y]);
      if (written != 0) return false;
      if (passes == 1) rowsEncoded(y + 1);
    }
  }
  return true;
}
