/*
 * Saves a PNG whole, through a replacement committed only after every write succeeded, or readies
 * a writer that takes rows between start and finish.
 */
#include "pipeline/save.h"

#include "destination/file_replacement.h"
#include "image/png_image.h"

int saveWhole(const PngImage& image, const char* path, PngMessageLog* lines,
              IdatCompression compression) {
  if (!image.rows()) return 1;
  FileReplacement out;
  if (out.open(path) != 0) return 1;
  PngWriter writer(image, out.stream(), compression);
  writer.keepMessagesIn(lines);
  if (writer.writeAll() != 0) return 1;
  return out.commit();
}

void PngSave::start(std::FILE* out) {
  writer_.emplace(header_, out);
  writer_->keepMessagesIn(lines_);
  const PixelFormat format = header_.format();
  // A row counts its filter byte: 2048 pixels of 8-bit RGB are 6145 bytes, so 1366 rows reach the
  // 8 MiB threshold.
  const std::size_t bytes = (format.rowBytes() + 1) * std::size_t{header_.height()};
  writer_->compressOn(bytes >= kThreadsFromBytes ? deflateThreads_ : 1, startThread_);
}

int PngSave::finish() { return writer_ && writer_->finish() == 0 ? 0 : 1; }
