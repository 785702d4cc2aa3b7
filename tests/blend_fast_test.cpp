// The fast pass against the plain reference, byte for byte.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "blend_internal.h"
#include "test_support.h"

namespace {

struct Image {
  std::uint32_t width;
  std::uint32_t height;
  std::vector<unsigned char> bump;
  std::vector<unsigned char> rgb;
};

constexpr unsigned kReference = 0;
constexpr unsigned kAllCores = ~0u;

// The normal map after the reference pass, blendPass on every core, or the
// fast pass on that many threads.
std::vector<unsigned char> blendWith(const Image& image, double scale, bool tiled,
                                     unsigned threads) {
  std::vector<unsigned char> rgb = image.rgb;
  testsupport::RowTables rows(image.bump, rgb, image.width, image.height);
  const unsigned char* const* bump = rows.bump.data();
  unsigned char* const* normal = rows.normal.data();
  if (threads == kReference) {
    normweave::blendPassReference(bump, normal, image.width, image.height, scale, tiled);
  } else if (threads == kAllCores) {
    normweave::blendPass(bump, normal, image.width, image.height, scale, tiled);
  } else {
    normweave::blendPassThreads(bump, normal, image.width, image.height, scale, tiled, threads);
  }
  return rgb;
}

TEST(FastBlend, MatchesTheReferenceByteForByte) {
  const double inf = std::numeric_limits<double>::infinity();
  const double scales[] = {0.0,    -0.0,   1.0,    2.5,
                           -3.75,  1e-300, 5e-324, 1e300,
                           -1e300, inf,    -inf,   std::numeric_limits<double>::quiet_NaN()};
  const std::uint32_t sizes[][2] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {7, 5}, {13, 31}, {64, 3}};
  std::uint32_t seed = 1;
  for (const auto& size : sizes) {
    // Random heights and colours; a flat bump; and only a few heights and
    // colours, so that windows and colours recur as in smooth textures.
    for (int kind = 0; kind < 3; ++kind) {
      bool flat = kind == 1;
      Image image{size[0], size[1], {}, {}};
      std::size_t count = std::size_t{image.width} * image.height;
      image.rgb = testsupport::randomBytes(3 * count, seed++);
      image.bump =
          flat ? std::vector<unsigned char>(count, 77) : testsupport::randomBytes(count, seed++);
      if (kind == 2) {
        for (unsigned char& b : image.rgb) b = static_cast<unsigned char>(120 + (b & 3) * 40);
        for (unsigned char& b : image.bump) b = static_cast<unsigned char>((b & 3) * 85);
      }
      // The extremes of the height differences, -255 and 255, must be reached.
      if (!flat && count > 1) {
        image.bump[0] = 0;
        image.bump[1] = 255;
      }
      for (double scale : scales) {
        for (bool tiled : {false, true}) {
          std::vector<unsigned char> reference = blendWith(image, scale, tiled, kReference);
          for (unsigned threads : {1u, 2u, 3u, 7u}) {
            EXPECT_EQ(blendWith(image, scale, tiled, threads), reference)
                << image.width << "x" << image.height << " kind " << kind << " scale " << scale
                << (tiled ? " tiled " : " ") << threads << " threads";
          }
        }
      }
    }
  }
}

TEST(FastBlend, LargeImageMatchesOnAllCores) {
  Image image{301, 257, testsupport::randomBytes(301 * 257, 90),
              testsupport::randomBytes(3 * 301 * 257, 91)};
  EXPECT_EQ(blendWith(image, 1.5, true, kAllCores), blendWith(image, 1.5, true, kReference));
}

}  // namespace
