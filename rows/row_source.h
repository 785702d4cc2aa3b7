// Where an image's rows come from, whatever stores them.
#pragma once

#include <cstdint>

#include "rows/pixel_format.h"

/// An image read whole or row by row, in order. Every step returns 0 on
/// success, 1 on failure; a failed step ends the reading.
class RowSource {
 public:
  virtual ~RowSource() = default;

  /// Reads the whole image into rows of its own (rows()).
  virtual int readWhole() = 0;

  /// Row by row: start() reads what comes before the rows, after which
  /// format() and height() are known; readRow() decodes the next row into
  /// `row` (format().rowBytes() bytes); finish() reads what follows the
  /// last row.
  virtual int start() = 0;
  virtual int readRow(unsigned char* row) = 0;
  virtual int finish() = 0;
  /// After start(), before any readRow(): reads every row as readRow()
  /// would, giving the last into `row` (a source may skip the work of
  /// decoding rows the last does not depend on).
  virtual int readLastRow(unsigned char* row) {
    for (std::uint32_t y = 0; y < height(); ++y) {
      if (readRow(row) != 0) return 1;
    }
    return 0;
  }
  /// After start(): sets aside rows of its own (rows()) to read into.
  virtual int setAsideRows() = 0;

  /// Makes a reading under way on another thread fail at its next read.
  virtual void stop() = 0;

  virtual PixelFormat format() const = 0;
  virtual std::uint32_t height() const = 0;
  /// One pointer per row, top first, once read whole or set aside; else null.
  virtual unsigned char* const* rows() const = 0;
};

/// Told of a source's progress as it is read row by row: for tests that
/// change the file between rows.
class RowWatcher {
 public:
  virtual ~RowWatcher() = default;
  /// Rows [0, rows) have been read, and nothing after them yet.
  virtual void rowsRead(std::uint32_t rows) = 0;
};
