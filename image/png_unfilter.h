// Undoing the PNG row filters, as a decoder must before handing out a row.
#pragma once

#include <cstddef>

/// Writes to `out` the `rowBytes` bytes of a row that `in` holds filtered
/// with `filter` (0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth), `above` being the
/// row above as decoded (zeros for the first row) and `bpp` (1 to 8) the
/// bytes of a pixel. `out` overlaps neither `in` nor `above`.
void unfilterRow(int filter, unsigned char* out, const unsigned char* in,
                 const unsigned char* above, std::size_t rowBytes, std::size_t bpp);
