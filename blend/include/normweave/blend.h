// normweave: tilting a normal map by the slope of a height map.
#pragma once

#include <cstdint>
#include <memory>

// The library is built with hidden visibility; only what carries NORMWEAVE_API
// is exported from the shared library.
#if defined(__GNUC__)
#define NORMWEAVE_API __attribute__((visibility("default")))
#else
#define NORMWEAVE_API
#endif

namespace normweave {

/// Rewrites every pixel of `normalRows` (RGB, 3 bytes a pixel) in place with
/// its normal tilted by the slope of `bumpRows` (one height byte a pixel).
/// The slope comes from the 2 x 2 window of the upper-left, upper and left
/// neighbours and the pixel itself; with `tiled` the window wraps around the
/// image edges. Both images are `width` x `height`. Runs on every core; the
/// result does not depend on how many there are.
NORMWEAVE_API void blendPass(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
                             std::uint32_t width, std::uint32_t height, double scale, bool tiled);

/// blendPass on `threads` threads (at most one a row), which share the rows
/// as each becomes free; 0 or 1 runs on the calling thread only.
NORMWEAVE_API void blendPassThreads(const unsigned char* const* bumpRows,
                                    unsigned char* const* normalRows, std::uint32_t width,
                                    std::uint32_t height, double scale, bool tiled,
                                    unsigned threads);

/// The pass over a whole `width` x `height` image, range of rows by range
/// of rows, for one thread; its tables and memos are made once and kept from
/// range to range. blend() gives rows [first, last) the same bytes as
/// blendPass gives them and leaves other rows alone. Ranges may be blended
/// in any order, and at once by blenders on different threads. Row y reads
/// the bump map's rows y - 1 and y (the last row for the first, when tiled)
/// and writes the normal map's row y only.
class NORMWEAVE_API RowRangeBlender {
 public:
  RowRangeBlender(std::uint32_t width, std::uint32_t height, double scale, bool tiled);
  ~RowRangeBlender();
  RowRangeBlender(const RowRangeBlender&) = delete;
  RowRangeBlender& operator=(const RowRangeBlender&) = delete;

  void blend(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
             std::uint32_t first, std::uint32_t last);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace normweave
