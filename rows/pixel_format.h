// How an image's pixels are laid out in its rows, decided once from its
// header and carried by whatever reads, changes or writes the rows.
#pragma once

#include <cstddef>
#include <cstdint>

/// The layout of a row of pixels: `width` pixels of `channels` samples of
/// `bitDepth` bits each, packed as PNG packs them (most significant bits
/// first, a row rounded up to whole bytes).
struct PixelFormat {
  std::uint32_t width = 0;
  int channels = 0;
  int bitDepth = 0;
  /// The last sample of a pixel is its opacity.
  bool alpha = false;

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
  /// The same samples: channels, depth and alpha (any width).
  bool sameSamples(const PixelFormat& other) const {
    return channels == other.channels && bitDepth == other.bitDepth && alpha == other.alpha;
  }
};

/// Samples of 8 bits: red, green and blue.
inline constexpr PixelFormat kRgb8{0, 3, 8, false};
/// Samples of 8 bits: one grey level (or a palette index).
inline constexpr PixelFormat kGrey8{0, 1, 8, false};
