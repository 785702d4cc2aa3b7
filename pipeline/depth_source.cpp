/*
 * Passes another source's rows on, changing samples between 8 and 16 bits where the depths differ.
 * readWhole or start must come first: each records the source's format, on which converts(),
 * format() and rows() depend. A whole read is converted into a block held here, a single row by
 * way of scratch_.
 */
#include "pipeline/depth_source.h"

#include <new>

namespace {

// Widening maps 255 to 65535 exactly. Narrowing rounds to nearest: 128 gives 65407 / 65535 = 0,
// and 129 gives 65662 / 65535 = 1.
unsigned converted(unsigned v, int to) {
  if (to == 16) return v * 257;
  return (v * 255 + 32767) / 65535;
}

}  // namespace

bool DepthSource::converts() const {
  const int from = from_.bitDepth;
  return bitDepth_ != 0 && from != bitDepth_ && (from == 8 || from == 16);
}

PixelFormat DepthSource::format() const {
  PixelFormat format = from_;
  if (converts()) format.bitDepth = bitDepth_;
  return format;
}

void DepthSource::convert(const unsigned char* in, unsigned char* out) const {
  const PixelFormat& from = from_;
  const std::size_t samples = std::size_t{from.width} * from.channels;
  for (std::size_t i = 0; i < samples; ++i) {
    storeSample(out, i, bitDepth_, converted(sampleAt(in, i, from.bitDepth), bitDepth_));
  }
}

int DepthSource::readWhole() {
  int status = source_.readWhole();
  from_ = source_.format();
  if (status != 0 || !converts()) return status;
  try {
    const std::size_t rowBytes = format().rowBytes();
    bytes_.resize(rowBytes * height());
    rows_.resize(height());
  } catch (const std::bad_alloc&) {
    // Tells this failure apart from one of the source's own, which also returns nonzero.
    outOfMemory_ = true;
    return 1;
  }
  for (std::uint32_t y = 0; y < height(); ++y) {
    rows_[y] = bytes_.data() + format().rowBytes() * y;
    convert(source_.rows()[y], rows_[y]);
  }
  return 0;
}

int DepthSource::start() {
  int status = source_.start();
  from_ = source_.format();
  if (status != 0 || !converts()) return status;
  try {
    scratch_.resize(from_.rowBytes());
  } catch (const std::bad_alloc&) {
    outOfMemory_ = true;
    return 1;
  }
  return 0;
}

int DepthSource::readRow(unsigned char* row) {
  if (!converts()) return source_.readRow(row);
  int status = source_.readRow(scratch_.data());
  // After a failed read the caller's row is left unwritten.
  if (status == 0) convert(scratch_.data(), row);
  return status;
}

unsigned char* const* DepthSource::rows() const {
  return converts() ? rows_.data() : source_.rows();
}
