// The pass at 16 bits and in mixed depths, and the Y-up green convention:
// the fast pass against the plain reference, byte for byte, and the
// relations that tie the depths and conventions together.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "blend/blend_internal.h"
#include "tests/isas.h"

namespace {

using normweave::Edges;
using normweave::Green;
using U16 = std::uint16_t;
using U8 = unsigned char;

template <typename T>
constexpr int kMax = sizeof(T) == 1 ? 255 : 65535;

template <typename Bump, typename Normal>
struct Image {
  std::uint32_t width;
  std::uint32_t height;
  std::vector<Bump> bump;
  std::vector<Normal> rgb;
};

template <typename T>
std::vector<T> randomValues(std::size_t count, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<T> values(count);
  for (T& v : values) v = static_cast<T>(generator() % (kMax<T> + 1));
  return values;
}

template <typename Bump, typename Normal>
Image<Bump, Normal> randomImage(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::size_t count = std::size_t{width} * height;
  Image<Bump, Normal> image{width, height, randomValues<Bump>(count, seed),
                            randomValues<Normal>(3 * count, seed + 1)};
  // The extremes of the height differences, -max and max, must be reached.
  if (count > 1) {
    image.bump[0] = 0;
    image.bump[1] = static_cast<Bump>(kMax<Bump>);
  }
  return image;
}

template <typename Bump, typename Normal>
struct Rows {
  Rows(const Image<Bump, Normal>& image, std::vector<Normal>& rgb) {
    for (std::uint32_t y = 0; y < image.height; ++y) {
      bump.push_back(image.bump.data() + std::size_t{y} * image.width);
      normal.push_back(rgb.data() + 3 * std::size_t{y} * image.width);
    }
  }
  std::vector<const Bump*> bump;
  std::vector<Normal*> normal;
};

constexpr unsigned kReference = 0;

// The normal map after the reference pass (threads == kReference) or the
// fast pass in `isa`'s form on that many threads.
template <typename Bump, typename Normal>
std::vector<Normal> blendWith(const Image<Bump, Normal>& image, double scale, Edges edges,
                              Green green, unsigned threads,
                              normweave::Isa isa = normweave::bestIsa()) {
  std::vector<Normal> rgb = image.rgb;
  Rows<Bump, Normal> rows(image, rgb);
  if (threads == kReference) {
    normweave::blendPassReference(rows.bump.data(), rows.normal.data(), image.width, image.height,
                                  scale, edges, green);
  } else {
    normweave::blendPassWith(isa, rows.bump.data(), rows.normal.data(), image.width, image.height,
                             scale, edges, threads, nullptr, green);
  }
  return rgb;
}

// The normal map after the public entry point.
template <typename Bump, typename Normal>
std::vector<Normal> blended(const Image<Bump, Normal>& image, double scale, bool tiled,
                            const normweave::BlendOptions& options = {}) {
  std::vector<Normal> rgb = image.rgb;
  Rows<Bump, Normal> rows(image, rgb);
  normweave::blend(rows.bump.data(), rows.normal.data(), image.width, image.height, scale, tiled,
                   options);
  return rgb;
}

template <typename Bump, typename Normal>
std::string depths() {
  return std::to_string(8 * sizeof(Bump)) + "-bit heights, " + std::to_string(8 * sizeof(Normal)) +
         "-bit normals";
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

template <typename Bump, typename Normal>
void fastMatchesReference(std::uint32_t& seed) {
  const double scales[] = {0.0,   -0.0,  1e-300, -1e-300, 5e-324, 2.5,
                           -3.75, 1e300, -1e300, kInf,    -kInf,  kNan};
  const std::uint32_t sizes[][2] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {7, 5}, {13, 31}, {301, 3}};
  const std::vector<normweave::Isa> isas = testsupport::supportedIsas();
  for (const auto& size : sizes) {
    Image<Bump, Normal> image = randomImage<Bump, Normal>(size[0], size[1], seed);
    seed += 2;
    for (double scale : scales) {
      for (Edges edges : normweave::kAllEdges) {
        for (Green green : {Green::kDown, Green::kUp}) {
          std::vector<Normal> reference = blendWith(image, scale, edges, green, kReference);
          for (normweave::Isa isa : isas) {
            for (unsigned threads : {1u, 2u, 3u, 7u}) {
              EXPECT_EQ(blendWith(image, scale, edges, green, threads, isa), reference)
                  << depths<Bump, Normal>() << ", " << image.width << "x" << image.height
                  << " scale " << scale << " edges " << normweave::edgesName(edges) << " "
                  << (green == Green::kUp ? "Y up " : "Y down ") << threads << " threads "
                  << normweave::isaName(isa);
            }
          }
        }
      }
    }
  }
}

TEST(DepthBlend, FastMatchesTheReferenceInEveryDepth) {
  std::uint32_t seed = 1;
  fastMatchesReference<U8, U8>(seed);
  fastMatchesReference<U16, U8>(seed);
  fastMatchesReference<U8, U16>(seed);
  fastMatchesReference<U16, U16>(seed);
}

// 16-bit heights over rows of several spans, noise and a smooth part, on
// threads that share the rows.
template <typename Normal>
void largeMatchesReference(std::uint32_t seed) {
  Image<U16, Normal> image = randomImage<U16, Normal>(563, 157, seed);
  // A smooth part too, where 16-bit neighbours differ by little.
  for (std::uint32_t y = 0; y < 80; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      image.bump[std::size_t{y} * image.width + x] = static_cast<U16>(x * 37 + y * 91);
    }
  }
  for (double scale : {2.5, -40.0, 1e-300, kNan}) {
    for (Edges edges : normweave::kAllEdges) {
      Green green = edges == Edges::kWrap ? Green::kUp : Green::kDown;
      std::vector<Normal> reference = blendWith(image, scale, edges, green, kReference);
      for (normweave::Isa isa : testsupport::supportedIsas()) {
        for (unsigned threads : {1u, 4u}) {
          EXPECT_EQ(blendWith(image, scale, edges, green, threads, isa), reference)
              << depths<U16, Normal>() << ", scale " << scale << " edges "
              << normweave::edgesName(edges) << " " << threads << " threads "
              << normweave::isaName(isa);
        }
      }
    }
  }
}

TEST(DepthBlend, WideSixteenBitHeightsMatchTheReference) {
  largeMatchesReference<U8>(50);
  largeMatchesReference<U16>(60);
}

// The constants of each depth, seen from outside: a 16-bit map holding an
// 8-bit map's values times 257 stands for the same heights and normals, so
// each depth combination gives the 8-bit result to within rounding, where
// the components land next to a step.
TEST(DepthBlend, EveryDepthCombinationGivesTheEightBitResult) {
  const std::uint32_t width = 61;
  const std::uint32_t height = 47;
  Image<U8, U8> narrow = randomImage<U8, U8>(width, height, 70);
  // Gentle slopes, so that the scale's sign and size show in the results.
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      narrow.bump[std::size_t{y} * width + x] = static_cast<U8>((x * 5 + y * 3) % 200);
    }
  }
  std::vector<U16> wideBump(narrow.bump.begin(), narrow.bump.end());
  std::vector<U16> wideRgb(narrow.rgb.begin(), narrow.rgb.end());
  for (U16& v : wideBump) v = static_cast<U16>(v * 257);
  for (U16& v : wideRgb) v = static_cast<U16>(v * 257);
  const Image<U16, U8> wideHeights{width, height, wideBump, narrow.rgb};
  const Image<U8, U16> wideNormals{width, height, narrow.bump, wideRgb};
  const Image<U16, U16> wide{width, height, wideBump, wideRgb};

  // Components within `slack` of the 8-bit ones, and at most `odd` of them
  // apart at all (16-bit results are taken down to 8 bits, by 257).
  auto compare = [&](const std::vector<U8>& expected, const auto& actual, const char* what,
                     double scale) {
    std::size_t differing = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      int value = sizeof(actual[0]) == 1 ? actual[i] : actual[i] / 257;
      int gap = value - expected[i];
      EXPECT_LE(gap < 0 ? -gap : gap, 1) << what << " scale " << scale << " component " << i;
      differing += gap != 0;
    }
    EXPECT_LT(differing, expected.size() / 50) << what << " scale " << scale;
  };
  for (double scale : {0.0, 2.5, -16.0}) {
    std::vector<U8> expected = blended(narrow, scale, true);
    compare(expected, blended(wideHeights, scale, true), "16-bit heights", scale);
    compare(expected, blended(wideNormals, scale, true), "16-bit normals", scale);
    compare(expected, blended(wide, scale, true), "16-bit both", scale);
  }
  // 16-bit heights with the 8-bit constant would make slopes 257 times as
  // steep: the comparison above is not one that any scale passes.
  EXPECT_NE(blended(narrow, 2.5, true), blended(narrow, 2.5 * 257, true));
}

struct Worked {
  const char* name;
  U16 stored[3];
  double scale;
  Edges edges;
  Green green;
  U16 expected[3];  // every pixel of a flat 4 x 3 bump
};

// Worked 16-bit values on a flat bump, where the window is flat when wrapped
// or clamped (worked by the formulas of normweave/blend.h, with the same
// libm): clamped edges leave the edge pixels as flat as the rest.
TEST(DepthBlend, WorkedSixteenBitValues) {
  const Worked cases[] = {
      {"flat drifts down by one",
       {32768, 32768, 65535},
       0.0,
       Edges::kWrap,
       Green::kDown,
       {32767, 32767, 65534}},
      {"flat, Y up", {32768, 32768, 65535}, 7.0, Edges::kWrap, Green::kUp, {32767, 32768, 65534}},
      {"flat, clamped",
       {32768, 32768, 65535},
       7.0,
       Edges::kClamp,
       Green::kDown,
       {32767, 32767, 65534}},
      {"flat, clamped, Y up",
       {32768, 32768, 65535},
       -3.0,
       Edges::kClamp,
       Green::kUp,
       {32767, 32768, 65534}},
      {"zeroes", {0, 0, 0}, 1.0, Edges::kWrap, Green::kDown, {13849, 13849, 13849}},
      {"zeroes, clamped", {0, 0, 0}, 1.0, Edges::kClamp, Green::kDown, {13849, 13849, 13849}},
      {"infinite scale", {32768, 32768, 65535}, kInf, Edges::kTilt, Green::kDown, {0, 0, 0}},
      {"not-a-number scale, Y up",
       {32768, 32768, 65535},
       kNan,
       Edges::kWrap,
       Green::kUp,
       {0, 65535, 0}},
      {"infinite scale, clamped, Y up",
       {32768, 32768, 65535},
       -kInf,
       Edges::kClamp,
       Green::kUp,
       {0, 65535, 0}},
  };
  for (const Worked& c : cases) {
    Image<U16, U16> image{4, 3, std::vector<U16>(12, 40000), {}};
    for (int i = 0; i < 12; ++i) image.rgb.insert(image.rgb.end(), c.stored, c.stored + 3);
    std::vector<U16> rgb = blended(image, c.scale, false, {c.green, 0, c.edges});
    for (int i = 0; i < 12; ++i) {
      EXPECT_EQ(std::make_tuple(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]),
                std::make_tuple(c.expected[0], c.expected[1], c.expected[2]))
          << c.name << ", pixel " << i;
    }
  }
}

// Y up is Y down with green flipped before and after, at the same scale.
template <typename Bump, typename Normal>
void upIsFlipBlendFlip(std::uint32_t seed) {
  Image<Bump, Normal> image = randomImage<Bump, Normal>(37, 29, seed);
  Image<Bump, Normal> flipped = image;
  for (std::size_t i = 1; i < flipped.rgb.size(); i += 3) {
    flipped.rgb[i] = static_cast<Normal>(kMax<Normal> - flipped.rgb[i]);
  }
  for (double scale : {2.5, -2.5, 0.0, kNan}) {
    for (Edges edges : normweave::kAllEdges) {
      std::vector<Normal> expected = blended(flipped, scale, false, {Green::kDown, 0, edges});
      for (std::size_t i = 1; i < expected.size(); i += 3) {
        expected[i] = static_cast<Normal>(kMax<Normal> - expected[i]);
      }
      for (unsigned threads : {0u, 1u, 3u}) {
        EXPECT_EQ(blended(image, scale, false, {Green::kUp, threads, edges}), expected)
            << depths<Bump, Normal>() << ", scale " << scale << " edges "
            << normweave::edgesName(edges) << " " << threads << " threads";
      }
    }
  }
}

TEST(DepthBlend, GreenUpIsFlipBlendFlip) {
  upIsFlipBlendFlip<U8, U8>(80);
  upIsFlipBlendFlip<U16, U8>(81);
  upIsFlipBlendFlip<U8, U16>(82);
  upIsFlipBlendFlip<U16, U16>(83);
}

// 8 bits in both maps with the default options is blendPass.
TEST(DepthBlend, EightBitEntryPointIsBlendPass) {
  Image<U8, U8> image = randomImage<U8, U8>(301, 257, 90);
  std::vector<U8> rgb = image.rgb;
  Rows<U8, U8> rows(image, rgb);
  normweave::blendPass(rows.bump.data(), rows.normal.data(), image.width, image.height, 1.5, true);
  EXPECT_EQ(blended(image, 1.5, true), rgb);
  // `tiled` means wrapped edges, whatever the options say.
  EXPECT_EQ(blended(image, 1.5, true, {Green::kDown, 0, Edges::kClamp}), rgb);
  EXPECT_EQ(blended(image, 1.5, false, {Green::kDown, 0, Edges::kWrap}), rgb);
}

template <typename T>
constexpr normweave::Bits kBits = sizeof(T) == 1 ? normweave::Bits::k8 : normweave::Bits::k16;

// A blender of each pair of depths, over bands of rows blended bottom band
// first, gives normweave::blend's bytes with every edge and green
// convention; a blend() of other row types leaves the rows alone.
template <typename Bump, typename Normal>
void rangesMatchTheWholeBlend(std::uint32_t seed) {
  const std::uint32_t sizes[][2] = {{1, 1}, {9, 1}, {1, 8}, {23, 17}};
  for (const auto& size : sizes) {
    Image<Bump, Normal> image = randomImage<Bump, Normal>(size[0], size[1], seed++);
    for (Edges edges : normweave::kAllEdges) {
      for (Green green : {Green::kDown, Green::kUp}) {
        const normweave::BlendOptions options{green, 1, edges};
        const std::vector<Normal> whole = blended(image, -2.5, false, options);
        std::vector<Normal> rgb = image.rgb;
        Rows<Bump, Normal> rows(image, rgb);
        normweave::RowRangeBlender blender(image.width, image.height, -2.5,
                                           {kBits<Bump>, kBits<Normal>}, options);
        // Bands of 5 rows, the bottom one first.
        for (std::uint32_t first = (image.height - 1) / 5 * 5;; first -= 5) {
          blender.blend(rows.bump.data(), rows.normal.data(), first, first + 5);
          if (first == 0) break;
        }
        const std::string what = depths<Bump, Normal>() + ", " + std::to_string(image.width) + "x" +
                                 std::to_string(image.height) + " edges " +
                                 normweave::edgesName(edges) +
                                 (green == Green::kUp ? " Y up" : " Y down");
        EXPECT_EQ(rgb, whole) << what;
        // The same rows as another pair's are not this blender's.
        const std::vector<Normal> before = rgb;
        using OtherBump = typename std::conditional<sizeof(Bump) == 1, U16, U8>::type;
        std::vector<OtherBump> otherBump(std::size_t{image.width} * image.height);
        std::vector<const OtherBump*> otherRows;
        for (std::uint32_t y = 0; y < image.height; ++y) {
          otherRows.push_back(otherBump.data() + std::size_t{y} * image.width);
        }
        blender.blend(otherRows.data(), rows.normal.data(), 0, image.height);
        EXPECT_EQ(rgb, before) << what;
      }
    }
  }
}

TEST(DepthBlend, RangeBlenderOfEveryDepthPairMatchesTheWholeBlend) {
  rangesMatchTheWholeBlend<U8, U8>(100);
  rangesMatchTheWholeBlend<U16, U8>(110);
  rangesMatchTheWholeBlend<U8, U16>(120);
  rangesMatchTheWholeBlend<U16, U16>(130);
}

}  // namespace
