// Worked values of the blend on small images.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "blend/blend_internal.h"
#include "tests/test_support.h"

namespace {

using Rgb = std::array<int, 3>;

// Coordinates count from 0 and are signed, so that -1 can stand for a whole axis: {-1, 0} selects
// row 0.
struct Expect {
  int x;
  int y;
  Rgb rgb;
};

// The table below fills this by position, so the order of the fields matters. A bump that isn't
// empty needs width * height bytes, row after row.
struct BlendCase {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
  std::vector<unsigned char> bump;  // empty: constant 100
  Rgb stored;                       // every pixel of the normal map
  double scale;
  bool tiled;
  std::vector<Expect> expect;  // x or y of -1: every pixel
};

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();
const Rgb kFlat{128, 128, 255};

// Runs one case and returns the pixels. The blend rewrites rgb in place through the row pointers,
// so the buffer that held the stored normals comes back as the result.
std::vector<unsigned char> blended(const BlendCase& c) {
  std::size_t count = std::size_t{c.width} * c.height;
  // A constant height has no slope between neighbours, so any tilt in such a case comes from the
  // image's edges or the stored normal.
  std::vector<unsigned char> bump =
      c.bump.empty() ? std::vector<unsigned char>(count, 100) : c.bump;
  std::vector<unsigned char> rgb(3 * count);
  for (std::size_t i = 0; i < count; ++i) {
    for (int k = 0; k < 3; ++k) rgb[3 * i + k] = static_cast<unsigned char>(c.stored[k]);
  }
  // The tables refer to the rows of bump and rgb, so both vectors need their final size here and
  // must not be resized before the blend is done.
  testsupport::RowTables rows(bump, rgb, c.width, c.height);
  normweave::blendPass(rows.bump.data(), rows.normal.data(), c.width, c.height, c.scale, c.tiled);
  return rgb;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BlendCase. A failure then shows the case's name.
void PrintTo(const BlendCase& c, std::ostream* os) { *os << c.name; }

class BlendWorkedValues : public testing::TestWithParam<BlendCase> {};

// Each entry is checked against every pixel it selects, so entries that share a pixel must agree
// on its colour. Coordinates must lie inside the image: an entry beyond it selects nothing and
// checks nothing.
TEST_P(BlendWorkedValues, GivesTheWorkedPixels) {
  const BlendCase& c = GetParam();
  std::vector<unsigned char> rgb = blended(c);
  for (const Expect& e : c.expect) {
    for (std::uint32_t y = 0; y < c.height; ++y) {
      for (std::uint32_t x = 0; x < c.width; ++x) {
        // A negative coordinate skips its half of the test, so {-1, -1} rejects no pixel.
        if ((e.x >= 0 && static_cast<int>(x) != e.x) || (e.y >= 0 && static_cast<int>(y) != e.y)) {
          continue;
        }
        // Three bytes a pixel: at width 3, pixel (0, 1) starts at byte 3 * (1 * 3 + 0) = 9.
        const unsigned char* p = &rgb[3 * (std::size_t{y} * c.width + x)];
        // The extra parentheses keep the macro from splitting the braced list at its commas.
        EXPECT_EQ((Rgb{p[0], p[1], p[2]}), e.rgb) << "pixel (" << x << ", " << y << ")";
      }
    }
  }
}

// Heights rise by 255 along x and stay level along y. Pixel (1, 1) has both its left neighbour,
// 255 lower, and its upper one, equally high, inside the image.
std::vector<unsigned char> ramp2x2() { return {0, 255, 0, 255}; }

// Expectations later in a list override earlier ones for the pixels they name.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlendWorkedValues,
    testing::Values(
        BlendCase{
            "TiledFlatDriftsDownByOne", 5, 3, {}, kFlat, 3.0, true, {{-1, -1, {127, 127, 254}}}},
        BlendCase{"EdgesTiltOutwardWhenNotTiled",
                  4,
                  3,
                  {},
                  kFlat,
                  3.0,
                  false,
                  {{0, 0, {42, 42, 169}},
                   {0, 1, {42, 85, 212}},
                   {0, 2, {42, 85, 212}},
                   {1, 0, {85, 42, 212}},
                   {3, 0, {85, 42, 212}},
                   {1, 1, {127, 127, 254}},
                   {3, 2, {127, 127, 254}}}},
        BlendCase{"SinglePixel", 1, 1, {}, kFlat, 1.0, false, {{0, 0, {42, 42, 169}}}},
        BlendCase{"SinglePixelTiled", 1, 1, {}, kFlat, 1.0, true, {{0, 0, {127, 127, 254}}}},
        BlendCase{"ZeroScaleIgnoresHeights",
                  2,
                  2,
                  ramp2x2(),
                  kFlat,
                  0.0,
                  false,
                  {{0, 0, {42, 42, 169}}, {1, 1, {127, 127, 254}}}},
        BlendCase{"StoredZeroes", 3, 3, {}, {0, 0, 0}, 1.0, true, {{-1, -1, {53, 53, 53}}}},
        BlendCase{"StoredFull", 3, 3, {}, {255, 255, 255}, 1.0, true, {{-1, -1, {201, 201, 201}}}},
        BlendCase{"RampScaleOne", 2, 2, ramp2x2(), kFlat, 1.0, false, {{1, 1, {159, 139, 250}}}},
        BlendCase{
            "RampScaleMinusOne", 2, 2, ramp2x2(), kFlat, -1.0, false, {{1, 1, {96, 116, 250}}}},
        // Pixel (0, 0) wraps to the last column (0, lower) and the bottom row
        // (255, level), as pixel (1, 1) of the ramp sees its neighbours.
        BlendCase{"TiledWrapsRowsAndColumnsSeparately",
                  3,
                  2,
                  {255, 255, 0, 255, 255, 0},
                  kFlat,
                  1.0,
                  true,
                  {{0, 0, {159, 139, 250}}}},
        BlendCase{"InfiniteScale", 3, 2, {}, kFlat, kInf, false, {{-1, -1, {0, 0, 0}}}},
        BlendCase{
            "NegativeInfiniteScaleTiled", 3, 2, {}, kFlat, -kInf, true, {{-1, -1, {0, 0, 0}}}},
        BlendCase{"NanScale", 2, 2, ramp2x2(), kFlat, kNan, false, {{-1, -1, {0, 0, 0}}}},
        BlendCase{"NanScaleTiled", 2, 2, ramp2x2(), kFlat, kNan, true, {{-1, -1, {0, 0, 0}}}}),
    [](const testing::TestParamInfo<BlendCase>& info) { return std::string(info.param.name); });

// A zero vector has no direction, and dividing by its length would turn it into NaN.
TEST(Normalize, LeavesZeroAloneAndScalesOthers) {
  normweave::Vec3 zero{0, 0, 0};
  normweave::normalize(zero);
  EXPECT_EQ(zero.x, 0);
  EXPECT_EQ(zero.y, 0);
  EXPECT_EQ(zero.z, 0);

  // The length is sqrt(9 + 16) = 5, giving 3 / 5 and 4 / 5.
  normweave::Vec3 v{3, 0, 4};
  normweave::normalize(v);
  EXPECT_DOUBLE_EQ(v.x, 0.6);
  EXPECT_EQ(v.y, 0);
  EXPECT_DOUBLE_EQ(v.z, 0.8);

  // One NaN makes the length NaN, which spreads to the other components, even the 0.
  normweave::Vec3 withNan{1, std::nan(""), 0};
  normweave::normalize(withNan);
  EXPECT_TRUE(std::isnan(withNan.x) && std::isnan(withNan.y) && std::isnan(withNan.z));
}

// The header's version is the project's, as project(VERSION) in the top
// CMakeLists.txt gives it to this build.
TEST(Version, IsTheProjectsVersion) {
  EXPECT_STREQ(NORMWEAVE_VERSION_STRING, NORMWEAVE_PROJECT_VERSION);
  // Components start at 0, so a version with fewer than three parts, such as "1.2", is compared as
  // 1, 2, 0.
  int components[3] = {0, 0, 0};
  std::istringstream version(NORMWEAVE_PROJECT_VERSION);
  std::string component;
  for (int& c : components) {
    if (std::getline(version, component, '.')) c = std::stoi(component);
  }
  EXPECT_EQ(NORMWEAVE_VERSION_MAJOR, components[0]);
  EXPECT_EQ(NORMWEAVE_VERSION_MINOR, components[1]);
  EXPECT_EQ(NORMWEAVE_VERSION_PATCH, components[2]);
}

}  // namespace
