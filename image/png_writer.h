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

  /// Writes what comes after the rows. Returns 0 on success, 1 on failure.
  int finish();

  /// Writes all of `image`'s rows: start(), every pass, finish().
  int writeAll(const PngImage& image, std::FILE* out);

 private:
  PngMessageLog* messages_ = nullptr;
  const PngImage* image_ = nullptr;
  png_struct_def* write_ = nullptr;
  int passes_ = 1;
};
