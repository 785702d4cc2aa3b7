// libFuzzer target: the input bytes serve once as the normal map and once as
// the bump map, each beside a generated partner of the same size, through the
// whole run: load, format and size checks, blend and save.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/run.h"
#include "image/png_image.h"
#include "tools/png_write.h"

namespace {

const std::string& scratch() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/normweave-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    return std::string(pattern);
  }();
  return dir;
}

// Partners stay small so that the fuzzer spends its time on the input.
constexpr std::uint64_t kMaxPartnerPixels = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = scratch() + "/input.png";
  const std::string normal = scratch() + "/normal.png";
  const std::string bump = scratch() + "/bump.png";
  const std::string out = scratch() + "/out.png";

  std::FILE* file = std::fopen(input.c_str(), "wb");
  if (!file) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  std::uint32_t width = 1;
  std::uint32_t height = 1;
  {
    PngImage probe;
    if (probe.load(input.c_str()) == 0 && probe.format().width > 0 && probe.height() > 0 &&
        std::uint64_t{probe.format().width} * probe.height() <= kMaxPartnerPixels) {
      width = probe.format().width;
      height = probe.height();
    }
  }
  std::size_t pixels = std::size_t{width} * height;
  std::vector<unsigned char> grey(pixels);
  std::vector<unsigned char> rgb(3 * pixels);
  for (std::size_t i = 0; i < pixels; ++i) {
    grey[i] = static_cast<unsigned char>(i * 37);
    rgb[3 * i] = static_cast<unsigned char>(128 + i % 7);
    rgb[3 * i + 1] = static_cast<unsigned char>(128 - i % 5);
    rgb[3 * i + 2] = 250;
  }
  if (!pngwrite::writeGrey(bump, width, height, grey) ||
      !pngwrite::writeRgb(normal, width, height, rgb)) {
    std::abort();
  }

  const char* asNormal[] = {"normweave", input.c_str(), bump.c_str(), out.c_str(), "2.5"};
  runNormweave(5, asNormal);
  // As the bump map, tiled or not by the input's length: a run that is not
  // tiled reads it row by row, a tiled one whole.
  const char* asBump[] = {"normweave", normal.c_str(), input.c_str(), out.c_str(), "-1", "tiled"};
  runNormweave(size % 2 == 1 ? 6 : 5, asBump);
  unlink(out.c_str());
  return 0;
}
