// libFuzzer target: the input bytes as a PNG file, read with the own decoder
// and with libpng alone, whole and row by row; any difference in the
// outcome, libpng's lines or the rows aborts.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "image/png_image.h"
#include "image/png_input.h"
#include "image/png_messages.h"

namespace {

const std::string& scratch() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/normweave-fuzz-decoder-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    return std::string(pattern);
  }();
  return dir;
}

struct Outcome {
  std::string trace;
  std::string lines;
  std::vector<unsigned char> rows;
};

// A row's bytes that the file decides (libpng leaves the unused low bits of
// the last byte as it found them).
void keepRow(const unsigned char* row, const PngImage& image, Outcome* o) {
  const PixelFormat format = image.format();
  std::size_t bits =
      std::size_t{format.width} * static_cast<std::size_t>(format.channels * format.bitDepth);
  std::size_t bytes = (bits + 7) / 8;
  o->rows.insert(o->rows.end(), row, row + bytes);
  if (bits % 8 != 0) o->rows.back() &= static_cast<unsigned char>(0xff00 >> (bits % 8));
}

Outcome readWhole(const char* path, bool own) {
  PngImage::setOwnDecoder(own);
  Outcome o;
  PngMessageLog log;
  PngImage image;
  image.keepMessagesIn(&log);
  int status = image.load(path);
  o.trace = std::to_string(status);
  if (status == 0) {
    for (std::uint32_t y = 0; y < image.height(); ++y) keepRow(image.rows()[y], image, &o);
  }
  o.lines.assign(reinterpret_cast<const char*>(log.lines.data), log.lines.size);
  return o;
}

Outcome readByRows(const char* path, bool own) {
  PngImage::setOwnDecoder(own);
  Outcome o;
  PngInput input;
  if (input.open(path) != 0 || !input.readableRowByRow()) return o;
  PngMessageLog log;
  PngImage image;
  image.keepMessagesIn(&log);
  int status = image.startRows(std::move(input));
  o.trace = std::to_string(status);
  std::vector<unsigned char> row(status == 0 ? image.rowBytes() : 0);
  for (std::uint32_t y = 0; status == 0 && y < image.height(); ++y) {
    status = image.readRow(row.data());
    o.trace += std::to_string(status);
    if (status == 0) keepRow(row.data(), image, &o);
  }
  if (status == 0) o.trace += std::to_string(image.finishRows());
  o.lines.assign(reinterpret_cast<const char*>(log.lines.data), log.lines.size);
  return o;
}

void expectSame(const Outcome& ours, const Outcome& libpng, const char* how) {
  if (ours.trace == libpng.trace && ours.lines == libpng.lines && ours.rows == libpng.rows) return;
  std::fprintf(stderr,
               "%s: the own decoder differs from libpng\n  ours:   %s %s\n  libpng: %s %s\n", how,
               ours.trace.c_str(), ours.lines.c_str(), libpng.trace.c_str(), libpng.lines.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = scratch() + "/input.png";
  std::FILE* file = std::fopen(input.c_str(), "wb");
  if (!file) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  expectSame(readWhole(input.c_str(), true), readWhole(input.c_str(), false), "whole");
  expectSame(readByRows(input.c_str(), true), readByRows(input.c_str(), false), "row by row");
  return 0;
}
