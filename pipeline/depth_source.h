// A source of rows at another depth: the output's, where it differs from
// the file's.
#pragma once

#include <cstdint>
#include <vector>

#include "rows/row_source.h"

/// The rows of `source` with 8- or 16-bit samples at `bitDepth` bits
/// (8 or 16; 0 keeps the source's), alpha included: x 257 wider, (v * 255 + 32767) / 65535
/// narrower. Rows of any other depth, or already at `bitDepth`, pass as
/// they are. Read whole or row by row, as the source is; the source's
/// format is taken as its read starts.
class DepthSource : public RowSource {
 public:
  DepthSource(RowSource& source, int bitDepth) : source_(source), bitDepth_(bitDepth) {}

  int readWhole() override;
  int start() override;
  int readRow(unsigned char* row) override;
  int finish() override { return source_.finish(); }
  int setAsideRows() override { return 1; }
  void stop() override { source_.stop(); }
  PixelFormat format() const override;
  std::uint32_t height() const override { return source_.height(); }
  unsigned char* const* rows() const override;

  /// A read failed for want of memory for the rows converted.
  bool outOfMemory() const { return outOfMemory_; }

 private:
  bool converts() const;  // bitDepth 0 keeps the source's
  void convert(const unsigned char* in, unsigned char* out) const;

  RowSource& source_;
  int bitDepth_;
  // The source's format as it was read (its header may change later).
  PixelFormat from_;
  bool outOfMemory_ = false;
  std::vector<unsigned char> scratch_;  // a row as read, row by row
  std::vector<unsigned char> bytes_;    // every row converted, read whole
  std::vector<unsigned char*> rows_;
};
