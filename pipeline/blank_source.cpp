/*
 * Clears rows to zero, one at a time in the caller's buffer or all together in a single block.
 */
#include "pipeline/blank_source.h"

#include <cstring>
#include <new>

int BlankSource::readRow(unsigned char* row) {
  std::memset(row, 0, format_.rowBytes());
  return 0;
}

int BlankSource::setAsideRows() {
  const std::size_t rowBytes = format_.rowBytes();
  try {
    bytes_.assign(rowBytes * height_, 0);
    rows_.resize(height_);
  } catch (const std::bad_alloc&) {
    outOfMemory_ = true;
    return 1;
  }
  // Pointers are taken once bytes_ has its final size, as assign may move it.
  for (std::uint32_t y = 0; y < height_; ++y) rows_[y] = bytes_.data() + rowBytes * y;
  return 0;
}
