// The fast pass against the plain reference, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "blend/blend_internal.h"
#include "blend/row_blender.h"
#include "tests/isas.h"
#include "tests/test_support.h"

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
// fast pass with the given instruction set on that many threads.
std::vector<unsigned char> blendWith(const Image& image, double scale, normweave::Edges edges,
                                     unsigned threads, normweave::Isa isa = normweave::bestIsa()) {
  std::vector<unsigned char> rgb = image.rgb;
  testsupport::RowTables rows(image.bump, rgb, image.width, image.height);
  const unsigned char* const* bump = rows.bump.data();
  unsigned char* const* normal = rows.normal.data();
  if (threads == kReference) {
    normweave::blendPassReference(
        normweave::PassRows<unsigned char, unsigned char>{bump, normal, image.width, image.height},
        {scale, edges});
  } else if (threads == kAllCores && edges != normweave::Edges::kClamp) {
    normweave::blendPass(bump, normal, image.width, image.height, scale,
                         edges == normweave::Edges::kWrap);
  } else if (threads == kAllCores) {
    normweave::blend(bump, normal, image.width, image.height, scale, false,
                     {normweave::Green::kDown, 0, edges});
  } else {
    normweave::blendPassWith(
        isa,
        normweave::PassRows<unsigned char, unsigned char>{bump, normal, image.width, image.height},
        {scale, edges, normweave::Green::kDown, threads});
  }
  return rgb;
}

TEST(FastBlend, MatchesTheReferenceByteForByte) {
  const double inf = std::numeric_limits<double>::infinity();
  const double scales[] = {0.0,    -0.0,   1.0,    2.5,
                           -3.75,  1e-300, 5e-324, 1e300,
                           -1e300, inf,    -inf,   std::numeric_limits<double>::quiet_NaN()};
  const std::uint32_t sizes[][2] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {7, 5}, {13, 31}, {64, 3}};
  const std::vector<normweave::Isa> isas = testsupport::supportedIsas();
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
        for (normweave::Edges edges : normweave::kAllEdges) {
          std::vector<unsigned char> reference = blendWith(image, scale, edges, kReference);
          for (normweave::Isa isa : isas) {
            for (unsigned threads : {1u, 2u, 3u, 7u}) {
              EXPECT_EQ(blendWith(image, scale, edges, threads, isa), reference)
                  << image.width << "x" << image.height << " kind " << kind << " scale " << scale
                  << " edges " << normweave::edgesName(edges) << " " << threads << " threads "
                  << normweave::isaName(isa);
            }
          }
        }
      }
    }
  }
}

TEST(FastBlend, LargeImageMatchesOnAllCores) {
  Image image{301, 257, testsupport::randomBytes(301 * 257, 90),
              testsupport::randomBytes(3 * 301 * 257, 91)};
  for (normweave::Edges edges : normweave::kAllEdges) {
    EXPECT_EQ(blendWith(image, 1.5, edges, kAllCores), blendWith(image, 1.5, edges, kReference))
        << normweave::edgesName(edges);
  }
}

// Ranges of rows blended one by one, out of order, each leaving the rows
// outside it alone, give the whole pass.
TEST(FastBlend, RangesOfRowsMatchTheWholePass) {
  std::mt19937 generator(5);
  const std::uint32_t sizes[][2] = {{1, 1}, {5, 1}, {1, 7}, {6, 9}, {33, 40}};
  for (const auto& size : sizes) {
    Image image{size[0], size[1], {}, {}};
    std::size_t count = std::size_t{image.width} * image.height;
    image.rgb = testsupport::randomBytes(3 * count, size[0] * 100 + size[1]);
    image.bump = testsupport::randomBytes(count, size[0] + size[1]);
    for (double scale : {2.5, -1.0, std::numeric_limits<double>::infinity()}) {
      for (bool tiled : {false, true}) {
        std::vector<unsigned char> reference =
            blendWith(image, scale, normweave::edgesOf(tiled), kReference);
        // Cut points at random, plus an empty range and one past the end.
        std::vector<std::uint32_t> cuts = {0, image.height};
        for (int i = 0; i < 4; ++i) cuts.push_back(generator() % (image.height + 1));
        std::sort(cuts.begin(), cuts.end());
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
        for (std::size_t i = 0; i + 1 < cuts.size(); ++i) ranges.emplace_back(cuts[i], cuts[i + 1]);
        std::shuffle(ranges.begin(), ranges.end(), generator);

        std::vector<unsigned char> rgb = image.rgb;
        testsupport::RowTables rows(image.bump, rgb, image.width, image.height);
        std::string what = std::to_string(image.width) + "x" + std::to_string(image.height) +
                           " scale " + std::to_string(scale) + (tiled ? " tiled" : "");
        normweave::RowRangeBlender blender(image.width, image.height, scale, tiled);
        for (const auto& [first, last] : ranges) {
          std::vector<unsigned char> before = rgb;
          blender.blend(rows.bump.data(), rows.normal.data(), first, last + (last == image.height));
          std::size_t stride = 3 * std::size_t{image.width};
          EXPECT_TRUE(std::equal(rgb.begin(), rgb.begin() + first * stride, before.begin()))
              << what << ": rows above " << first << " changed";
          EXPECT_TRUE(
              std::equal(rgb.begin() + last * stride, rgb.end(), before.begin() + last * stride))
              << what << ": rows from " << last << " on changed";
        }
        EXPECT_EQ(rgb, reference) << what;
      }
    }
  }
}

// A thread count beyond the processors this process may run on, or beyond
// the rows, starts no more threads than there are of them: a thread a row
// on a tall, thin image costs far more than its pass.
TEST(FastBlend, ThreadsAreCappedByProcessorsAndRows) {
  const unsigned processors = testsupport::processorsOfThisProcess();
  ASSERT_GT(processors, 0u);
  constexpr unsigned kMany = std::numeric_limits<unsigned>::max();
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    unsigned threads;
  };
  const Case cases[] = {{1, 30000, kMany}, {5, 3, kMany}, {300, 400, processors + 1}};
  for (const Case& c : cases) {
    std::size_t count = std::size_t{c.width} * c.height;
    Image image{c.width, c.height, testsupport::randomBytes(count, c.height),
                testsupport::randomBytes(3 * count, c.width)};
    std::vector<unsigned char> rgb = image.rgb;
    testsupport::RowTables rows(image.bump, rgb, c.width, c.height);
    unsigned used = 0;
    normweave::blendPassWith(normweave::bestIsa(),
                             normweave::PassRows<unsigned char, unsigned char>{
                                 rows.bump.data(), rows.normal.data(), c.width, c.height},
                             {2.5, normweave::Edges::kWrap, normweave::Green::kDown, c.threads},
                             &used);
    EXPECT_EQ(used, std::min({c.threads, processors, c.height}))
        << c.width << "x" << c.height << ", " << c.threads << " threads asked for, " << processors
        << " processors";
    EXPECT_EQ(rgb, blendWith(image, 2.5, normweave::Edges::kWrap, kReference))
        << c.width << "x" << c.height;
  }
}

// Rows longer than a span, noise in one part and smooth content in another,
// so that the memos both keep hitting and give up and are tried again.
TEST(FastBlend, MixedContentMatchesWithEveryInstructionSet) {
  const std::uint32_t width = 1100;
  const std::uint32_t height = 96;
  Image image{width, height, testsupport::randomBytes(std::size_t{width} * height, 7),
              testsupport::randomBytes(3 * std::size_t{width} * height, 8)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      if ((x / 300 + y / 32) % 2 == 0) continue;
      std::size_t i = std::size_t{y} * width + x;
      image.bump[i] = static_cast<unsigned char>((x / 7 + y / 5) & 255);
      image.rgb[3 * i] = static_cast<unsigned char>(120 + (x / 40) % 8);
      image.rgb[3 * i + 1] = static_cast<unsigned char>(130 + (y / 16) % 4);
      image.rgb[3 * i + 2] = 240;
    }
  }
  for (normweave::Edges edges : normweave::kAllEdges) {
    std::vector<unsigned char> reference = blendWith(image, 2.5, edges, kReference);
    for (normweave::Isa isa : testsupport::supportedIsas()) {
      for (unsigned threads : {1u, 5u}) {
        EXPECT_EQ(blendWith(image, 2.5, edges, threads, isa), reference)
            << normweave::isaName(isa) << " edges " << normweave::edgesName(edges) << " " << threads
            << " threads";
      }
    }
  }
}

// A row's spans cover it exactly, left to right, kN pixels each but the
// last, up to the widest row the API takes. Positions are 32-bit, so past
// the last span of a row near 2^32 pixels a step must not wrap back to 0.
TEST(RowSpans, CoverTheRowUpToTheWidestOne) {
  using normweave::fast::kN;
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint32_t widths[] = {1,          255,        256,        257,      1000,
                                  kMax - 256, kMax - 255, kMax - 254, kMax - 1, kMax};
  for (std::uint32_t width : widths) {
    std::uint64_t next = 0;
    std::uint64_t spans = 0;
    try {
      normweave::fast::forEachSpan(width, [&](std::uint32_t start, std::uint32_t end) {
        // Thrown, not just recorded: a span loop that wraps never ends.
        if (start != next || end <= start || end - start > kN ||
            (end - start < kN && end != width)) {
          throw std::logic_error("span [" + std::to_string(start) + ", " + std::to_string(end) +
                                 ") after " + std::to_string(next));
        }
        next = end;
        ++spans;
      });
    } catch (const std::logic_error& e) {
      ADD_FAILURE() << "width " << width << ": " << e.what();
      continue;
    }
    EXPECT_EQ(next, width);
    EXPECT_EQ(spans, (std::uint64_t{width} + kN - 1) / kN) << "width " << width;
  }
}

}  // namespace
