// Undoing the PNG row filters, as a decoder must before handing out a row.
#pragma once

#include <cstddef>
#include <memory>

#include "cpu/isa.h"

/// Writes to `out` the `rowBytes` bytes of a row that `in` holds filtered
/// with `filter` (0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth), `above` being the
/// row above as decoded (zeros for the first row) and `bpp` (1 to 8) the
/// bytes of a pixel. `out` overlaps neither `in` nor `above`.
void unfilterRow(int filter, unsigned char* out, const unsigned char* in,
                 const unsigned char* above, std::size_t rowBytes, std::size_t bpp);

/// Undoes the filters of an image's rows a group of consecutive rows at a
/// time, from the first row on, each group's last row kept as the next one's
/// row above. Rows of 1- and 2-byte pixels, whose Sub, Average and Paeth go
/// a byte at a time along the row, go many at once where the form has a way
/// (see png_unfilter_wavefront.h); others a row at a time.
class RowGroupUnfilter {
 public:
  /// For rows of `rowBytes` bytes (at least 1), a multiple of `bpp` (1 to
  /// 8), in `isa`'s form, which must be supported (the widest one by
  /// default). Groups go many rows at once where that is quicker, or, with
  /// `alwaysAtOnce` (for tests), wherever the form can. Returns false when
  /// the memory is not to be had.
  bool start(std::size_t rowBytes, std::size_t bpp, normweave::Isa isa, bool alwaysAtOnce = false);
  bool start(std::size_t rowBytes, std::size_t bpp);

  /// The most rows a group takes: 1 unless rows go many at once.
  std::size_t rowsAtOnce() const { return rowsAtOnce_; }

  /// Unfilters the next `count` rows (1 to rowsAtOnce()), row i at
  /// `filtered + i * stride`: its filter byte (0 to 4), then its bytes.
  void unfilter(const unsigned char* filtered, std::size_t stride, std::size_t count);

  /// Row `i` of the last group, until the next unfilter().
  const unsigned char* row(std::size_t i) const { return rows_[i + 1]; }

 private:
  static constexpr std::size_t kMaxLanes = 64;

  bool worthAPass(const unsigned char* filtered, std::size_t stride, std::size_t count) const;
  void pass(const unsigned char* filtered, std::size_t stride, std::size_t count);

  normweave::Isa isa_ = normweave::Isa::kPlain;
  std::size_t rowBytes_ = 0;
  std::size_t bpp_ = 0;
  std::size_t lanes_ = 0;  // of the form's pass, 0 for a row at a time
  std::size_t rowsAtOnce_ = 0;
  std::size_t last_ = 0;  // rows in the last group
  bool alwaysAtOnce_ = false;
  std::unique_ptr<unsigned char[]> memory_;
  // rows_[0] the row above the group, then the group's rows; staged_ the
  // group's filtered bytes with the room a pass reads around them.
  unsigned char* rows_[kMaxLanes + 1] = {};
  unsigned char* staged_[kMaxLanes] = {};
};
