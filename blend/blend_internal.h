// The blend's own vector type, its plain reference pass and the forms of the
// fast pass for each instruction set; not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "normweave/blend.h"

namespace normweave {

/// A vector of three doubles.
struct Vec3 {
  double x;
  double y;
  double z;
};

/// Scales `v` to unit length; a vector of length exactly 0 is left as it is.
void normalize(Vec3& v);

/// The pass computed plainly, pixel by pixel, every slope afresh. The
/// reference that the fast pass must match byte for byte.
void blendPassReference(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
                        std::uint32_t width, std::uint32_t height, double scale, bool tiled);

/// The instruction sets the fast pass has a form for. blendPass uses the
/// widest one the processor supports.
enum class Isa { kScalar, kSse2, kAvx };
inline constexpr Isa kAllIsas[] = {Isa::kScalar, Isa::kSse2, Isa::kAvx};

/// Whether this build and this processor can run `isa`.
bool isaSupported(Isa isa);
/// The widest supported instruction set.
Isa bestIsa();
const char* isaName(Isa isa);

/// blendPassThreads with the given (supported) instruction set. Returns the
/// number of pixels whose fast result was not certified and that were
/// shaded by the plain operations instead.
std::uint64_t blendPassWith(Isa isa, const unsigned char* const* bumpRows,
                            unsigned char* const* normalRows, std::uint32_t width,
                            std::uint32_t height, double scale, bool tiled, unsigned threads);

/// Shades `count` pixels of `rgb` (3 bytes each, in place) that share the
/// window sum `window` (the accumulated window normal before normalization),
/// as the fast pass does. Returns how many were not certified.
std::size_t shadePixels(Isa isa, const Vec3& window, unsigned char* rgb, std::size_t count);

/// The pass over a whole `width` x `height` image, range of rows by range
/// of rows, for one thread; its tables and memos are made once and kept from
/// range to range. blend() gives rows [first, last) the same bytes as
/// blendPass gives them and leaves other rows alone. Ranges may be blended
/// in any order, and at once by blenders on different threads. Row y reads
/// the bump map's rows y - 1 and y (the last row for the first, when tiled)
/// and writes the normal map's row y only.
class RowRangeBlender {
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
