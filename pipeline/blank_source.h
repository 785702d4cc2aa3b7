// A source of rows that are only written: the output of an operation that
// makes a normal map from another map.
#pragma once

#include <cstdint>
#include <vector>

#include "rows/row_source.h"

/// `height` rows of `format`, every byte 0, read whole or row by row.
class BlankSource : public RowSource {
 public:
  BlankSource(const PixelFormat& format, std::uint32_t height) : format_(format), height_(height) {}

  int readWhole() override { return setAsideRows(); }
  int start() override { return 0; }
  int readRow(unsigned char* row) override;
  int finish() override { return 0; }
  int setAsideRows() override;
  void stop() override {}
  PixelFormat format() const override { return format_; }
  std::uint32_t height() const override { return height_; }
  unsigned char* const* rows() const override { return rows_.empty() ? nullptr : rows_.data(); }

  /// Memory for the rows set aside ran out.
  bool outOfMemory() const { return outOfMemory_; }

 private:
  PixelFormat format_;
  std::uint32_t height_;
  bool outOfMemory_ = false;
  std::vector<unsigned char> bytes_;
  std::vector<unsigned char*> rows_;
};
