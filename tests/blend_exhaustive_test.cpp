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

#include "blend/blend_internal.h"
#include "blend/pixel.h"
#include "tests/isas.h"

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
      // Clamped edges: the top row's upper-left cell is its left one, the
      // left column's its upper one.
      {"top row, clamped", interiorWindow(17, 0, 17, 2.5)},
      {"left column, clamped", interiorWindow(-90, -90, 0, 2.5)},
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

// A pixel whose red byte changes between two adjacent doubles of the scale
// lies, at both, within far less than the certification margin of a step:
// the fast shading must hand it to the plain operations, which give its bytes.
// At 16 bits, whose steps are 257 times finer, and with green read Y up,
// the same holds for a component on a 16-bit step.
template <typename Normal>
void stepFallsBackAndMatches(const Normal (&stored)[3], normweave::Green green) {
  const bool up = green == normweave::Green::kUp;
  auto reference = [&](double scale, Normal out[3]) {
    std::copy(stored, stored + 3, out);
    normweave::pixel::shade(interiorWindow(40, -25, 60, scale), out, up);
  };
  double low = 1.0;
  double high = 2.0;
  Normal atLow[3];
  Normal atHigh[3];
  reference(low, atLow);
  reference(high, atHigh);
  ASSERT_NE(atLow[0], atHigh[0]) << "the red component must change between the scales searched";
  while (std::nextafter(low, high) != high) {
    double middle = low + (high - low) / 2;
    if (middle <= low || middle >= high) middle = std::nextafter(low, high);
    Normal atMiddle[3];
    reference(middle, atMiddle);
    if (atMiddle[0] == atLow[0]) {
      low = middle;
    } else {
      high = middle;
    }
  }
  for (double scale : {low, high}) {
    Normal expected[3];
    reference(scale, expected);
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
  reference(low, atLow);
  reference(high, atHigh);
  EXPECT_NE(atLow[0], atHigh[0]);
}

TEST(Certification, APixelOnAStepFallsBackAndMatches) {
  const unsigned char stored[3] = {200, 90, 180};
  stepFallsBackAndMatches(stored, normweave::Green::kDown);
  const std::uint16_t wide[3] = {51400, 23130, 46260};
  stepFallsBackAndMatches(wide, normweave::Green::kDown);
  stepFallsBackAndMatches(wide, normweave::Green::kUp);
}

}  // namespace
