// How an image's pixels are laid out in its rows, decided once from its
// header and carried by whatever reads, changes or writes the rows.
#pragma once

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
