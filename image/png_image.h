// Holder of one PNG file's libpng structures and its decoded rows.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

struct png_struct_def;
struct png_info_def;
struct PngMessageLog;
struct ByteBuffer;
class FileReplacement;

/// Loads a whole PNG file untransformed and writes it back with its own header
/// and ancillary chunks. Owns every libpng structure it creates.
class PngImage {
 public:
  PngImage();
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

  /// Reading row by row, with the same result and the same libpng lines as
  /// load(), for a regular file whose layout allows it: not interlaced, and
  /// nothing but IEND after the image data (chunks there would belong in
  /// the saved file before it). startLoad() reads the file up to its image
  /// data. Returns 0 on success, 1 on failure, 2 when the file is not such
  /// a regular file or cannot be opened now: nothing has then been decoded,
  /// and load() is the way (and reports a failure to open).
  int startLoad(const char* path);
  /// Decodes the next row into `row`, rowBytes() bytes. Returns 0 or 1.
  int loadRow(unsigned char* row);
  /// Reads the rest of the file after the last row. Returns 0 or 1.
  int finishLoad();
  std::size_t rowBytes() const;

  /// Writing row by row what save() writes, for an image read row by row:
  /// startSave() opens `path` as save() does and writes what comes before
  /// the rows, saveRow() each row in turn, finishSave() the rest. Where the
  /// destination would be written over or shown as it goes, the file is
  /// encoded in memory and written by finishSave() only. Until then the
  /// destination is as it was; it stays so when the image is destroyed
  /// before finishSave(). Each returns 0 on success, 1 on failure.
  int startSave(const char* path);
  int saveRow(const unsigned char* row);
  int finishSave();

  /// libpng's lines for a later save go to `log` rather than standard error.
  void keepSaveMessagesIn(PngMessageLog* log) { saveMessages_ = log; }

  std::uint32_t width() const;
  std::uint32_t height() const;
  int channels() const;
  int bitDepth() const;
  /// One pointer per row, top row first; null while nothing is loaded.
  unsigned char** rows() const;

 private:
  int loadFrom(std::FILE* file);
  // Checks a regular file's start before its image is decoded.
  int checkRegularFile(std::FILE* file, std::uint64_t size);
  /// save(), or saveAsRowsReady() when `ready` is not null.
  int saveWith(const char* path, RowsReady ready, void* context);
  // `inputBytes`: the size of the file or stream, which bounds what the
  // library may allocate at once.
  int createReadStructs(std::uint64_t inputBytes);
  int createWriteStruct();

  PngMessageLog* messages_ = nullptr;
  PngMessageLog* saveMessages_ = nullptr;
  const std::atomic<bool>* stop_ = nullptr;

  std::uint64_t allocationLimit_ = 0;  // read through by the library's allocator
  png_struct_def* read_ = nullptr;
  png_info_def* info_ = nullptr;
  png_info_def* endInfo_ = nullptr;
  png_struct_def* write_ = nullptr;

  std::FILE* file_ = nullptr;             // read row by row
  std::unique_ptr<FileReplacement> out_;  // saved row by row
  std::unique_ptr<ByteBuffer> encoded_;   // the same, encoded in memory
};
