// normweave: tilting a normal map by the slope of a height map.
//
// Images are passed as tables of row pointers: `bumpRows[y]` points to row y
// of the height map, `width` bytes (one height byte a pixel), and
// `normalRows[y]` to row y of the normal map, 3 * `width` bytes (red, green,
// blue), which the pass rewrites in place. Row 0 is the top of the image.
// No normal row may overlap a bump row or another normal row: the bump map is
// read while the normal map is written, by several threads, so the result
// would depend on the order in which rows are blended.
//
// Each pixel's slope comes from the 2 x 2 window of its upper-left, upper
// and left neighbours and itself. Without `tiled`, a cell beyond the top or
// left edge has no height: it counts as a fixed tilt toward itself, the same
// at every scale, so the top row leans up, the left column left and the
// top-left pixel both ways; with `tiled`, such cells wrap to the bottom row
// and the last column, so a texture that tiles stays seamless. normweave::blend
// also offers clamped edges (Edges::kClamp): such a cell takes the height of
// the nearest cell inside, in row 0 or column 0, and then counts as an inside
// cell, so a flat height map leaves every pixel flat, edges included.
//
// The scale: only the product of a neighbour's height difference (in
// levels) and the scale counts, and the tilt grows with it far from in
// proportion: a step of 255 levels between two columns at scale 1 tilts a
// flat normal by about 15 degrees, and no step tilts it much beyond 21 (the
// README's table lists measured values). The tilt follows the Y-down
// (DirectX-style) green convention: with a positive scale, a left neighbour
// whose height byte is below the pixel's tilts its normal toward +x (more
// red), and such an upper neighbour toward +y (more green). Read as Y down,
// a negative scale raises bright areas (white is high) and a positive one
// sinks them.
//
// A scale of 0 is not a no-op: every stored normal is still decoded,
// renormalized and rounded down, so a flat (128, 128, 255) becomes
// (127, 127, 254). A scale that is not finite (either infinity, or NaN) makes
// every pixel (0, 0, 0).
//
// The same inputs give the same bytes whatever the number of threads, the
// way the rows are split into ranges and the instruction set the processor
// offers.
//
// normweave::blend also takes 16-bit components, for the height map, the
// normal map or both (see there), the Y-up green convention and clamped
// edges.
#pragma once

#include <cstdint>
#include <memory>

/// The library's version, the project's: the string as the project writes
/// it, the numbers its components (0 for one it leaves out).
#define NORMWEAVE_VERSION_MAJOR 0
#define NORMWEAVE_VERSION_MINOR 0
#define NORMWEAVE_VERSION_PATCH 0
#define NORMWEAVE_VERSION_STRING "0.0"

// Only what carries NORMWEAVE_API is exported from the shared library (built
// with hidden visibility; on Windows, a DLL exports what is marked so). Users
// of the static library on Windows define NORMWEAVE_STATIC (its CMake
// package and pkg-config file do), users of the DLL nothing.
#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(NORMWEAVE_STATIC)
#define NORMWEAVE_API
#elif defined(NORMWEAVE_BUILDING_DLL)
#define NORMWEAVE_API __declspec(dllexport)
#else
#define NORMWEAVE_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define NORMWEAVE_API __attribute__((visibility("default")))
#else
#define NORMWEAVE_API
#endif

namespace normweave {

/// The processors this process may run on (on Linux its affinity mask, so
/// that taskset and CPU sets are honoured; elsewhere the machine's count);
/// at least 1. The passes below start no more threads than this.
NORMWEAVE_API unsigned usableProcessors();

/// Blends the whole `width` x `height` image. Starts its threads on each
/// call, one for each processor this process may run on (fewer for small
/// images; the calling thread is one of them), and joins them all before it
/// returns; calls on different images may run at once from different
/// threads. If the system refuses a thread, the pass runs on those it has.
/// A width or height of 0 does nothing.
///
/// Out of memory: the pass's tables and every thread's memos and buffers
/// (about 175 KiB a thread) are allocated on the calling thread before any
/// thread starts or any row is written. With too little memory for all of
/// them the pass runs on fewer threads, down to the calling thread alone;
/// when not even that fits, it throws std::bad_alloc on the calling thread
/// and every normal row is left as it was. It throws nothing else, and never
/// ends the process.
NORMWEAVE_API void blendPass(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
                             std::uint32_t width, std::uint32_t height, double scale, bool tiled);

/// blendPass on `threads` threads, which share the rows as each becomes
/// free; the calling thread is one of them, and 0 or 1 runs on it only. No
/// more threads start than there are processors this process may run on, or
/// rows, so a larger count costs nothing more. Threads are started and
/// joined, and a lack of memory is met, as by blendPass.
NORMWEAVE_API void blendPassThreads(const unsigned char* const* bumpRows,
                                    unsigned char* const* normalRows, std::uint32_t width,
                                    std::uint32_t height, double scale, bool tiled,
                                    unsigned threads);

/// Which way the green channel's +y points in a normal map: down the image
/// (Y-down, DirectX-style; what blendPass assumes) or up it (Y-up,
/// OpenGL-style).
enum class Green { kDown, kUp };

/// What a window cell beyond the top or left edge counts as: a fixed tilt
/// toward itself (kTilt, blendPass without `tiled`), the cell of the bottom
/// row or last column it wraps to (kWrap, `tiled`), or the cell of row 0 or
/// column 0 nearest to it (kClamp), whose height then counts as that of an
/// inside cell: a clamped window on a flat height map is flat.
enum class Edges { kTilt, kWrap, kClamp };

/// The choices of normweave::blend beyond the images and the scale.
struct BlendOptions {
  /// With Green::kUp the result is exactly that of flipping green (max - g)
  /// in the normal map, blending as Green::kDown with the same scale, and
  /// flipping green again; so the same scale gives the same relief in both
  /// conventions (read in each map's own convention, a negative scale raises
  /// bright areas). A non-finite scale then gives (0, max, 0).
  Green green = Green::kDown;
  /// The threads the pass runs on, capped as by blendPassThreads; 0 starts
  /// one for each processor (fewer for small images), as blendPass does.
  unsigned threads = 0;
  /// The edges, when `tiled` is false; `tiled` true means Edges::kWrap,
  /// whatever this holds.
  Edges edges = Edges::kTilt;
};

/// The pass of blendPass, for components of 8 bits (unsigned char) or 16 bits
/// (std::uint16_t, in the machine's own byte order) in the height map, the
/// normal map or both; the result has the normal map's depth. Rows are laid
/// out as for blendPass, counted in components rather than bytes: `width`
/// heights and 3 * `width` normal components a row, each row aligned for its
/// type, none overlapping another.
///
/// A 16-bit height map counts a difference of d levels as a rise of
/// d * scale / 65535 pixel widths, so that the same scale gives the same
/// slope for the same height relative to the full range. A 16-bit normal
/// component c decodes as c * 2 / 65535 - 1 and is written as
/// floor((x + 1) * 32767.5) clamped to 0..65535 (0 for not-a-number); a
/// flat (32768, 32768, 65535) becomes (32767, 32767, 65534) at scale 0.
/// Everything else is the 8-bit pass's, and 8-bit images in both maps with
/// the default options give blendPass's bytes.
///
/// Threads and a lack of memory are met as by blendPass.
NORMWEAVE_API void blend(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
                         std::uint32_t width, std::uint32_t height, double scale, bool tiled,
                         const BlendOptions& options = {});
NORMWEAVE_API void blend(const std::uint16_t* const* bumpRows, unsigned char* const* normalRows,
                         std::uint32_t width, std::uint32_t height, double scale, bool tiled,
                         const BlendOptions& options = {});
NORMWEAVE_API void blend(const unsigned char* const* bumpRows, std::uint16_t* const* normalRows,
                         std::uint32_t width, std::uint32_t height, double scale, bool tiled,
                         const BlendOptions& options = {});
NORMWEAVE_API void blend(const std::uint16_t* const* bumpRows, std::uint16_t* const* normalRows,
                         std::uint32_t width, std::uint32_t height, double scale, bool tiled,
                         const BlendOptions& options = {});

/// The bits of a component in each map, for RowRangeBlender: 8 (rows of
/// unsigned char) or 16 (rows of std::uint16_t, in the machine's byte order).
enum class Bits { k8, k16 };
struct MapBits {
  Bits bump = Bits::k8;
  Bits normal = Bits::k8;
};

/// The pass over a whole `width` x `height` image, range of rows by range of
/// rows, on the calling thread: for a caller that blends rows as they arrive,
/// or hands ranges to threads of its own. Its tables and memos (about
/// 210 KiB, on the heap) are made once, by the constructor, and kept from
/// range to range: the constructor throws std::bad_alloc when they do not
/// fit, and blend() allocates nothing and throws nothing.
///
/// blend() gives rows [first, last) the bytes that the whole pass gives them
/// and leaves the other rows alone; `last` past the image's height counts as
/// the height, and an empty range does nothing. The row tables cover the
/// whole image, as for blendPass, but only the rows a range needs are
/// touched: row y reads the bump map's rows y - 1 and y (for row 0, with
/// wrapped edges the last row, with clamped ones row 0) and writes the normal
/// map's row y. Ranges may be blended in any order, and at once by blenders
/// on different threads; one blender is used by one thread at a time. It
/// starts no threads.
class NORMWEAVE_API RowRangeBlender {
 public:
  /// The 8-bit pass of blendPass (`tiled` as there).
  RowRangeBlender(std::uint32_t width, std::uint32_t height, double scale, bool tiled);
  /// The pass of normweave::blend for components of `bits`, with the green
  /// convention and the edges of `options` (its thread count is not used).
  /// Only the blend() whose row types are those of `bits` blends; the others
  /// do nothing.
  RowRangeBlender(std::uint32_t width, std::uint32_t height, double scale, MapBits bits,
                  const BlendOptions& options);
  ~RowRangeBlender();
  RowRangeBlender(const RowRangeBlender&) = delete;
  RowRangeBlender& operator=(const RowRangeBlender&) = delete;

  void blend(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
             std::uint32_t first, std::uint32_t last);
  void blend(const std::uint16_t* const* bumpRows, unsigned char* const* normalRows,
             std::uint32_t first, std::uint32_t last);
  void blend(const unsigned char* const* bumpRows, std::uint16_t* const* normalRows,
             std::uint32_t first, std::uint32_t last);
  void blend(const std::uint16_t* const* bumpRows, std::uint16_t* const* normalRows,
             std::uint32_t first, std::uint32_t last);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace normweave
