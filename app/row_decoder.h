// The normal map's rows decoded on a thread of their own, into a ring of
// rows that the blend and the encoder work through behind the decoder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class BlendAhead;
class PngImage;

/// Decodes an image started with PngImage::startLoad, row by row, into a
/// ring of `ringRows` rows: row y is decoded into the place of row
/// y - ringRows once that row is written (rowsWritten). Tells the blend of
/// every band of rows decoded, and ends by reading the rest of the file.
class RowDecoder {
 public:
  RowDecoder(PngImage& image, std::uint32_t ringRows);
  /// Discards the rest and waits for the end of the file.
  ~RowDecoder();
  RowDecoder(const RowDecoder&) = delete;
  RowDecoder& operator=(const RowDecoder&) = delete;

  /// The rows wanted: a ring of at most this many bytes, of at least a few
  /// of the blend's bands.
  static std::uint32_t ringRowsFor(std::uint32_t width, std::uint32_t height);

  /// Starts the thread; false when there is none to be had.
  bool start();

  /// One pointer per row, by row number, into the ring.
  unsigned char* const* rows() const { return rows_.data(); }

  /// From now on `blend` (or nothing) is told of the rows decoded; it is
  /// abandoned if the file fails.
  void setBlend(BlendAhead* blend);

  /// Rows [0, rows) are written: their places may be used again.
  void rowsWritten(std::uint32_t rows);

  /// The rows are no longer wanted: the rest of the file is still decoded,
  /// for its errors and warnings, into one row that nobody reads.
  void discard();

  /// Waits for the end of the file; 0 when it was read whole, else 1.
  int finish();

 private:
  void run();

  PngImage& image_;
  std::uint32_t height_;
  std::uint32_t bandRows_;
  std::uint32_t ringRows_;
  std::vector<unsigned char> ring_;
  std::vector<unsigned char*> rows_;
  std::vector<unsigned char> spare_;  // where discarded rows go

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t written_ = 0;    // under mutex_
  std::uint32_t decoded_ = 0;    // under mutex_
  std::uint32_t resumeAt_ = 0;   // written_ the decoder waits for, else 0; under mutex_
  bool discarding_ = false;      // under mutex_
  bool failed_ = false;          // under mutex_
  BlendAhead* blend_ = nullptr;  // under mutex_
  int status_ = 1;
  std::thread thread_;
};
