#include "pipeline/png_source.h"

PngSource::PngSource(PngMessageLog* lines, RowWatcher* watcher) : watcher_(watcher) {
  image_.keepMessagesIn(lines);
  image_.stopWhen(&stop_);
}

int PngSource::readRow(unsigned char* row) {
  int status = image_.readRow(row);
  if (status == 0 && watcher_) watcher_->rowsRead(++rowsRead_);
  return status;
}
