#include "run.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "blend_ahead.h"
#include "normweave/blend.h"
#include "png_image.h"
#include "png_messages.h"
#include "processors.h"
#include "row_decoder.h"

namespace {

const char kBanner[] =
    "Normweave v0.0 by the normweave developers <normweave@users.noreply.github.com>";
const char kUsage[] = "Usage: normweave <normalmap> <bumpmap> <destination> <bumpscale> [tiled]";

void say(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int fail(const char* message) {
  say(message);
  return 1;
}

bool isRgb8(const PngImage& image) { return image.channels() == 3 && image.bitDepth() == 8; }
bool isGrey8(const PngImage& image) { return image.channels() == 1 && image.bitDepth() == 8; }
bool sameSize(const PngImage& a, const PngImage& b) {
  return a.width() == b.width() && a.height() == b.height();
}

// Each step in turn: load and check the normal map, then the bump map, blend
// the whole image, save.
int runInTurn(const char* normalPath, const char* bumpPath, const char* destination,
              const char* scaleText, bool tiled) {
  PngImage normal;
  if (normal.load(normalPath) != 0) return fail("Error loading normal map");
  if (!isRgb8(normal)) return fail("Normal map has to be 24-bit RGB");

  PngImage bump;
  if (bump.load(bumpPath) != 0) return fail("Error loading bump map");
  if (!isGrey8(bump)) return fail("Bumpmap has to be 8-bit grayscale");

  double scale = std::atof(scaleText);
  if (!sameSize(bump, normal)) return fail("The pictures must be of same size");

  normweave::blendPass(bump.rows(), normal.rows(), normal.width(), normal.height(), scale, tiled);

  if (normal.save(destination) != 0) return fail("Error writing normal map");
  return 0;
}

bool isRegularFile(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The bump map, read on a thread of its own while the normal map is read.
// Only a regular file is read early: opening or reading a pipe or a device
// could be noticed (its data would be gone) should the run stop at the
// normal map, before the bump map is due to be opened. Its libpng lines are
// kept until the point where they are due.
struct EarlyBump {
  PngImage image;
  PngMessageLog messages;
  std::atomic<bool> stop{false};
  int status = 2;  // 2: not read (yet)
  std::thread thread;

  void start(const char* path) {
    image.keepMessagesIn(&messages);
    image.stopWhen(&stop);
    try {
      thread = std::thread([this, path] { status = image.loadRegularFile(path); });
    } catch (const std::system_error&) {
      status = 2;  // no thread: it is read when it is due
    }
  }

  // Waits for the read; false when it has to be read now, in turn.
  bool finish() {
    if (thread.joinable()) thread.join();
    return status != 2;
  }

  ~EarlyBump() {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }
};

// The end of the overlapped run once both images are read whole and checked:
// the blend runs ahead of the encoder.
int blendAndSave(PngImage& normal, const PngImage& bump, const char* destination, double scale,
                 bool tiled) {
  BlendAhead blend(bump.rows(), normal.rows(), normal.width(), normal.height(), scale, tiled);
  // The saving thread encodes; it adds workers, up to one for each other
  // processor, while it finds the blend behind it.
  blend.start(usableProcessors() - 1);
  if (normal.saveAsRowsReady(destination, BlendAhead::waitFor, &blend) != 0) {
    return fail("Error writing normal map");
  }
  return 0;
}

// Whether the run may read the normal map row by row and begin the save
// before it has read it all: only where that cannot be seen. The bump map is
// a regular file, read early and whole; the destination is a regular file or
// none yet, so that opening it early has no effect of its own (a pipe's
// reader would notice); and no file size limit could stop the save before
// the libpng lines of the inputs are printed.
bool mayReadRowByRow(const char* bumpPath, const char* destination) {
  struct stat st;
  bool destinationIsPlain = stat(destination, &st) == 0 ? S_ISREG(st.st_mode) : errno == ENOENT;
  struct rlimit limit;
  bool unlimited = getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
  return isRegularFile(bumpPath) && destinationIsPlain && unlimited;
}

constexpr int kNotRowByRow = -1;

// The overlapped run with the normal map read row by row: its rows are
// decoded into a ring on a thread of their own, blended on others and
// encoded here, so that the encoder starts with the first rows of the file.
// Everything the run in turn prints is kept until the normal map has been
// read to its end, then printed in the same order; a run that fails leaves
// the destination as it was. Returns kNotRowByRow, having printed and
// written nothing, when the normal map cannot be read so.
int runRowByRow(const char* normalPath, EarlyBump& early, const char* bumpPath,
                const char* destination, const char* scaleText, bool tiled) {
  PngMessageLog normalLines;
  PngImage normal;
  normal.keepMessagesIn(&normalLines);
  int started = normal.startLoad(normalPath);
  if (started == 2) return kNotRowByRow;
  if (started != 0) {
    normalLines.print();
    return fail("Error loading normal map");
  }
  const bool rgb = isRgb8(normal);
  const std::uint32_t width = normal.width();
  const std::uint32_t height = normal.height();
  RowDecoder decoder(normal, rgb ? RowDecoder::ringRowsFor(width, height) : 1);
  if (!rgb) decoder.discard();
  if (!decoder.start()) return kNotRowByRow;

  const bool bumpRead = early.finish();
  const PngImage& bump = early.image;
  const bool fits = rgb && bumpRead && early.status == 0 && isGrey8(bump) && sameSize(bump, normal);
  PngMessageLog saveLines;
  normal.keepSaveMessagesIn(&saveLines);
  const bool saving = fits && normal.startSave(destination) == 0;
  bool written = false;  // every row encoded
  int loaded = 1;
  if (saving) {
    BlendAhead blend(bump.rows(), decoder.rows(), width, height, std::atof(scaleText), tiled, 0);
    decoder.setBlend(&blend);
    blend.start(usableProcessors() - 1);
    std::uint32_t y = 0;
    while (y < height && blend.waitForRows(y + 1) && normal.saveRow(decoder.rows()[y]) == 0) {
      decoder.rowsWritten(++y);
    }
    written = y == height;
    if (!written) decoder.discard();
    loaded = decoder.finish();
    decoder.setBlend(nullptr);
  } else {
    decoder.discard();
    loaded = decoder.finish();
  }

  // What the run in turn prints, in its order, now that it is known.
  normalLines.print();
  if (loaded != 0) return fail("Error loading normal map");
  if (!rgb) return fail("Normal map has to be 24-bit RGB");
  if (!bumpRead) {
    // The bump map was no longer a regular file when it was to be read
    // early: it is read now, as in turn, and the normal map read again whole
    // (its lines are printed already).
    PngImage bumpInTurn;
    if (bumpInTurn.load(bumpPath) != 0) return fail("Error loading bump map");
    if (!isGrey8(bumpInTurn)) return fail("Bumpmap has to be 8-bit grayscale");
    double scale = std::atof(scaleText);
    if (!sameSize(bumpInTurn, normal)) return fail("The pictures must be of same size");
    PngMessageLog shown;
    PngImage whole;
    whole.keepMessagesIn(&shown);
    if (whole.load(normalPath) != 0 || !isRgb8(whole) || !sameSize(bumpInTurn, whole)) {
      return fail("Error loading normal map");
    }
    return blendAndSave(whole, bumpInTurn, destination, scale, tiled);
  }
  early.messages.print();
  if (early.status != 0) return fail("Error loading bump map");
  if (!isGrey8(bump)) return fail("Bumpmap has to be 8-bit grayscale");
  if (!sameSize(bump, normal)) return fail("The pictures must be of same size");
  saveLines.printAndPass();
  if (!written || normal.finishSave() != 0) return fail("Error writing normal map");
  return 0;
}

// The same run and output, with its work overlapped: the bump map is read
// while the normal map is, and each band of the blend is encoded as soon as
// it and the bands above it are done, while the later bands are blended on
// the other processors.
int runOverlapped(const char* normalPath, const char* bumpPath, const char* destination,
                  const char* scaleText, bool tiled) {
  EarlyBump early;
  // A normal map from a pipe may take as long as its writer likes, and the
  // bump map may change meanwhile (the writer may be making it): it is then
  // read only when it is due, as it would be in turn.
  if (isRegularFile(normalPath)) {
    early.start(bumpPath);
    if (mayReadRowByRow(bumpPath, destination)) {
      int status = runRowByRow(normalPath, early, bumpPath, destination, scaleText, tiled);
      if (status != kNotRowByRow) return status;
    }
  }
  PngImage normal;
  if (normal.load(normalPath) != 0) return fail("Error loading normal map");
  if (!isRgb8(normal)) return fail("Normal map has to be 24-bit RGB");

  PngImage bumpInTurn;
  PngImage* bump = &early.image;
  if (early.finish()) {
    early.messages.print();
    if (early.status != 0) return fail("Error loading bump map");
  } else {
    bump = &bumpInTurn;
    if (bump->load(bumpPath) != 0) return fail("Error loading bump map");
  }
  if (!isGrey8(*bump)) return fail("Bumpmap has to be 8-bit grayscale");

  double scale = std::atof(scaleText);
  if (!sameSize(*bump, normal)) return fail("The pictures must be of same size");
  return blendAndSave(normal, *bump, destination, scale, tiled);
}

int usage() {
  say(kBanner);
  say(kUsage);
  return 1;
}

}  // namespace

int runNormweave(int argc, const char* const* argv) {
  if (argc != 5 && argc != 6) return usage();
  return runOverlapped(argv[1], argv[2], argv[3], argv[4], argc == 6);
}

int runNormweaveInTurn(int argc, const char* const* argv) {
  if (argc != 5 && argc != 6) return usage();
  return runInTurn(argv[1], argv[2], argv[3], argv[4], argc == 6);
}
