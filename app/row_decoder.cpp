#include "row_decoder.h"

#include <system_error>

#include "blend_ahead.h"
#include "png_image.h"

namespace {

// A ring of about this many bytes: a few megabytes beside the bump map's
// whole image, and enough rows for the blend to work ahead of the encoder.
constexpr std::uint64_t kRingBytes = std::uint64_t{2} << 20;
// At least this many of the blend's bands, whatever the width.
constexpr std::uint32_t kRingBands = 6;

}  // namespace

std::uint32_t RowDecoder::ringRowsFor(std::uint32_t width, std::uint32_t height) {
  std::uint64_t rows = width == 0 ? height : kRingBytes / (3 * std::uint64_t{width});
  std::uint64_t least = std::uint64_t{kRingBands} * BlendAhead::bandRowsFor(width, height);
  if (rows < least) rows = least;
  return static_cast<std::uint32_t>(rows < height ? rows : height);
}

RowDecoder::RowDecoder(PngImage& image, std::uint32_t ringRows)
    : image_(image),
      height_(image.height()),
      bandRows_(BlendAhead::bandRowsFor(image.width(), image.height())),
      ringRows_(ringRows < 1 ? 1 : ringRows),
      spare_(image.rowBytes()) {
  std::size_t rowBytes = image.rowBytes();
  ring_.resize(std::size_t{ringRows_} * rowBytes);
  rows_.resize(height_);
  for (std::uint32_t y = 0; y < height_; ++y) {
    rows_[y] = ring_.data() + std::size_t{y % ringRows_} * rowBytes;
  }
}

RowDecoder::~RowDecoder() {
  discard();
  if (thread_.joinable()) thread_.join();
}

bool RowDecoder::start() {
  try {
    thread_ = std::thread(&RowDecoder::run, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void RowDecoder::run() {
  int status = 0;
  for (std::uint32_t y = 0; y < height_ && status == 0; ++y) {
    unsigned char* row = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!discarding_ && y - written_ >= ringRows_) {
        // The ring is full: wait until a band's worth of places is free
        // rather than wake for each one.
        std::uint64_t wanted = std::uint64_t{y} + bandRows_ - ringRows_;
        resumeAt_ = static_cast<std::uint32_t>(wanted < height_ ? wanted : height_);
        changed_.wait(lock, [&] { return discarding_ || written_ >= resumeAt_; });
        resumeAt_ = 0;
      }
      row = discarding_ ? spare_.data() : rows_[y];
    }
    status = image_.loadRow(row);
    if (status == 0 && ((y + 1) % bandRows_ == 0 || y + 1 == height_)) {
      std::lock_guard<std::mutex> lock(mutex_);
      decoded_ = y + 1;
      if (blend_) blend_->setAvailableRows(decoded_);
    }
  }
  if (status == 0) status = image_.finishLoad();
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
  if (status != 0) {
    failed_ = true;
    if (blend_) blend_->abandon();
  }
}

void RowDecoder::setBlend(BlendAhead* blend) {
  std::lock_guard<std::mutex> lock(mutex_);
  blend_ = blend;
  if (!blend_) return;
  if (failed_) {
    blend_->abandon();
  } else {
    blend_->setAvailableRows(decoded_);
  }
}

void RowDecoder::rowsWritten(std::uint32_t rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  written_ = rows;
  if (resumeAt_ != 0 && written_ >= resumeAt_) changed_.notify_all();
}

void RowDecoder::discard() {
  std::lock_guard<std::mutex> lock(mutex_);
  discarding_ = true;
  changed_.notify_all();
}

int RowDecoder::finish() {
  if (thread_.joinable()) thread_.join();
  return status_;
}
