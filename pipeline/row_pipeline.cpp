#include "pipeline/row_pipeline.h"

#include <cstring>
#include <new>

namespace {

// Bands of about this many pixels: small enough that the writer soon has
// its first rows, large enough that handing one out costs little.
constexpr std::uint64_t kBandPixels = 1 << 17;
// A ring of about this many bytes: a few megabytes beside the bump map's
// whole image, and enough rows for the blend to work ahead of the writer.
constexpr std::uint64_t kRingBytes = std::uint64_t{2} << 20;
// At least this many bands in the ring, whatever the width.
constexpr std::uint32_t kRingBands = 6;

}  // namespace

std::uint32_t RowPipeline::bandRowsFor(const PixelFormat& format, std::uint32_t height) {
  std::uint64_t rows = format.width == 0 ? height : kBandPixels / format.width;
  return static_cast<std::uint32_t>(rows < 1 ? 1 : rows > height ? height : rows);
}

std::uint32_t RowPipeline::ringRowsFor(const PixelFormat& format, std::uint32_t height) {
  std::uint64_t rowBytes = format.rowBytes();
  std::uint64_t rows = rowBytes == 0 ? height : kRingBytes / rowBytes;
  std::uint64_t least = std::uint64_t{kRingBands} * bandRowsFor(format, height);
  if (rows < least) rows = least;
  return static_cast<std::uint32_t>(rows < height ? rows : height);
}

RowPipeline::~RowPipeline() {
  givingUp_.store(true);
  if (bump_) bump_->stop();
  if (bumpFirst_) bumpFirst_->stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopLocked(State::kDraining);
  }
  for (std::thread& worker : workers_) worker.join();
  if (decoder_.joinable()) decoder_.join();
  if (bumpReader_.joinable()) bumpReader_.join();
}

// A thread of the pipeline's, false when none is to be had.
bool RowPipeline::startThread(std::thread& thread, std::function<void()> body) {
  return normweave::startThread(start_, thread, std::move(body));
}

// Moves the state forward to `state` (never back), waking everyone.
void RowPipeline::stopLocked(State state) {
  if (state_ < state) state_ = state;
  ++changes_;
  changed_.notify_all();
}

// The bump map -----------------------------------------------------------------

void RowPipeline::readBumpAhead(RowSource& bump, bool rowByRow) {
  bump_ = &bump;
  bumpByRows_ = rowByRow;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bumpRead_ = Progress{Reader::kThread, false, false, 0};
    bumpRows_ = 0;
  }
  if (startThread(bumpReader_, [this] { readBumpOnThread(); })) return;
  // No thread: it is read whole when it is due.
  std::lock_guard<std::mutex> lock(mutex_);
  bumpRead_.reader = Reader::kCaller;
  bumpByRows_ = false;
}

void RowPipeline::readBumpInRing(RowSource& bump, RowSource* lastRowFirst) {
  bumpFirst_ = lastRowFirst;
  bumpInRing_ = true;
  readBumpAhead(bump, true);
  // With no thread it is read whole, into the source's own rows.
  if (!bumpByRows_) bumpInRing_ = false;
}

void RowPipeline::readBumpOnThread() {
  RowSource& bump = *bump_;
  if (!bumpByRows_) {
    bumpEnded(bump.readWhole());
    return;
  }
  // Its rows go into the ring, or are set aside as a whole read sets them
  // aside, and are decoded into one by one.
  int status = bump.start();
  if (status == 0) status = bumpInRing_ ? setUpBumpRing(bump) : bump.setAsideRows();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bumpRead_.started = status == 0;
    if (status != 0) {
      bumpRead_.ended = true;
      bumpRead_.status = status;
      stopLocked(State::kStopped);  // its rows will never all be there
      return;
    }
    ++changes_;
    changed_.notify_all();
  }
  if (lastRowFirst()) keepLastBumpRow();
  bumpEnded(readBumpRows(bump));
}

// The ring's rows: enough for the bands the normal map's ring holds, and one
// more for the row above the first; each row's place in the table, the last
// row's being the first reading's where there is one. A ring that holds the
// whole image needs no first reading: wrapped, the first band then waits
// for every row, as over rows read whole.
int RowPipeline::setUpBumpRing(RowSource& bump) {
  const std::uint32_t height = bump.height();
  const std::size_t rowBytes = bump.format().rowBytes();
  const std::uint64_t rows = std::uint64_t{ringRowsFor(bump.format(), height)} + 1;
  bumpRingRows_ = static_cast<std::uint32_t>(rows < height ? rows : height);
  {
    // Looked at under the lock by the other threads.
    std::lock_guard<std::mutex> lock(mutex_);
    bumpWhole_ = bumpRingRows_ == height;
  }
  try {
    bumpRing_.resize(std::size_t{bumpRingRows_} * rowBytes);
    bumpSpare_.resize(rowBytes);
    if (lastRowFirst()) bumpLast_.resize(rowBytes);
    bumpTable_.resize(height);
  } catch (const std::bad_alloc&) {
    return 1;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    bumpTable_[y] = bumpRing_.data() + std::size_t{y % bumpRingRows_} * rowBytes;
  }
  if (lastRowFirst() && height > 0) bumpTable_[height - 1] = bumpLast_.data();
  return 0;
}

// The first reading, to its last row, each row decoded over the one before;
// one that fails, or finds another image, stops the run.
void RowPipeline::keepLastBumpRow() {
  RowSource& first = *bumpFirst_;
  int status = first.start();
  const PixelFormat format = bump_->format();
  const PixelFormat found = first.format();
  if (status == 0 && (first.height() != bump_->height() || found.width != format.width ||
                      found.rowBytes() != format.rowBytes())) {
    status = 1;
  }
  // Giving up stops the source too (~RowPipeline): its reading ends at the
  // next row.
  if (status == 0) {
    status = givingUp_.load(std::memory_order_relaxed) ? 1 : first.readLastRow(bumpLast_.data());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (status != 0) {
    bumpChanged_ = true;
    stopLocked(State::kStopped);
    return;
  }
  bumpLastKnown_ = true;
  ++changes_;
  changed_.notify_all();
}

// Reads the bump map's rows, telling of them band by band (its bands are the
// normal map's, of the same width) and at the last row. Read after the
// first reading, the last row must be the one kept.
int RowPipeline::readBumpRows(RowSource& bump) {
  const std::uint32_t height = bump.height();
  const std::uint32_t band = bandRowsFor(bump.format(), height);
  const std::size_t rowBytes = bump.format().rowBytes();
  int status = 0;
  for (std::uint32_t y = 0; y < height && status == 0; ++y) {
    unsigned char* row = bumpRowFor(y);
    status = givingUp_.load(std::memory_order_relaxed) ? 1 : bump.readRow(row);
    if (status != 0) break;
    const bool last = y + 1 == height;
    if (last && lastRowFirst()) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!bumpLastKnown_ || std::memcmp(row, bumpLast_.data(), rowBytes) != 0) {
        bumpChanged_ = true;
        stopLocked(State::kStopped);
      }
    }
    if ((y + 1) % band == 0 || last) {
      std::lock_guard<std::mutex> lock(mutex_);
      bumpRowsLocked(y + 1);
    }
  }
  if (status == 0) status = bump.finish();
  return status;
}

// Where bump row `y` is decoded: its place in the rows set aside, or in the
// ring once no band to come reads the row there before it (waiting for
// that), or the spare row once no rows are wanted (and for the last row
// after a first reading, which is only compared).
unsigned char* RowPipeline::bumpRowFor(std::uint32_t y) {
  if (!bumpInRing_) return bump_->rows()[y];
  std::unique_lock<std::mutex> lock(mutex_);
  auto unwanted = [&] {
    return state_ >= State::kStopped || bumpUnwanted_ || givingUp_.load(std::memory_order_relaxed);
  };
  const bool compared = lastRowFirst() && y + 1 == bumpTable_.size();
  // The row the place holds, y - bumpRingRows_, is to be free.
  const std::uint32_t free = y >= bumpRingRows_ ? y + 1 - bumpRingRows_ : 0;
  if (!compared && !unwanted() && bumpFree_ < free) {
    bumpResumeAt_ = free;
    changed_.wait(lock, [&] { return unwanted() || bumpFree_ >= free; });
    bumpResumeAt_ = 0;
  }
  return compared || unwanted() ? bumpSpare_.data() : bumpTable_[y];
}

// The bump map's rows [0, rows) hold their input; only a band's becoming due
// is worth waking anyone for.
void RowPipeline::bumpRowsLocked(std::uint32_t rows) {
  bool wasReady = blend_ && (nextBand_ >= bands_ || bumpReadyLocked(nextBand_));
  bumpRows_ = rows;
  if (blend_ && !wasReady && bumpReadyLocked(nextBand_)) {
    ++changes_;
    changed_.notify_all();
  }
}

void RowPipeline::bumpEnded(int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  bumpRead_.ended = true;
  bumpRead_.status = status;
  if (status == 0) bumpRows_ = bump_->height();
  // A bump map that fails leaves rows that will never all be there.
  stopLocked(status == 0 ? state_ : State::kStopped);
}

const unsigned char* const* RowPipeline::bumpRows() const {
  if (bumpInRing_) return bumpTable_.data();
  return bump_ ? bump_->rows() : nullptr;
}

bool RowPipeline::bumpChanged() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bumpChanged_;
}

bool RowPipeline::bumpArriving() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (bumpRead_.reader != Reader::kThread || !bumpByRows_) return false;
  changed_.wait(lock, [&] { return bumpRead_.started || bumpRead_.ended; });
  return bumpRead_.started;
}

int RowPipeline::finishBump() {
  std::unique_lock<std::mutex> lock(mutex_);
  // No band reads the ring's rows any more: the rest go into the spare row.
  bumpUnwanted_ = true;
  ++changes_;
  changed_.notify_all();
  if (bumpRead_.reader == Reader::kCaller) {
    lock.unlock();
    bumpEnded(bump_->readWhole());
    lock.lock();
    bumpRead_.reader = Reader::kAllThere;
  }
  lock.unlock();
  if (bumpReader_.joinable()) bumpReader_.join();
  lock.lock();
  return bumpRead_.status;
}

int RowPipeline::readBump(RowSource& bump) {
  bump_ = &bump;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bumpRead_ = Progress{Reader::kCaller, true, false, 0};
    bumpRows_ = 0;
  }
  return finishBump();
}

// The normal map ---------------------------------------------------------------

void RowPipeline::setUp(RowSource& normal) {
  normal_ = &normal;
  height_ = normal.height();
  bandRows_ = bandRowsFor(normal.format(), height_);
  bands_ = bandRows_ == 0 ? 0 : (height_ + bandRows_ - 1) / bandRows_;
  blended_.assign(bands_, false);
}

int RowPipeline::readNormalWhole(RowSource& normal) {
  int status = normal.readWhole();
  if (status != 0) return status;
  setUp(normal);
  rows_.assign(normal.rows(), normal.rows() + height_);
  std::lock_guard<std::mutex> lock(mutex_);
  decoded_ = height_;
  nextRow_ = height_;
  normalRead_ = Progress{};
  return 0;
}

int RowPipeline::readNormalRows(RowSource& normal, std::uint32_t ringRows) {
  if (normal.start() != 0) return 1;
  try {
    setUp(normal);
    if (ringRows == 0) ringRows = ringRowsFor(normal.format(), height_);
    ringRows_ = ringRows > height_ ? height_ : ringRows;
    const std::size_t rowBytes = normal.format().rowBytes();
    ring_.resize(std::size_t{ringRows_} * rowBytes);
    spare_.resize(rowBytes);
    rows_.resize(height_);
  } catch (const std::bad_alloc&) {
    // No memory for the ring: the normal map cannot be read.
    return 1;
  }
  const std::size_t rowBytes = normal.format().rowBytes();
  for (std::uint32_t y = 0; y < height_; ++y) {
    rows_[y] = ring_.data() + std::size_t{y % ringRows_} * rowBytes;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    normalRead_ = Progress{Reader::kThread, true, false, 0};
  }
  if (startThread(decoder_, [this] { decode(); })) return 0;
  // The writer's thread decodes as it needs rows.
  std::lock_guard<std::mutex> lock(mutex_);
  normalRead_.reader = Reader::kCaller;
  return 0;
}

// Decodes the next row, into its place in the ring once that place is free
// (waiting for it when `mayWait`), or into the spare row once the rows are
// not wanted. Called with the lock held; false when the ring is full and
// waiting is not allowed, or the decoding has ended.
bool RowPipeline::decodeRow(std::unique_lock<std::mutex>& lock, bool mayWait) {
  if (normalRead_.ended) return false;
  std::uint32_t y = nextRow_;
  if (state_ != State::kDraining && y - releasedLocked() >= ringRows_) {
    if (!mayWait) return false;
    // The ring is full: wait until a band's worth of places is free rather
    // than wake for each one.
    std::uint64_t wanted = std::uint64_t{y} + bandRows_ - ringRows_;
    resumeAt_ = static_cast<std::uint32_t>(wanted < height_ ? wanted : height_);
    changed_.wait(lock,
                  [&] { return state_ == State::kDraining || releasedLocked() >= resumeAt_; });
    resumeAt_ = 0;
  }
  const bool draining = state_ == State::kDraining;
  unsigned char* row = draining ? spare_.data() : rows_[y];
  lock.unlock();
  int status = normal_->readRow(row);
  if (status == 0 && y + 1 == height_) status = normal_->finish();
  lock.lock();
  nextRow_ = y + 1;
  if (status != 0) {
    endDecoding(status);
  } else if (y + 1 == height_) {
    if (!draining) decoded_ = height_;
    endDecoding(0);
  } else if ((y + 1) % bandRows_ == 0 && !draining) {
    decoded_ = y + 1;
    ++changes_;
    changed_.notify_all();
  }
  return true;
}

void RowPipeline::endDecoding(int status) {
  normalRead_.ended = true;
  normalRead_.status = status;
  // A failure leaves rows that will never all be there.
  stopLocked(status == 0 ? state_ : State::kStopped);
}

void RowPipeline::decode() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (decodeRow(lock, true)) {
  }
}

int RowPipeline::finishNormal() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopLocked(State::kDraining);
  if (normalRead_.reader == Reader::kThread) {
    lock.unlock();
    if (decoder_.joinable()) decoder_.join();
    lock.lock();
  } else {
    while (decodeRow(lock, false)) {
    }
  }
  return normalRead_.status;
}

// Rows whose places the decoder may take again: written, and, while choices
// are made ahead, no longer needed as the row above one whose choice is
// still to be made.
std::uint32_t RowPipeline::releasedLocked() const {
  if (!choice_ || finalRows_ == height_) return written_;
  std::uint32_t needed = finalRows_ > 0 ? finalRows_ - 1 : 0;
  return written_ < needed ? written_ : needed;
}

void RowPipeline::rowsWritten(std::uint32_t rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  written_ = rows;
  if (resumeAt_ != 0 && releasedLocked() >= resumeAt_) changed_.notify_all();
}

// The stages -------------------------------------------------------------------

std::uint32_t RowPipeline::bandEnd(std::uint32_t band) const {
  std::uint64_t end = (std::uint64_t{band} + 1) * bandRows_;
  return end < height_ ? static_cast<std::uint32_t>(end) : height_;
}

bool RowPipeline::bandDueLocked() const {
  return state_ == State::kBlending && nextBand_ < bands_ && bandEnd(nextBand_) <= decoded_ &&
         bumpReadyLocked(nextBand_);
}

// Wrapped, the last row comes from the first reading: the rest are those
// down to the band's last row.
bool RowPipeline::bumpReadyLocked(std::uint32_t band) const {
  const std::uint32_t end = bandEnd(band);
  std::uint32_t needed = blend_->bumpRowsFor(end);
  if (bumpInRing_ && lastRowFirst()) {
    if (!bumpLastKnown_) return false;
    if (needed > end) needed = end;
  }
  return bumpRows_ >= needed;
}

bool RowPipeline::choiceDueLocked() const {
  return choice_ && state_ == State::kBlending && nextChoice_ < bands_ && blended_[nextChoice_] &&
         (nextChoice_ == 0 || blended_[nextChoice_ - 1]);
}

bool RowPipeline::jobDueLocked() const { return choiceDueLocked() || bandDueLocked(); }

bool RowPipeline::allClaimedLocked() const {
  return nextBand_ >= bands_ && (!choice_ || nextChoice_ >= bands_);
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

// Bands [0, blendPrefix_) are blended: the bump rows above the next one's
// row above are free.
void RowPipeline::bumpFreedLocked() {
  while (blendPrefix_ < bands_ && blended_[blendPrefix_]) ++blendPrefix_;
  bumpFree_ = blendPrefix_ == bands_ ? height_
              : blendPrefix_ == 0    ? 0
                                     : blendPrefix_ * bandRows_ - 1;
  if (bumpResumeAt_ != 0 && bumpFree_ >= bumpResumeAt_) changed_.notify_all();
}

void RowPipeline::bandBlendedLocked(std::uint32_t band) {
  if (!choice_) {
    lastStageDoneLocked(blended_, &blendedBands_, band);
    bumpFreedLocked();
    return;
  }
  blended_[band] = true;
  bumpFreedLocked();
  // The band's choices (and the next band's) may be due now.
  ++changes_;
  changed_.notify_all();
}

// Makes the choice of each row of the next band whose rows and the row above
// are final; false when none is due. The first row's is left to the sink.
bool RowPipeline::chooseOneBand(std::unique_lock<std::mutex>& lock) {
  if (!choiceDueLocked()) return false;
  std::uint32_t band = nextChoice_++;
  lock.unlock();
  for (std::uint32_t y = band * bandRows_; y < bandEnd(band); ++y) {
    choices_[y] = y == 0 ? 0 : choice_->choose(rows_[y], rows_[y - 1]);
  }
  lock.lock();
  lastStageDoneLocked(chosen_, &chosenBands_, band);
  return true;
}

// Claims the next band if it is due and blends it; false when none is.
bool RowPipeline::blendOneBand(std::unique_lock<std::mutex>& lock, RangeBlender& blender) {
  if (!bandDueLocked()) return false;
  std::uint32_t band = nextBand_++;
  lock.unlock();
  blender.blend(rows_.data(), band * bandRows_, bandEnd(band));
  lock.lock();
  bandBlendedLocked(band);
  return true;
}

// Does one job that is due, choices first (they are quick and free the
// writer); false when none is.
bool RowPipeline::doOneJob(std::unique_lock<std::mutex>& lock, RangeBlender* blender) {
  if (chooseOneBand(lock)) return true;
  return blender && blendOneBand(lock, *blender);
}

void RowPipeline::work(RangeBlender& blender) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (doOneJob(lock, &blender)) continue;
    changed_.wait(
        lock, [&] { return state_ != State::kBlending || allClaimedLocked() || jobDueLocked(); });
    if (state_ != State::kBlending || allClaimedLocked()) return;
  }
}

// Starts one more worker, its blender made on this thread; false when that
// is not allowed or not possible.
bool RowPipeline::addWorker() {
  if (workers_.size() >= maxWorkers_) return false;
  try {
    // Shared by the thread's body, which a start may copy.
    std::shared_ptr<RangeBlender> blender = blend_->blender();
    workers_.emplace_back();
    if (startThread(workers_.back(), [this, blender] { work(*blender); })) return true;
    workers_.pop_back();
  } catch (const std::bad_alloc&) {
    // No memory for its state (or its place).
  }
  // Those started, and the writer's thread, blend everything.
  maxWorkers_ = static_cast<unsigned>(workers_.size());
  return false;
}

void RowPipeline::setStages(const BlendStage& blend, unsigned workers, const RowChoice* choice) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    blend_ = &blend;
    if (choice) {
      try {
        choices_.assign(height_, 0);
        chosen_.assign(bands_, false);
        choice_ = choice;
      } catch (const std::bad_alloc&) {
        // The sink makes its choices itself, as it always may.
      }
    }
    if (state_ == State::kReading) state_ = State::kBlending;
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
    if (state_ != State::kBlending) return false;
    std::uint64_t seen = changes_;
    if (normalRead_.reader == Reader::kCaller && !jobDueLocked() && decodeRow(lock, false)) {
      continue;
    }
    // Waiting for the first band is no sign that the blend is too slow;
    // waiting for many bands at once (a sink of several passes wants them
    // all) calls for every worker there may be. A band that is not due yet
    // waits for its input, which no worker can hurry.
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
            own_ = blend_->blender();
          } catch (const std::bad_alloc&) {
            // Without memory for its own state this thread only waits; with
            // no worker either, nothing can blend.
          }
          lock.lock();
          if (!own_ && workers_.empty()) {
            stopLocked(State::kStopped);
            return false;
          }
        }
        if (doOneJob(lock, own_.get())) continue;
      }
    }
    changed_.wait(
        lock, [&] { return finalRows_ >= rows || state_ != State::kBlending || changes_ != seen; });
  }
  return true;
}

// The writer -------------------------------------------------------------------

int RowPipeline::run(const BlendStage& blend, unsigned workers, RowSink& sink) {
  if (!normal_) return 1;
  {
    // A wrapped blend over a ring needs the last row read first, unless the
    // ring holds every row.
    std::lock_guard<std::mutex> lock(mutex_);
    if (bumpInRing_ && !bumpFirst_ && !bumpWhole_ && bands_ > 0 &&
        blend.bumpRowsFor(bandEnd(0)) > bandEnd(0)) {
      return 1;
    }
  }
  if (sink.start() != 0) return 1;
  const int passes = sink.passes();
  // The sink's choice is made ahead, on the workers, where it asks for one:
  // the writer's thread then only writes.
  setStages(blend, workers, passes == 1 ? sink.choiceAhead() : nullptr);
  bool written = writeRows(sink, passes);
  {
    // Every band is done, or none is wanted any more: the workers go.
    std::lock_guard<std::mutex> lock(mutex_);
    stopLocked(State::kStopped);
  }
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  {
    // The stage and the sink's choice are the caller's, and may go once this
    // returns, while the bump map may still be read ahead: nothing may look
    // at them after this.
    std::lock_guard<std::mutex> lock(mutex_);
    blend_ = nullptr;
    choice_ = nullptr;
  }
  return written ? 0 : 1;
}

bool RowPipeline::writeRows(RowSink& sink, int passes) {
  // Each pass of an interlaced image goes over all the rows.
  if (passes > 1 && (ringRows_ != 0 || !waitFinal(height_))) return false;
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < height_; ++y) {
      if (passes == 1 && !waitFinal(y + 1)) return false;
      int status = choice_ ? sink.writeRow(rows_[y], choices_[y]) : sink.writeRow(rows_[y]);
      if (status != 0) return false;
      if (passes == 1) rowsWritten(y + 1);
    }
  }
  return true;
}
