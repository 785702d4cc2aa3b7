// Holder of one PNG file's libpng structures and its decoded rows.
#pragma once

#include <cstdint>
#include <cstdio>

struct png_struct_def;
struct png_info_def;

/// Loads a whole PNG file untransformed and writes it back with its own header
/// and ancillary chunks. Owns every libpng structure it creates.
class PngImage {
 public:
  PngImage() = default;
  ~PngImage();
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;

  /// Reads the file at `path` into memory. Returns 0 on success, 1 on failure.
  /// A stream (a pipe, a terminal) is read whole before it is decoded.
  int load(const char* path);

  /// Writes the loaded image, with its rows as they are now, to `path`, as
  /// FileReplacement describes: an existing file is replaced only once the
  /// new one is complete. Returns 0 on success, 1 on failure.
  int save(const char* path);

  std::uint32_t width() const;
  std::uint32_t height() const;
  int channels() const;
  int bitDepth() const;
  /// One pointer per row, top row first; null while nothing is loaded.
  unsigned char** rows() const;

 private:
  int loadFrom(std::FILE* file);
  int createReadStructs();

  png_struct_def* read_ = nullptr;
  png_info_def* info_ = nullptr;
  png_info_def* endInfo_ = nullptr;
  png_struct_def* write_ = nullptr;
};
