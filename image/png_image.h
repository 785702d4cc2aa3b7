// Holder of one PNG file's libpng structures and its decoded rows.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

struct png_struct_def;
struct png_info_def;
struct PngMessageLog;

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

  /// load() for a regular file only: returns 2, having opened nothing that
  /// is not one and read nothing, when `path` is not a regular file that
  /// may be opened now (a pipe, a device, a missing or unreadable file).
  int loadRegularFile(const char* path);

  /// libpng's lines for a later load go to `log` rather than standard error.
  void keepMessagesIn(PngMessageLog* log) { messages_ = log; }

  /// A later load from a regular file fails at its next read once `*stop`
  /// is true, so that a load on another thread can be given up.
  void stopWhen(const std::atomic<bool>* stop) { stop_ = stop; }

  /// Writes the loaded image, with its rows as they are now, to `path`, as
  /// FileReplacement describes: an existing file is replaced only once the
  /// new one is complete. Returns 0 on success, 1 on failure.
  int save(const char* path);

  /// Called before rows are encoded: returns once the first `rows` rows
  /// hold their final bytes.
  using RowsReady = void (*)(void* context, std::uint32_t rows);

  /// save(), with the same bytes, encoding each row as soon as `ready` says
  /// it is final (all rows first for an interlaced image), so that rows can
  /// still be changing on other threads while the first ones are encoded.
  int saveAsRowsReady(const char* path, RowsReady ready, void* context);

  std::uint32_t width() const;
  std::uint32_t height() const;
  int channels() const;
  int bitDepth() const;
  /// One pointer per row, top row first; null while nothing is loaded.
  unsigned char** rows() const;

 private:
  int loadFrom(std::FILE* file);
  /// save(), or saveAsRowsReady() when `ready` is not null.
  int saveWith(const char* path, RowsReady ready, void* context);
  int createReadStructs();
  int createWriteStruct();

  PngMessageLog* messages_ = nullptr;
  const std::atomic<bool>* stop_ = nullptr;

  png_struct_def* read_ = nullptr;
  png_info_def* info_ = nullptr;
  png_info_def* endInfo_ = nullptr;
  png_struct_def* write_ = nullptr;
};
