/*
 * Hands row reads on to the PNG image and, where there is a watcher, tells it the running count.
 */
#include "pipeline/png_source.h"

PngSource::PngSource(PngMessageLog* lines, RowWatcher* watcher, const std::atomic<bool>* alsoStop)
    : watcher_(watcher) {
  image_.keepMessagesIn(lines);
  image_.stopWhen(&stop_, alsoStop);
}

int PngSource::readRow(unsigned char* row) {
  int status = image_.readRow(row);
  // Counted only for a watcher and only on success: the first good row reports 1, a failed one
  // nothing.
  if (status == 0 && watcher_) watcher_->rowsRead(++rowsRead_);
  return status;
}

int PngSource::readLastRow(unsigned char* row) {
  // A watcher is told of each row, as they are read.
  if (watcher_) return RowSource::readLastRow(row);
  int status = image_.readLastRow(row);
  if (status == 0) rowsRead_ = image_.height();
  return status;
}
