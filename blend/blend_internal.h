// The blend's own vector type, its plain reference pass and the forms of the
// fast pass for each instruction set; not installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/isa.h"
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

/// The edges a pass runs with: `tiled` means wrapped whatever else was
/// asked for; without it, `asked` (blendPass offers no other than tilted).
inline Edges edgesOf(bool tiled, Edges asked = Edges::kTilt) {
  return tiled ? Edges::kWrap : asked;
}
inline constexpr Edges kAllEdges[] = {Edges::kTilt, Edges::kWrap, Edges::kClamp};
inline const char* edgesName(Edges edges) {
  return edges == Edges::kTilt ? "tilt" : edges == Edges::kWrap ? "wrap" : "clamp";
}

/// The pass computed plainly, pixel by pixel, every slope afresh. The
/// reference that the fast pass must match byte for byte. Bump and Normal
/// are unsigned char or std::uint16_t.
template <typename Bump, typename Normal>
void blendPassReference(const Bump* const* bumpRows, Normal* const* normalRows, std::uint32_t width,
                        std::uint32_t height, double scale, Edges edges,
                        Green green = Green::kDown);
template <typename Bump, typename Normal>
void blendPassReference(const Bump* const* bumpRows, Normal* const* normalRows, std::uint32_t width,
                        std::uint32_t height, double scale, bool tiled,
                        Green green = Green::kDown) {
  blendPassReference(bumpRows, normalRows, width, height, scale, edgesOf(tiled), green);
}

/// The instruction sets the fast pass has a form for, narrowest first.
/// blendPass uses the widest one the processor supports.
inline constexpr Isa kBlendIsas[] = {Isa::kPlain, Isa::kSse2, Isa::kAvx, Isa::kAvx512};

/// The widest supported instruction set of kBlendIsas; decided once.
Isa bestIsa();

/// blendPassThreads with the given (supported) instruction set. Returns the
/// number of pixels whose fast result was not certified and that were
/// shaded by the plain operations instead. `threadsUsed`, when given, is set
/// to the number of threads that ran the pass, the calling one included.
template <typename Bump, typename Normal>
std::uint64_t blendPassWith(Isa isa, const Bump* const* bumpRows, Normal* const* normalRows,
                            std::uint32_t width, std::uint32_t height, double scale, Edges edges,
                            unsigned threads, unsigned* threadsUsed = nullptr,
                            Green green = Green::kDown);
template <typename Bump, typename Normal>
std::uint64_t blendPassWith(Isa isa, const Bump* const* bumpRows, Normal* const* normalRows,
                            std::uint32_t width, std::uint32_t height, double scale, bool tiled,
                            unsigned threads, unsigned* threadsUsed = nullptr,
                            Green green = Green::kDown) {
  return blendPassWith(isa, bumpRows, normalRows, width, height, scale, edgesOf(tiled), threads,
                       threadsUsed, green);
}

/// Shades `count` pixels of `rgb` (3 components each, in place, Normal
/// being unsigned char or std::uint16_t) that share the window sum `window`
/// (the accumulated window normal before normalization), as the fast pass
/// does. Returns how many were not certified.
template <typename Normal>
std::size_t shadePixels(Isa isa, const Vec3& window, Normal* rgb, std::size_t count,
                        Green green = Green::kDown);

}  // namespace normweave
