#include "pipeline/save.h"

#include "image/png_image.h"

int saveWhole(const PngImage& image, const char* path, PngMessageLog* lines,
              IdatCompression compression) {
  if (!image.rows()) return 1;
  FileReplacement out;
  if (out.open(path) != 0) return 1;
  PngWriter writer(image, out.stream(), compression);
  writer.keepMessagesIn(lines);
  if (writer.writeAll() != 0) {
    out.abandon();  // errno: a failed write's reason, where it was one
    return 1;
  }
  return out.commit();
}

int PngSave::open(const char* destination, FileReplacement::Reveal reveal) {
  if (out_.open(destination, reveal) != 0) return 1;
  writer_.emplace(header_, out_.stream());
  writer_->keepMessagesIn(lines_);
  const PixelFormat format = header_.format();
  const std::size_t bytes = (format.rowBytes() + 1) * std::size_t{header_.height()};
  writer_->compressOn(bytes >= kThreadsFromBytes ? deflateThreads_ : 1, startThread_);
  return 0;
}

int PngSave::finish() {
  if (!writer_ || writer_->finish() != 0) {
    out_.abandon();  // errno: a failed write's reason, where it was one
    return 1;
  }
  return out_.commit();
}
