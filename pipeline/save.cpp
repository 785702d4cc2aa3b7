#include "pipeline/save.h"

#include "image/png_image.h"

void PngSave::start(std::FILE* out) {
  writer_.emplace(header_, out);
  writer_->keepMessagesIn(lines_);
  const PixelFormat format = header_.format();
  const std::size_t bytes = (format.rowBytes() + 1) * std::size_t{header_.height()};
  writer_->compressOn(bytes >= kThreadsFromBytes ? deflateThreads_ : 1, startThread_);
}

int PngSave::finish() { return writer_ && writer_->finish() == 0 ? 0 : 1; }
