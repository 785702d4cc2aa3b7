// Every stored colour through the fast pixel shading of each instruction set,
// against the plain operations, for a handful of window normals; and a pixel
// that sits on a quantization step, which certification must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "blend_internal.h"
#include "isas.h"
#include "pixel.h"
#include "test_support.h"

namespace {

using normweave::Isa;
using normweave::Vec3;

void add(Vec3& acc, const Vec3& t) {
  acc.x += t.x;
  acc.y += t.y;
  acc.z += t.z;
}

// The window sum of an interior pixel whose upper-left, upper and left
// neighbours lie the given heights below it, as the pass accumulates it.
Vec3 interiorWindow(int upLeft, int up, int left, double scale) {
  Vec3 acc{0, 0, 1};
  add(acc, normweave::pixel::slopeNormal(-1, -1, upLeft, scale));
  add(acc, normweave::pixel::slopeNormal(0, -1, up, scale));
  add(acc, normweave::pixel::slopeNormal(-1, 0, left, scale));
  add(acc, normweave::pixel::slopeNormal(0, 0, 0, scale));
  return acc;
}

struct Window {
  const char* name;
  Vec3 sum;
};

std::vector<Window> windows() {
  std::vector<Window> all = {
      // A flat window normalizes to exactly (0, 0, 1).
      {"flat", interiorWindow(0, 0, 0, 2.5)},
      // Edge tilts on a flat bump, not tiled: cells outside add their offsets.
      {"top-left corner", {-2, -2, 1}},
      // (0, 0, 1) + (-1, -1) + (0, 0, 1) + (-1, 0) and (0, 0, 1) + (-1, -1) + (0, -1) + (0, 0, 1).
      {"left column", {-2, -1, 2}},
      {"top row", {-1, -2, 2}},
      // The 2 x 2 ramp's interior pixel, both signs of the scale.
      {"ramp", interiorWindow(255, 0, 255, 1.0)},
      {"ramp, negative scale", interiorWindow(255, 0, 255, -1.0)},
      {"gentle", interiorWindow(3, -7, 12, 2.5)},
      {"steep", interiorWindow(200, -170, 90, 40.0)},
  };
  return all;
}

TEST(ExhaustiveColours, EveryStoredColourMatchesThePlainOperations) {
  const std::vector<Isa> isas = testsupport::supportedIsas();
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  for (const Window& window : windows()) {
    // One block per blue value: all 65536 red and green values.
    std::atomic<int> nextBlue{0};
    std::vector<std::atomic<std::uint64_t>> differing(isas.size());
    std::vector<std::atomic<std::uint64_t>> fallbacks(isas.size());
    auto work = [&] {
      std::vector<unsigned char> reference(3 * 65536);
      std::vector<unsigned char> fast(reference.size());
      for (int blue = nextBlue++; blue < 256; blue = nextBlue++) {
        for (int i = 0; i < 65536; ++i) {
          reference[3 * i] = static_cast<unsigned char>(i & 255);
          reference[3 * i + 1] = static_cast<unsigned char>(i >> 8);
          reference[3 * i + 2] = static_cast<unsigned char>(blue);
        }
        std::vector<unsigned char> stored = reference;
        for (int i = 0; i < 65536; ++i) normweave::pixel::shade(window.sum, &reference[3 * i]);
        for (std::size_t k = 0; k < isas.size(); ++k) {
          fast = stored;
          fallbacks[k] += normweave::shadePixels(isas[k], window.sum, fast.data(), 65536);
          for (int i = 0; i < 65536; ++i) {
            if (std::memcmp(&fast[3 * i], &reference[3 * i], 3) != 0) ++differing[k];
          }
        }
      }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < workers; ++t) threads.emplace_back(work);
    for (std::thread& t : threads) t.join();
    for (std::size_t k = 0; k < isas.size(); ++k) {
      EXPECT_EQ(differing[k].load(), 0u) << window.name << ", " << normweave::isaName(isas[k]);
      // Certification is not a formality: nearly every colour is certified.
      EXPECT_LT(fallbacks[k].load(), 1u << 14)
          << window.name << ", " << normweave::isaName(isas[k]);
      std::cout << "[ NOTE     ] " << window.name << ", " << normweave::isaName(isas[k]) << ": "
                << fallbacks[k].load() << " of 16777216 colours not certified\n";
    }
  }
}

// The plain shading of the pixel stored as `stored` whose window cells lie
// 40, -25 and 60 steps below it, at `scale`.
template <typename Normal>
void onStepReference(const Normal (&stored)[3], double scale, bool up, Normal out[3]) {
  std::copy(stored, stored + 3, out);
  normweave::pixel::shade(interiorWindow(40, -25, 60, scale), out, up);
}

// Two adjacent doubles of the scale between which that pixel's red byte
// changes: at both it lies within far less than the certification margin
// of a quantization step.
template <typename Normal>
std::pair<double, double> scalesAroundAStep(const Normal (&stored)[3], bool up) {
  double low = 1.0;
  double high = 2.0;
  Normal atLow[3];
  Normal atHigh[3];
  onStepReference(stored, low, up, atLow);
  onStepReference(stored, high, up, atHigh);
  EXPECT_NE(atLow[0], atHigh[0]) << "the red component must change between the scales searched";
  while (std::nextafter(low, high) != high) {
    double middle = low + (high - low) / 2;
    if (middle <= low || middle >= high) middle = std::nextafter(low, high);
    Normal atMiddle[3];
    onStepReference(stored, middle, up, atMiddle);
    if (atMiddle[0] == atLow[0]) {
      low = middle;
    } else {
      high = middle;
    }
  }
  onStepReference(stored, low, up, atLow);
  onStepReference(stored, high, up, atHigh);
  EXPECT_NE(atLow[0], atHigh[0]);
  return {low, high};
}

// A pixel on a step: the fast shading must hand it to the plain operations,
// which give its bytes. At 16 bits, whose steps are 257 times finer, and
// with green read Y up, the same holds for a component on a 16-bit step.
template <typename Normal>
void stepFallsBackAndMatches(const Normal (&stored)[3], normweave::Green green) {
  const bool up = green == normweave::Green::kUp;
  auto [low, high] = scalesAroundAStep(stored, up);
  for (double scale : {low, high}) {
    Normal expected[3];
    onStepReference(stored, scale, up, expected);
    for (Isa isa : testsupport::supportedIsas()) {
      Normal fast[3];
      std::copy(stored, stored + 3, fast);
      EXPECT_EQ(normweave::shadePixels(isa, interiorWindow(40, -25, 60, scale), fast, 1, green), 1u)
          << normweave::isaName(isa) << " at scale " << scale << ", " << 8 * sizeof(Normal)
          << " bits";
      EXPECT_TRUE(std::equal(fast, fast + 3, expected))
          << normweave::isaName(isa) << ", " << 8 * sizeof(Normal) << " bits";
    }
  }
}

TEST(Certification, APixelOnAStepFallsBackAndMatches) {
  const unsigned char stored[3] = {200, 90, 180};
  stepFallsBackAndMatches(stored, normweave::Green::kDown);
  const std::uint16_t wide[3] = {51400, 23130, 46260};
  stepFallsBackAndMatches(wide, normweave::Green::kDown);
  stepFallsBackAndMatches(wide, normweave::Green::kUp);
}

// Pixels on that step amid noise, where the fast pass shades whole groups of
// pixels at once from their bytes: at every place in a group of lanes, two
// in some groups, near the start of a span and among the pixels left over
// after the last whole group, each is left to the plain operations and only
// it; its neighbours keep their certified bytes.
TEST(Certification, PixelsOnAStepAmidNoiseFallBackAlone) {
  const unsigned char stored[3] = {200, 90, 180};
  const std::uint32_t width = 299;
  const std::uint32_t height = 24;
  auto [low, high] = scalesAroundAStep(stored, false);
  for (normweave::Green green : {normweave::Green::kDown, normweave::Green::kUp}) {
    bool up = green == normweave::Green::kUp;
    std::vector<unsigned char> bump = testsupport::randomBytes(std::size_t{width} * height, 11);
    std::vector<unsigned char> rgb = testsupport::randomBytes(3 * std::size_t{width} * height, 12);
    // In every other row from the second on, pixels at x = first, first + 3,
    // ... (first from 1 to 8, so that they land on every lane) with the
    // window of the step: heights 60 and 125 above, 40 and 100 to the left
    // and here. Green is stored flipped for Y up, which reads the same normal.
    std::size_t planted = 0;
    for (std::uint32_t y = 1; y < height; y += 2) {
      std::uint32_t first = 1 + (y / 2) % 8;
      for (std::uint32_t x = first; x < width; x += 3) {
        if (x > 12 && x < 250) continue;  // the row's start, its end and around 256
        std::size_t here = std::size_t{y} * width + x;
        std::size_t above = here - width;
        bump[above - 1] = 60;
        bump[above] = 125;
        bump[here - 1] = 40;
        bump[here] = 100;
        rgb[3 * here] = stored[0];
        rgb[3 * here + 1] = static_cast<unsigned char>(up ? 255 - stored[1] : stored[1]);
        rgb[3 * here + 2] = stored[2];
        ++planted;
      }
    }
    for (double scale : {low, high}) {
      std::vector<unsigned char> reference = rgb;
      testsupport::RowTables plain(bump, reference, width, height);
      normweave::blendPassReference(plain.bump.data(), plain.normal.data(), width, height, scale,
                                    false, green);
      for (Isa isa : testsupport::supportedIsas()) {
        std::vector<unsigned char> fast = rgb;
        testsupport::RowTables rows(bump, fast, width, height);
        std::uint64_t fallbacks =
            normweave::blendPassWith(isa, rows.bump.data(), rows.normal.data(), width, height,
                                     scale, false, 1, nullptr, green);
        EXPECT_EQ(fast, reference) << normweave::isaName(isa) << " at scale " << scale;
        // The planted pixels, give or take a rare other one of the noise.
        EXPECT_GE(fallbacks, planted) << normweave::isaName(isa) << (up ? ", Y up" : "");
        EXPECT_LT(fallbacks, planted + 10) << normweave::isaName(isa) << (up ? ", Y up" : "");
      }
    }
  }
}

}  // namespace
