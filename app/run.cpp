#include "run.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "blend_ahead.h"
#include "blend_internal.h"
#include "normweave/blend.h"
#include "png_image.h"
#include "png_messages.h"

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

// The same run and output, with its work overlapped: the bump map is read
// while the normal map is, and each band of the blend is encoded as soon as
// it and the bands above it are done, while the later bands are blended on
// the other processors.
int runOverlapped(const char* normalPath, const char* bumpPath, const char* destination,
                  const char* scaleText, bool tiled) {
  PngImage normal;
  EarlyBump early;
  // A normal map from a pipe may take as long as its writer likes, and the
  // bump map may change meanwhile (the writer may be making it): it is then
  // read only when it is due, as it would be in turn.
  if (isRegularFile(normalPath)) early.start(bumpPath);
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

  BlendAhead blend(bump->rows(), normal.rows(), normal.width(), normal.height(), scale, tiled);
  // The saving thread encodes; it adds workers, up to one for each other
  // processor, while it finds the blend behind it.
  blend.start(normweave::usableProcessors() - 1);
  if (normal.saveAsRowsReady(destination, BlendAhead::waitFor, &blend) != 0) {
    return fail("Error writing normal map");
  }
  return 0;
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
