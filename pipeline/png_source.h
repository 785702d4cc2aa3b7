// A PNG file as a source of rows.
#pragma once

#include <atomic>

#include "image/png_image.h"
#include "image/png_input.h"
#include "rows/row_source.h"

struct PngMessageLog;

/// A PNG file read whole from an opened input (any kind, or one that failed
/// to open: its read then fails), or row by row from a regular file that
/// PngInput::readableRowByRow() accepts, with the same rows, libpng lines
/// and outcome. Its libpng lines go to a log.
class PngSource : public RowSource {
 public:
  /// Lines to `lines`; `watcher`, if any, is told of each row read row by
  /// row. A read also stops once `alsoStop`, if given, is set.
  explicit PngSource(PngMessageLog* lines, RowWatcher* watcher = nullptr,
                     const std::atomic<bool>* alsoStop = nullptr);
  /// The input to read (replacing any other not read yet).
  void take(PngInput input) { input_ = std::move(input); }

  int readWhole() override { return image_.load(input_); }
  int start() override { return image_.startRows(std::move(input_)); }
  int readRow(unsigned char* row) override;
  int readLastRow(unsigned char* row) override;
  int finish() override { return image_.finishRows(); }
  int setAsideRows() override { return image_.setAsideRows(); }
  void stop() override { stop_.store(true); }
  PixelFormat format() const override { return image_.format(); }
  std::uint32_t height() const override { return image_.height(); }
  unsigned char* const* rows() const override { return image_.rows(); }

  /// The image read, with its header and chunks.
  const PngImage& image() const { return image_; }
  PngImage& image() { return image_; }
  /// After a read that failed: why.
  ReadFault fault() const { return image_.fault(); }
  /// After reading row by row: PngImage::changedWhileRead().
  bool changedWhileRead() { return image_.changedWhileRead(); }

 private:
  PngInput input_;
  PngImage image_;
  std::atomic<bool> stop_{false};
  RowWatcher* watcher_;
  std::uint32_t rowsRead_ = 0;
};
