#include "pipeline/png_source.h"

PngSource::PngSource(PngMessageLog* lines, RowWatcher* watcher, const std::atomic<bool>* alsoStop)
    : watcher_(watcher) {
  image_.keepMessagesIn(lines);
  image_.stopWhen(&stop_, alsoStop);
}

int PngSource::readRow(unsigned char* row) {
  int status = image_.readRow(row);
  if (status == 0 && watcher_) watcher_->rowsRead(++rowsRead_);
  return status;
}
