// How an image's pixels are laid out in its rows, decided once from its
// header and carried by whatever reads, changes or writes the rows.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

/// The layout of a row of pixels: `width` pixels of `channels` samples of
/// `bitDepth` bits each, packed as PNG packs them (most significant bits
/// first, a row rounded up to whole bytes).
struct PixelFormat {
  std::uint32_t width = 0;
  int channels = 0;
  int bitDepth = 0;
  /// The last sample of a pixel is its opacity.
  bool alpha = false;
  /// The one sample of a pixel is an index into a palette.
  bool palette = false;

  /// Bytes a row.
  std::size_t rowBytes() const {
    return (std::size_t{width} * static_cast<std::size_t>(channels * bitDepth) + 7) / 8;
  }
  /// Bytes a whole pixel, at least 1: how far back a byte's left neighbour
  /// is, as PNG's filters count it.
  std::size_t pixelBytes() const {
    std::size_t bytes = static_cast<std::size_t>(channels * bitDepth) / 8;
    return bytes < 1 ? 1 : bytes;
  }
  /// The same samples: channels, depth, alpha and palette (any width).
  bool sameSamples(const PixelFormat& other) const {
    return channels == other.channels && bitDepth == other.bitDepth && alpha == other.alpha &&
           palette == other.palette;
  }
  /// Colour: red, green and blue samples (and alpha).
  bool colour() const { return channels == (alpha ? 4 : 3); }
  /// One grey level, or one palette index, a pixel (and alpha).
  bool single() const { return channels == (alpha ? 2 : 1); }
  /// In words: "8-bit RGB", "16-bit grey with alpha", "4-bit palette".
  std::string words() const {
    std::string kind = palette    ? "palette"
                       : colour() ? (alpha ? "RGBA" : "RGB")
                       : alpha    ? "grey with alpha"
                                  : "grey";
    return std::to_string(bitDepth) + "-bit " + kind;
  }
};

/// The maps a program blends: both take 8-bit RGB normals over 8-bit
/// heights (grey levels or palette indices); a program may take more.
struct MapsTaken {
  bool sixteenBits = false;  // 16-bit samples in either map
  bool alpha = false;        // RGBA normals, grey heights with alpha (ignored)

  bool normal(const PixelFormat& format) const {
    return format.colour() && !format.palette && depth(format.bitDepth) && (!format.alpha || alpha);
  }
  bool height(const PixelFormat& format) const {
    return format.single() && (format.palette ? format.bitDepth == 8 : depth(format.bitDepth)) &&
           (!format.alpha || alpha);
  }

 private:
  bool depth(int bits) const { return bits == 8 || (bits == 16 && sixteenBits); }
};

/// Samples of 8 bits: red, green and blue.
inline constexpr PixelFormat kRgb8{0, 3, 8, false};
/// Samples of 8 bits: one grey level.
inline constexpr PixelFormat kGrey8{0, 1, 8, false};

/// What normweave takes: 8-bit RGB over 8-bit heights.
inline constexpr MapsTaken kToolTakes{false, false};
/// What normweave-batch takes: 8- or 16-bit RGB or RGBA over 8- or 16-bit
/// grey, grey with alpha, or 8-bit palette.
inline constexpr MapsTaken kBatchTakes{true, true};

/// Sample `index` of a PNG row of 8- or 16-bit samples (16 bits most
/// significant byte first).
inline unsigned sampleAt(const unsigned char* row, std::size_t index, int bitDepth) {
  if (bitDepth == 8) return row[index];
  return unsigned{row[2 * index]} << 8 | row[2 * index + 1];
}

/// Stores `value` as sample `index` of such a row.
inline void storeSample(unsigned char* row, std::size_t index, int bitDepth, unsigned value) {
  if (bitDepth == 8) {
    row[index] = static_cast<unsigned char>(value);
    return;
  }
  row[2 * index] = static_cast<unsigned char>(value >> 8);
  row[2 * index + 1] = static_cast<unsigned char>(value);
}

/// Which samples of a height map are its heights: a grey (or palette) map's
/// own (kGrey, the only choice for a map without one), or those of a map in
/// colour, or with alpha, that a caller chose.
enum class HeightChannel {
  kGrey,  // grey or palette maps only
  kLuma,  // brightness: floor((0.2125 R + 0.7154 G) + 0.0721 B + 0.5)
  kRed,   // a grey map's grey for each of red, green and blue
  kGreen,
  kBlue,
  kAlpha,  // the alpha of a map with alpha
};

/// Whether heights can be taken from a height map of `format` by `channel`.
inline bool takesHeights(const PixelFormat& format, HeightChannel channel) {
  if (channel == HeightChannel::kGrey) return kBatchTakes.height(format);
  if (format.palette || (format.bitDepth != 8 && format.bitDepth != 16)) return false;
  return channel != HeightChannel::kAlpha || format.alpha;
}

/// The height of pixel `x` of a row of `format` (one takesHeights() takes),
/// by `channel`. Luma is computed in IEEE double in the order written, so
/// that it is the same on every machine, and clamped to the depth's range.
inline unsigned heightAt(const unsigned char* row, std::size_t x, const PixelFormat& format,
                         HeightChannel channel) {
  const auto channels = static_cast<std::size_t>(format.channels);
  const std::size_t first = x * channels;
  const int depth = format.bitDepth;
  const bool colour = channels >= 3;
  switch (channel) {
    case HeightChannel::kAlpha:
      return sampleAt(row, first + channels - 1, depth);
    case HeightChannel::kGreen:
      return sampleAt(row, first + (colour ? 1 : 0), depth);
    case HeightChannel::kBlue:
      return sampleAt(row, first + (colour ? 2 : 0), depth);
    case HeightChannel::kLuma: {
      if (!colour) return sampleAt(row, first, depth);
      const double red = sampleAt(row, first, depth);
      const double green = sampleAt(row, first + 1, depth);
      const double blue = sampleAt(row, first + 2, depth);
      const double luma = std::floor((0.2125 * red + 0.7154 * green) + 0.0721 * blue + 0.5);
      const double most = depth == 16 ? 65535.0 : 255.0;
      return static_cast<unsigned>(luma < 0 ? 0 : luma > most ? most : luma);
    }
    default:  // grey, red: the first sample
      return sampleAt(row, first, depth);
  }
}
