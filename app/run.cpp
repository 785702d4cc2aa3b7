#include "run.h"

#include <cstdio>
#include <cstdlib>

#include "normweave/blend.h"
#include "png_image.h"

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

int run(const char* normalPath, const char* bumpPath, const char* destination,
        const char* scaleText, bool tiled) {
  PngImage normal;
  if (normal.load(normalPath) != 0) return fail("Error loading normal map");
  if (normal.channels() != 3 || normal.bitDepth() != 8) {
    return fail("Normal map has to be 24-bit RGB");
  }

  PngImage bump;
  if (bump.load(bumpPath) != 0) return fail("Error loading bump map");
  if (bump.channels() != 1 || bump.bitDepth() != 8) {
    return fail("Bumpmap has to be 8-bit grayscale");
  }

  double scale = std::atof(scaleText);
  if (bump.width() != normal.width() || bump.height() != normal.height()) {
    return fail("The pictures must be of same size");
  }

  normweave::blendPass(bump.rows(), normal.rows(), normal.width(), normal.height(), scale, tiled);

  if (normal.save(destination) != 0) return fail("Error writing normal map");
  return 0;
}

}  // namespace

int runNormweave(int argc, const char* const* argv) {
  if (argc != 5 && argc != 6) {
    say(kBanner);
    say(kUsage);
    return 1;
  }
  return run(argv[1], argv[2], argv[3], argv[4], argc == 6);
}
