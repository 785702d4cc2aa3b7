// Writes PNG files of any colour type from memory, for fixtures and examples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pngwrite {

struct Options {
  int bitDepth = 8;
  int colorType = 2;  // PNG colour type: 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  bool interlaced = false;
  double gamma = 0;     // written as a gAMA chunk when not 0
  std::string text;     // written as a tEXt "Comment" chunk when not empty
  int paletteSize = 0;  // for palette images: entries of a grey ramp
};

/// Bytes per row for `width` pixels in the given format.
std::size_t rowBytes(std::uint32_t width, const Options& options);

/// Writes `pixels` (rows of rowBytes() each, top first, packed as in the file)
/// to `path`. Returns true on success.
bool write(const std::string& path, std::uint32_t width, std::uint32_t height,
           const std::vector<unsigned char>& pixels, const Options& options);

/// Shorthands for the two formats the tool accepts.
bool writeRgb(const std::string& path, std::uint32_t width, std::uint32_t height,
              const std::vector<unsigned char>& rgb);
bool writeGrey(const std::string& path, std::uint32_t width, std::uint32_t height,
               const std::vector<unsigned char>& grey);

}  // namespace pngwrite
