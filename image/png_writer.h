// Encoding a PNG image row by row into a stream.
#pragma once

#include <cstdio>

struct png_struct_def;
struct PngMessageLog;
class PngImage;

/// Writes a loaded PngImage's header and ancillary chunks with the rows it
/// is given: start(), then each row of each pass in turn, then finish().
/// The bytes are those libpng's png_write_png writes with no transformation.
class PngWriter {
 public:
  PngWriter() = default;
  ~PngWriter();
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  /// libpng's lines go to `log` rather than standard error.
  void keepMessagesIn(PngMessageLog* log) { messages_ = log; }

  /// Writes what comes before the rows of `image` to `out`. `image` must
  /// outlive the writer. Returns 0 on success, 1 on failure.
  int start(const PngImage& image, std::FILE* out);

  /// Times every row is to be given: 1, or 7 for an interlaced image, whose
  /// passes each go over all the rows (so they must all be final first).
  int passes() const { return passes_; }

  /// Encodes the next row. Returns 0 on success, 1 on failure.
  int writeRow(const unsigned char* row);

  /// Whether writeRow() may be given each row's filter: an 8-bit RGB image,
  /// not interlaced, at least 2 x 2 pixels, for which libpng would try every
  /// filter on every row. The first row is always left to libpng: its
  /// choice there also sets up its filter buffers and the compression.
  bool takesFilters() const { return takesFilters_; }

  /// writeRow() with the row's filter (chooseRowFilter's answer for it),
  /// for an image that takesFilters(): the bytes are those libpng writes
  /// choosing the filter itself; libpng then only filters and compresses.
  int writeRow(const unsigned char* row, int filter);

  /// Writes what comes after the rows. Returns 0 on success, 1 on failure.
  int finish();

  /// Writes all of `image`'s rows: start(), every pass, finish().
  int writeAll(const PngImage& image, std::FILE* out);

 private:
  PngMessageLog* messages_ = nullptr;
  const PngImage* image_ = nullptr;
  png_struct_def* write_ = nullptr;
  int passes_ = 1;
  bool takesFilters_ = false;
  bool firstRow_ = true;
};
