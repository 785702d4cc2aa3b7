// The normal-map operations against a reference written here from their
// definitions, plain double arithmetic pixel by pixel, in every instruction
// set's form the processor runs.
#include "normweave/operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "blend/operations_internal.h"
#include "cpu/isa.h"

namespace {

using normweave::Band;
using normweave::DetailMethod;
using normweave::Green;
using normweave::HeightEdges;
using normweave::HeightKernel;
using normweave::Isa;
using normweave::NormalCounts;
using normweave::ZSource;
namespace ops = normweave::ops;

// The forms that can run on this processor; the others are skipped without a message, so a pass
// speaks only for the ones returned.
std::vector<Isa> formsToTest() {
  std::vector<Isa> isas;
  for (Isa isa : ops::kOperationIsas) {
    if (normweave::isaSupported(isa)) isas.push_back(isa);
  }
  return isas;
}

// Pixels packed without gaps, row after row, with the components of a pixel side by side. The data
// starts as zeros, so a component that an operation fails to write shows up as 0 in a comparison.
template <typename T>
struct Image {
  Image(std::uint32_t w, std::uint32_t h, unsigned c)
      : width(w), height(h), channels(c), data(std::size_t{w} * h * c) {}
  // The index is computed in std::size_t, so that large images do not overflow 32 bits.
  T* at(std::uint32_t x, std::uint32_t y) { return &data[(std::size_t{y} * width + x) * channels]; }
  // The pointers lead into data and hold until it is resized or replaced. Calls here often pass
  // rows().data() of a temporary vector, which lives until the end of the full expression and so
  // outlasts the call.
  std::vector<T*> rows() {
    std::vector<T*> r;
    for (std::uint32_t y = 0; y < height; ++y) r.push_back(at(0, y));
    return r;
  }
  std::vector<const T*> constRows() {
    std::vector<const T*> r;
    for (std::uint32_t y = 0; y < height; ++y) r.push_back(at(0, y));
    return r;
  }
  std::uint32_t width;
  std::uint32_t height;
  unsigned channels;
  std::vector<T> data;
};

template <typename T>
Image<T> randomImage(std::uint32_t w, std::uint32_t h, unsigned c, std::uint64_t seed) {
  Image<T> image(w, h, c);
  std::mt19937_64 random(seed);
  // Drawn as int because the standard does not allow the distribution on character types. The
  // values may differ between standard libraries; that is harmless, since the wanted result is
  // computed from the same image.
  std::uniform_int_distribution<int> value(0, sizeof(T) == 1 ? 255 : 65535);
  for (T& v : image.data) v = static_cast<T>(value(random));
  return image;
}

// The reference, from the definitions.
namespace ref {

struct N {
  double x, y, z;
};

// The largest code of a component, which stands for 1.0.
template <typename T>
constexpr int kM = sizeof(T) == 1 ? 255 : 65535;

// Maps the codes 0 to kM onto -1 to 1. No code is exactly 0: in eight bits 127 gives -0.0039 and
// 128 gives +0.0039. The results are compared bit for bit, so the grouping of the arithmetic
// matters here and in the functions below; another order can round differently.
template <typename T>
double dec(int c) {
  return c * (2.0 / kM<T>)-1.0;
}

// Rounds to the nearest code, halves upwards, then clamps. In eight bits 0.0 gives floor(127.5 +
// 0.5) = 128, -1.0 gives 0, and 1.0 gives floor(255.5) = 255.
template <typename T>
T enc(double v) {
  double k = std::floor((v + 1.0) * (kM<T> / 2.0) + 0.5);
  return static_cast<T>(std::min<double>(std::max(k, 0.0), kM<T>));
}

// A vector of length 0 has no direction; it becomes the flat normal instead of a division by zero.
N unit(N v) {
  double l = std::sqrt((v.x * v.x + v.y * v.y) + v.z * v.z);
  if (l == 0) return {0, 0, 1};
  return {v.x / l, v.y / l, v.z / l};
}

// With green up the code is mirrored before decoding, so the reference computes in the green-down
// sense throughout and write() mirrors back.
template <typename T>
N read(const T* p, bool up) {
  return {dec<T>(p[0]), dec<T>(up ? kM<T> - p[1] : p[1]), dec<T>(p[2])};
}

// The code is mirrored after rounding, not the value before it. A y of 0 encodes as 128 and is
// stored as 127 with green up; negating y first would store 128.
template <typename T>
void write(N v, bool up, T* p) {
  p[0] = enc<T>(v.x);
  T g = enc<T>(v.y);
  p[1] = static_cast<T>(up ? kM<T> - g : g);
  p[2] = enc<T>(v.z);
}

// Adds one pixel to the counts. The tolerance follows the depth: 4 / 255, about 0.016, in eight
// bits. A z below 0 means a blue code of 127 or less there.
template <typename T>
void tally(N v, NormalCounts& counts) {
  double l = std::sqrt((v.x * v.x + v.y * v.y) + v.z * v.z);
  counts.offUnit += std::fabs(l - 1.0) > 4.0 / kM<T>;
  counts.negativeZ += v.z < 0;
}

// Finds z from x and y on the unit sphere. All inputs are read before q is written, and only three
// components are written; the caller deals with alpha.
template <typename T>
void reconstruct(const T* p, bool ag, bool up, T* q) {
  int gx = ag ? p[3] : p[0];
  int gy = up ? kM<T> - p[1] : p[1];
  double x = dec<T>(gx);
  double y = dec<T>(gy);
  double s = (1.0 - x * x) - y * y;
  // Inside the unit circle the codes of x and y are kept as they are, green in its stored sense,
  // so they suffer no second rounding.
  if (s >= 0) {
    q[0] = static_cast<T>(gx);
    q[1] = p[1];
    q[2] = enc<T>(std::sqrt(s));
  } else {
    // Outside the circle no z fits, so x and y are scaled back onto it and z is 0. Codes 255 and
    // 255 give s = -1 and a length of 1.414, hence 0.7071 each, and the pixel (218, 218, 128).
    double l = std::sqrt(x * x + y * y);
    write<T>({x / l, y / l, 0.0}, up, q);
  }
}

// Blends two decoded normals, a the base and b the detail. Whiteout multiplies the z values, while
// udn keeps the base's z and so ignores the detail's.
N blendDetail(N a, N b, DetailMethod method) {
  switch (method) {
    case DetailMethod::kWhiteout:
      return unit({a.x + b.x, a.y + b.y, a.z * b.z});
    case DetailMethod::kUdn:
      return unit({a.x + b.x, a.y + b.y, a.z});
    case DetailMethod::kRnm:
      break;
  }
  // Rnm multiplied through by t.z, which is never negative and so changes only the length that
  // unit() removes; this way a t.z of 0 needs no division. For a flat base a = (0, 0, 1): t = (0,
  // 0, 2), k = 2 * b.z, and the result is 2 * b, the detail itself.
  N t{a.x, a.y, a.z + 1};
  N u{-b.x, -b.y, b.z};
  double k = (t.x * u.x + t.y * u.y) + t.z * u.z;
  return unit({t.x * k - u.x * t.z, t.y * k - u.y * t.z, t.z * k - u.z * t.z});
}

// Slopes come from the neighbouring heights and are turned into a normal whose z is 1 before
// normalizing. The counts are added to those passed in.
template <typename H, typename T>
Image<T> fromHeight(Image<H>& heights, const normweave::HeightOptions& o, NormalCounts& counts) {
  const int w = static_cast<int>(heights.width);
  const int hgt = static_cast<int>(heights.height);
  const bool wrap = o.edges == HeightEdges::kWrap;
  // Height at (i, j) on a scale of 0 to 1, also for indices one step outside the image. Adding w
  // before the remainder keeps it from going negative: for w = 5, -1 becomes 4. In an image one
  // pixel wide every column index leads to column 0.
  auto h = [&](int i, int j) {
    i = wrap ? (i + w) % w : std::clamp(i, 0, w - 1);
    j = wrap ? (j + hgt) % hgt : std::clamp(j, 0, hgt - 1);
    return *heights.at(i, j) / static_cast<double>(kM<H>);
  };
  Image<T> out(heights.width, heights.height, 3);
  for (int j = 0; j < hgt; ++j) {
    for (int i = 0; i < w; ++i) {
      double gx;
      double gy;
      if (o.kernel == HeightKernel::kCentral) {
        // The two neighbours are two pixels apart, so half their difference is the slope per
        // pixel.
        gx = (h(i + 1, j) - h(i - 1, j)) * 0.5;
        gy = (h(i, j + 1) - h(i, j - 1)) * 0.5;
      } else {
        bool sobel = o.kernel == HeightKernel::kSobel;
        // The factor f makes up for the weights and the distance of two pixels: Sobel's 1 + 2 + 1
        // = 4 gives 1/8, Scharr's 3 + 10 + 3 = 16 gives 1/32. A plain ramp therefore has the same
        // slope under every kernel.
        double a = sobel ? 1 : 3, b = sobel ? 2 : 10, f = sobel ? 0.125 : 0.03125;
        auto side = [&](double p, double q, double r) { return (a * p + b * q) + a * r; };
        // a * h is h itself for Sobel's weight of 1.
        gx = (side(h(i + 1, j - 1), h(i + 1, j), h(i + 1, j + 1)) -
              side(h(i - 1, j - 1), h(i - 1, j), h(i - 1, j + 1))) *
             f;
        gy = (side(h(i - 1, j + 1), h(i, j + 1), h(i + 1, j + 1)) -
              side(h(i - 1, j - 1), h(i, j - 1), h(i + 1, j - 1))) *
             f;
      }
      // The normal leans away from rising ground. Green up is handled by the sign of y here, so
      // write() gets false: a flat pixel is 128 in both senses, where mirroring the code would
      // give 127.
      bool up = o.green == Green::kUp;
      N n = unit({-o.scale * gx, (up ? o.scale : -o.scale) * gy, 1.0});
      T* p = out.at(i, j);
      write<T>(n, false, p);
      // Counted from the codes just written, so after rounding, not from the exact normal.
      tally<T>(read(p, up), counts);
    }
  }
  return out;
}

}  // namespace ref

// Stops at the first difference, as a wrong operation could otherwise report millions. FAIL and
// ASSERT leave only this function; the calling test goes on. Only the total sizes are checked, so
// the caller must give both images the same shape.
template <typename T>
void expectSameImages(const Image<T>& want, const Image<T>& got, const char* what) {
  ASSERT_EQ(want.data.size(), got.data.size()) << what;
  for (std::size_t i = 0; i < want.data.size(); ++i) {
    // The unary plus below promotes a byte to int, so that it prints as a number and not as a
    // character.
    if (want.data[i] != got.data[i]) {
      std::size_t pixel = i / want.channels;
      FAIL() << what << ": pixel (" << pixel % want.width << ", " << pixel / want.width
             << ") component " << i % want.channels << " is " << +got.data[i] << ", not "
             << +want.data[i];
    }
  }
}

void expectCounts(const NormalCounts& want, const NormalCounts& got, const char* what) {
  EXPECT_EQ(want.offUnit, got.offUnit) << what;
  EXPECT_EQ(want.negativeZ, got.negativeZ) << what;
}

// A band names the image's width and height, its first row and the row after its last.
Band whole(std::uint32_t w, std::uint32_t h) { return Band{w, h, 0, h}; }

// A 256 x 256 image holds each of the 65,536 pairs of x and y codes once, so both branches of the
// reference are met, for both sources and both senses of green.
TEST(ReconstructZ, EveryPairOfEightBitComponents) {
  for (bool ag : {false, true}) {
    for (Green green : {Green::kDown, Green::kUp}) {
      const bool up = green == Green::kUp;
      // x from column, y from row; the third component and alpha (or red,
      // for ag) random.
      Image<unsigned char> in = randomImage<unsigned char>(256, 256, 4, 7);
      // From ag the result has three components, as alpha was the carrier of x; from rg the fourth
      // component passes through unchanged.
      Image<unsigned char> want(256, 256, ag ? 3 : 4);
      NormalCounts wantCounts;
      for (std::uint32_t y = 0; y < 256; ++y) {
        for (std::uint32_t x = 0; x < 256; ++x) {
          unsigned char* p = in.at(x, y);
          p[ag ? 3 : 0] = static_cast<unsigned char>(x);
          p[1] = static_cast<unsigned char>(y);
          ref::reconstruct(p, ag, up, want.at(x, y));
          if (!ag) want.at(x, y)[3] = p[3];
          // The counts are taken from the input's first three components, for ag as well, although
          // red and blue have no part in the result there.
          ref::tally<unsigned char>(ref::read(p, up), wantCounts);
        }
      }
      for (Isa isa : formsToTest()) {
        SCOPED_TRACE(std::string(normweave::isaName(isa)) + (ag ? " ag" : " rg") +
                     (up ? " up" : " down"));
        Image<unsigned char> out(256, 256, ag ? 3 : 4);
        normweave::ReconstructOptions options{ag ? ZSource::kAg : ZSource::kRg, 4, green, true};
        NormalCounts counts = ops::reconstructZWith(ops::formsOf(isa), in.constRows().data(),
                                                    out.rows().data(), whole(256, 256), options);
        expectSameImages(want, out, "reconstructed");
        expectCounts(wantCounts, counts, "counts");
      }
    }
  }
}

TEST(ReconstructZ, SixteenBitsInPlace) {
  Image<std::uint16_t> in = randomImage<std::uint16_t>(301, 7, 4, 8);
  // Small x and y too, where blue comes from the square root.
  for (std::size_t i = 0; i < in.data.size(); i += 8) in.data[i] = in.data[i] / 4 + 24576;
  // The wanted image is complete before the call, because the call overwrites the rows it reads.
  Image<std::uint16_t> want(301, 7, 3);
  for (std::uint32_t y = 0; y < 7; ++y) {
    for (std::uint32_t x = 0; x < 301; ++x)
      ref::reconstruct(in.at(x, y), true, false, want.at(x, y));
  }
  std::vector<std::uint16_t*> rows = in.rows();
  // The same row pointers serve as input and output. Output pixel x fills components 3x to 3x + 2
  // and input pixel x + 1 starts at 4x + 4, so working from left to right never overwrites a pixel
  // still to be read.
  normweave::reconstructZ(rows.data(), rows.data(), 301, 7, {ZSource::kAg, 4});
  // Each row now starts with 3 components a pixel.
  for (std::uint32_t y = 0; y < 7; ++y) {
    // Only the first 903 of a row's 1204 components are the result; what is left behind them is
    // not checked.
    ASSERT_TRUE(std::equal(want.at(0, y), want.at(0, y) + 3 * 301, rows[y])) << "row " << y;
  }
}

// Green must become 255 - y while red, blue and any alpha stay as they were; the random components
// show whether they do.
TEST(FlipGreen, EveryPairOfEightBitComponents) {
  for (unsigned channels : {3u, 4u}) {
    Image<unsigned char> in = randomImage<unsigned char>(256, 256, channels, 9);
    Image<unsigned char> want = in;
    NormalCounts wantCounts;
    for (std::uint32_t y = 0; y < 256; ++y) {
      for (std::uint32_t x = 0; x < 256; ++x) {
        unsigned char* p = in.at(x, y);
        p[0] = static_cast<unsigned char>(x);
        p[1] = static_cast<unsigned char>(y);
        std::copy(p, p + channels, want.at(x, y));
        want.at(x, y)[1] = static_cast<unsigned char>(255 - y);
        // The flipped pixel is read as green up, which mirrors the code a second time: 255 - (255
        // - y) = y. The counts are thus those of the input read as green down.
        ref::tally<unsigned char>(ref::read(want.at(x, y), true), wantCounts);
      }
    }
    for (Isa isa : formsToTest()) {
      SCOPED_TRACE(normweave::isaName(isa));
      Image<unsigned char> out(256, 256, channels);
      NormalCounts counts =
          ops::flipGreenWith(ops::formsOf(isa), in.constRows().data(), out.rows().data(),
                             whole(256, 256), {channels, Green::kDown, true});
      expectSameImages(want, out, "flipped");
      expectCounts(wantCounts, counts, "counts");
    }
  }
}

// All 2^24 colours, each form against the reference, which runs on threads.
TEST(Renormalize, EveryEightBitColour) {
  // 4096 * 4096 is 2^24, so pixel number c can hold the bits of c as its colour, red in the
  // highest byte.
  Image<unsigned char> in(4096, 4096, 3);
  for (std::uint32_t c = 0; c < (1u << 24); ++c) {
    in.data[3 * std::size_t{c}] = static_cast<unsigned char>(c >> 16);
    in.data[3 * std::size_t{c} + 1] = static_cast<unsigned char>(c >> 8);
    in.data[3 * std::size_t{c} + 2] = static_cast<unsigned char>(c);
  }
  Image<unsigned char> want(4096, 4096, 3);
  const unsigned threads = 8;
  std::vector<NormalCounts> shares(threads);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    // Thread t takes every eighth colour from t on and counts into its own share, so no two
    // threads write the same object and no lock is needed. t is captured by value because the loop
    // goes on changing it.
    workers.emplace_back([&, t] {
      for (std::size_t c = t; c < (std::size_t{1} << 24); c += threads) {
        ref::N v = ref::read(&in.data[3 * c], false);
        ref::tally<unsigned char>(v, shares[t]);
        ref::write<unsigned char>(ref::unit(v), false, &want.data[3 * c]);
      }
    });
  }
  // The shares and the wanted image may be read only after every worker has ended.
  for (std::thread& worker : workers) worker.join();
  NormalCounts wantCounts;
  for (const NormalCounts& share : shares) {
    wantCounts.offUnit += share.offUnit;
    wantCounts.negativeZ += share.negativeZ;
  }
  // A check on the reference itself: blue codes 0 to 127 decode below 0, each with 2^16 pairs of
  // red and green, 8,388,608 in all.
  EXPECT_EQ(wantCounts.negativeZ, std::uint64_t{128} << 16);
  for (Isa isa : formsToTest()) {
    SCOPED_TRACE(normweave::isaName(isa));
    Image<unsigned char> out(4096, 4096, 3);
    NormalCounts counts =
        ops::renormalizeWith(ops::formsOf(isa), in.constRows().data(), out.rows().data(),
                             whole(4096, 4096), {3, Green::kDown, true});
    expectSameImages(want, out, "renormalized");
    expectCounts(wantCounts, counts, "counts");
  }
}

TEST(Renormalize, SixteenBitsWithAlphaAndGreenUp) {
  for (Green green : {Green::kDown, Green::kUp}) {
    const bool up = green == Green::kUp;
    Image<std::uint16_t> in = randomImage<std::uint16_t>(517, 9, 4, 10);
    Image<std::uint16_t> want(517, 9, 4);
    NormalCounts wantCounts;
    // One pixel a step. The same sense of green is used to read and to write, so the result keeps
    // the input's, and alpha is copied untouched.
    for (std::size_t i = 0; i < in.data.size(); i += 4) {
      ref::N v = ref::read(&in.data[i], up);
      ref::tally<std::uint16_t>(v, wantCounts);
      ref::write(ref::unit(v), up, &want.data[i]);
      want.data[i + 3] = in.data[i + 3];
    }
    for (Isa isa : formsToTest()) {
      SCOPED_TRACE(std::string(normweave::isaName(isa)) + (up ? " up" : " down"));
      Image<std::uint16_t> out(517, 9, 4);
      NormalCounts counts =
          ops::renormalizeWith(ops::formsOf(isa), in.constRows().data(), out.rows().data(),
                               whole(517, 9), {4, green, true});
      expectSameImages(want, out, "renormalized");
      expectCounts(wantCounts, counts, "counts");
    }
  }
}

// The bytes of one detail blend of single pixels.
std::vector<unsigned char> detailOf(std::vector<unsigned char> base,
                                    std::vector<unsigned char> detail, DetailMethod method) {
  // Each image is a single row of one pixel, so an array with one pointer serves as its rows.
  std::vector<unsigned char> out(3);
  const unsigned char* baseRows[] = {base.data()};
  const unsigned char* detailRows[] = {detail.data()};
  unsigned char* outRows[] = {out.data()};
  normweave::detail(baseRows, detailRows, outRows, 1, 1, {method});
  return out;
}

TEST(Detail, WorkedValues) {
  using V = std::vector<unsigned char>;
  // A base and a detail pixel, then the result expected from each method.
  struct Case {
    V base, detail, whiteout, udn, rnm;
  };
  // The fourth case by udn: x is 0.0039 + 0.5686 = 0.5725, y 0.0078 and z stays 1. The length is
  // 1.152, so x becomes 0.497 and z 0.868, which encode as 191 and 238.
  const Case cases[] = {
      // Flat over flat stays flat.
      {{128, 128, 255}, {128, 128, 255}, {128, 128, 255}, {128, 128, 255}, {128, 128, 255}},
      // Opposite tilts cancel (to within 128's half-step off centre).
      {{218, 128, 218}, {38, 128, 218}, {129, 129, 255}, {129, 129, 255}, {129, 128, 255}},
      {{128, 200, 230}, {128, 56, 230}, {129, 129, 255}, {129, 129, 255}, {129, 127, 255}},
      // A tilt over a flat base: whiteout and rnm keep it, udn flattens it.
      {{128, 128, 255}, {200, 128, 230}, {201, 129, 231}, {191, 128, 238}, {202, 128, 231}},
      {{90, 170, 220}, {170, 90, 220}, {137, 137, 254}, {134, 134, 255}, {143, 125, 254}},
      // A base facing straight down: t.z is 0 and rnm leans along -(x1, y1).
      {{128, 128, 0}, {128, 128, 255}, {128, 128, 0}, {128, 128, 0}, {37, 37, 128}},
      // ... unless k = x1 * 1 + y1 * -1 is 0 too: rnm's vector is (0, 0, 0),
      // which normalizes to (0, 0, 1).
      {{128, 128, 0}, {0, 255, 255}, {54, 201, 54}, {54, 201, 54}, {128, 128, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.base) + " " + ::testing::PrintToString(c.detail));
    EXPECT_EQ(detailOf(c.base, c.detail, DetailMethod::kWhiteout), c.whiteout);
    EXPECT_EQ(detailOf(c.base, c.detail, DetailMethod::kUdn), c.udn);
    EXPECT_EQ(detailOf(c.base, c.detail, DetailMethod::kRnm), c.rnm);
  }
}

// The base is normalized first because the blend normalizes its result; a base of another length
// would change by more than rounding. One step is allowed since 128 is not quite 0 and adds a
// slight tilt.
TEST(Detail, FlatDetailMovesARenormalizedBaseByAtMostOne) {
  Image<unsigned char> base = randomImage<unsigned char>(1000, 20, 3, 11);
  // Tangent-space bases: blue in the upper half.
  for (std::size_t i = 2; i < base.data.size(); i += 3) base.data[i] |= 0x80;
  normweave::renormalize(base.constRows().data(), base.rows().data(), 1000, 20);
  Image<unsigned char> flat(1000, 20, 3);
  for (std::size_t i = 0; i < flat.data.size(); ++i) flat.data[i] = i % 3 == 2 ? 255 : 128;
  for (DetailMethod method : {DetailMethod::kWhiteout, DetailMethod::kUdn, DetailMethod::kRnm}) {
    Image<unsigned char> out(1000, 20, 3);
    normweave::detail(base.constRows().data(), flat.constRows().data(), out.rows().data(), 1000, 20,
                      {method});
    int worst = 0;
    for (std::size_t i = 0; i < out.data.size(); ++i) {
      worst = std::max(worst, std::abs(out.data[i] - base.data[i]));
    }
    EXPECT_LE(worst, 1) << "method " << static_cast<int>(method);
  }
}

// Compares all methods, both senses of green and every form with the reference. The detail gets
// the next seed, so that it is not the base over again.
template <typename T>
void expectDetailLikeReference(unsigned channels, unsigned detailChannels, std::uint64_t seed) {
  const std::uint32_t w = 1031;
  const std::uint32_t h = 64;
  Image<T> base = randomImage<T>(w, h, channels, seed);
  Image<T> detail = randomImage<T>(w, h, detailChannels, seed + 1);
  for (DetailMethod method : {DetailMethod::kWhiteout, DetailMethod::kUdn, DetailMethod::kRnm}) {
    for (Green green : {Green::kDown, Green::kUp}) {
      const bool up = green == Green::kUp;
      Image<T> want(w, h, channels);
      NormalCounts wantCounts;
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          ref::N a = ref::read(base.at(x, y), up);
          ref::N b = ref::read(detail.at(x, y), up);
          // Both inputs are counted, so one pixel can add two to a count.
          ref::tally<T>(a, wantCounts);
          ref::tally<T>(b, wantCounts);
          ref::write(ref::blendDetail(a, b, method), up, want.at(x, y));
          // Alpha comes from the base; a fourth component of the detail is ignored.
          if (channels == 4) want.at(x, y)[3] = base.at(x, y)[3];
        }
      }
      for (Isa isa : formsToTest()) {
        SCOPED_TRACE(std::string(normweave::isaName(isa)) + " method " +
                     std::to_string(static_cast<int>(method)) + (up ? " up" : " down"));
        Image<T> out(w, h, channels);
        // T has to be named, since it cannot be deduced from the braced list of row pointers.
        NormalCounts counts = ops::detailWith<T>(
            ops::formsOf(isa),
            {base.constRows().data(), detail.constRows().data(), out.rows().data()}, whole(w, h),
            {method, channels, detailChannels, green, true});
        expectSameImages(want, out, "detail");
        expectCounts(wantCounts, counts, "counts");
      }
    }
  }
}

// Between them the calls cover results with and without alpha and details with three and four
// components, in both depths.
TEST(Detail, RandomPixelsAgainstReference) {
  expectDetailLikeReference<unsigned char>(3, 3, 12);
  expectDetailLikeReference<unsigned char>(4, 3, 13);
  expectDetailLikeReference<std::uint16_t>(3, 4, 14);
  expectDetailLikeReference<std::uint16_t>(4, 4, 15);
}

// This tests overlap only: the wanted image comes from the same function writing to a separate
// buffer, and must be made first, as the second call overwrites the base.
TEST(Detail, InPlaceOnTheBase) {
  Image<unsigned char> base = randomImage<unsigned char>(300, 3, 4, 16);
  Image<unsigned char> detail = randomImage<unsigned char>(300, 3, 3, 17);
  Image<unsigned char> want(300, 3, 4);
  normweave::detail(base.constRows().data(), detail.constRows().data(), want.rows().data(), 300, 3,
                    {DetailMethod::kRnm, 4, 3});
  normweave::detail(base.constRows().data(), detail.constRows().data(), base.rows().data(), 300, 3,
                    {DetailMethod::kRnm, 4, 3});
  expectSameImages(want, base, "in place");
}

// Normals from heights held row after row, `heights` one a pixel.
Image<unsigned char> normalsOf(std::uint32_t w, std::uint32_t h, std::vector<unsigned char> heights,
                               normweave::HeightOptions options) {
  // The vector replaces the image's zeroed data and must hold w * h heights, because the row
  // pointers are worked out from w and h alone.
  Image<unsigned char> in(w, h, 1);
  in.data = heights;
  Image<unsigned char> out(w, h, 3);
  normweave::fromHeight(in.constRows().data(), out.rows().data(), w, h, options);
  return out;
}

// Copies the three bytes out, so the temporary image may end with the expression.
std::vector<unsigned char> pixel(Image<unsigned char>&& image, std::uint32_t x, std::uint32_t y) {
  return {image.at(x, y)[0], image.at(x, y)[1], image.at(x, y)[2]};
}

TEST(FromHeight, RampAndPeakByHand) {
  using V = std::vector<unsigned char>;
  // A ramp rising by 0.2 a column. Inside, every kernel gives gx = 0.2:
  // normalize(-0.2, 0, 1) = (-0.196, 0, 0.981), encoded (102, 128, 253).
  // Clamped, the end columns see half the step, gx = 0.1: (115, 128, 254);
  // wrapped, they see the drop of 0.8 back to 0, gx = -0.3: (164, 128, 250).
  const std::vector<unsigned char> ramp = {0,   51,  102, 153, 204, 0,   51, 102,
                                           153, 204, 0,   51,  102, 153, 204};
  for (HeightKernel kernel :
       {HeightKernel::kCentral, HeightKernel::kSobel, HeightKernel::kScharr}) {
    auto clamped = [&] { return normalsOf(5, 3, ramp, {kernel, HeightEdges::kClamp}); };
    auto wrapped = [&] { return normalsOf(5, 3, ramp, {kernel, HeightEdges::kWrap}); };
    for (std::uint32_t y = 0; y < 3; ++y) {
      SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(kernel)) + " row " +
                   std::to_string(y));
      for (std::uint32_t x = 1; x < 4; ++x) EXPECT_EQ(pixel(clamped(), x, y), V({102, 128, 253}));
      EXPECT_EQ(pixel(clamped(), 0, y), V({115, 128, 254}));
      EXPECT_EQ(pixel(clamped(), 4, y), V({115, 128, 254}));
      EXPECT_EQ(pixel(wrapped(), 0, y), V({164, 128, 250}));
      EXPECT_EQ(pixel(wrapped(), 4, y), V({164, 128, 250}));
    }
  }
  // A single peak of 1 in a 3 x 3 field of 0. Beside it, Sobel's gx is
  // 2 * 0.125 = 0.25: normalize(-0.25, 0, 1) encodes as 97 (x) and 251 (z);
  // central's 0.5 gives 70 and 242, Scharr's 10 * 0.03125 gives 89 and 249.
  // The peak itself is flat; above it the slope is in y, and green up flips
  // its sign: 158.
  const std::vector<unsigned char> peak = {0, 0, 0, 0, 255, 0, 0, 0, 0};
  // The peak is in the middle, so a neighbour looked up outside the field lands on a border pixel
  // of height 0, whether clamped or wrapped.
  auto sobel = [&] { return normalsOf(3, 3, peak, {HeightKernel::kSobel}); };
  EXPECT_EQ(pixel(sobel(), 1, 1), V({128, 128, 255}));
  EXPECT_EQ(pixel(sobel(), 0, 1), V({97, 128, 251}));
  EXPECT_EQ(pixel(sobel(), 2, 1), V({158, 128, 251}));
  EXPECT_EQ(pixel(sobel(), 1, 0), V({128, 97, 251}));
  // The corner meets the peak only diagonally, with Sobel's weight 1: both slopes are 0.125, the
  // normal is (-0.123, -0.123, 0.985), and the codes are 112 and 253.
  EXPECT_EQ(pixel(sobel(), 0, 0), V({112, 112, 253}));
  normweave::HeightOptions up{HeightKernel::kSobel, HeightEdges::kClamp, 1.0, Green::kUp};
  EXPECT_EQ(pixel(normalsOf(3, 3, peak, up), 1, 0), V({128, 158, 251}));
  EXPECT_EQ(pixel(normalsOf(3, 3, peak, {HeightKernel::kCentral}), 0, 1), V({70, 128, 242}));
  EXPECT_EQ(pixel(normalsOf(3, 3, peak, {HeightKernel::kScharr}), 0, 1), V({89, 128, 249}));
}

// Runs each kernel, edge rule and sense of green, twelve settings in all. The scale of -3.7 is
// negative, so that heights count as depths, and not a whole number.
template <typename H, typename T>
void expectHeightsLikeReference(std::uint32_t w, std::uint32_t h, std::uint64_t seed) {
  Image<H> heights = randomImage<H>(w, h, 1, seed);
  for (HeightKernel kernel :
       {HeightKernel::kCentral, HeightKernel::kSobel, HeightKernel::kScharr}) {
    for (HeightEdges edges : {HeightEdges::kWrap, HeightEdges::kClamp}) {
      for (Green green : {Green::kDown, Green::kUp}) {
        normweave::HeightOptions options{kernel, edges, -3.7, green, true};
        NormalCounts wantCounts;
        Image<T> want = ref::fromHeight<H, T>(heights, options, wantCounts);
        for (Isa isa : formsToTest()) {
          SCOPED_TRACE(std::string(normweave::isaName(isa)) + " " + std::to_string(w) + " x " +
                       std::to_string(h) + " kernel " + std::to_string(static_cast<int>(kernel)) +
                       " edges " + std::to_string(static_cast<int>(edges)) +
                       (green == Green::kUp ? " up" : " down"));
          Image<T> out(w, h, 3);
          NormalCounts counts = ops::fromHeightWith(ops::formsOf(isa), heights.constRows().data(),
                                                    out.rows().data(), whole(w, h), options);
          expectSameImages(want, out, "normals");
          expectCounts(wantCounts, counts, "counts");
        }
      }
    }
  }
}

TEST(FromHeight, RandomHeightsAgainstReference) {
  // The sizes include a single column, a single row and a single pixel, where neighbours fall back
  // on the pixel itself, and the calls cover all four pairings of input and output depth.
  expectHeightsLikeReference<unsigned char, unsigned char>(37, 23, 18);
  expectHeightsLikeReference<unsigned char, unsigned char>(1, 5, 19);
  expectHeightsLikeReference<unsigned char, unsigned char>(300, 1, 20);
  expectHeightsLikeReference<std::uint16_t, std::uint16_t>(263, 6, 21);
  expectHeightsLikeReference<unsigned char, std::uint16_t>(9, 9, 22);
  expectHeightsLikeReference<std::uint16_t, unsigned char>(1, 1, 23);
}

// Band by band, with only the rows each band is documented to read present,
// the bytes of the whole image.
TEST(FromHeight, BandsReadOnlyTheirNeighbourRows) {
  const std::uint32_t w = 70;
  const std::uint32_t h = 11;
  Image<unsigned char> heights = randomImage<unsigned char>(w, h, 1, 24);
  for (HeightEdges edges : {HeightEdges::kWrap, HeightEdges::kClamp}) {
    normweave::HeightOptions options{HeightKernel::kScharr, edges, 2.0};
    Image<unsigned char> want(w, h, 3);
    normweave::fromHeight(heights.constRows().data(), want.rows().data(), w, h, options);
    Image<unsigned char> out(w, h, 3);
    // Five bands, among them single rows at the top, in the middle and at the bottom.
    const std::uint32_t cuts[] = {0, 1, 4, 5, 10, 11};
    for (std::size_t k = 0; k + 1 < std::size(cuts); ++k) {
      const std::uint32_t first = cuts[k];
      const std::uint32_t last = cuts[k + 1];
      // Rows left null would crash the test if a band read or wrote them.
      std::vector<const unsigned char*> in(h, nullptr);
      std::vector<unsigned char*> rows(h, nullptr);
      // From the row before the band to the row after it. The signed type lets y be -1 for the
      // first band, which wraps to row 10 or clamps to row 0.
      for (std::int64_t y = std::int64_t{first} - 1; y <= last; ++y) {
        std::int64_t r =
            edges == HeightEdges::kWrap ? (y + h) % h : std::clamp<std::int64_t>(y, 0, h - 1);
        in[r] = heights.at(0, static_cast<std::uint32_t>(r));
      }
      for (std::uint32_t y = first; y < last; ++y) rows[y] = out.at(0, y);
      // The last band claims to end at row 16 of 11, so the operation has to stop at the image's
      // height; the pointer arrays hold only 11 entries.
      normweave::fromHeightBand(in.data(), rows.data(), Band{w, h, first, last + 5 * (last == h)},
                                options);
    }
    expectSameImages(want, out, "bands");
  }
}

// Bands in reverse order, each on a thread of its own, all at once.
TEST(Operations, BandsOnSeveralThreadsGiveTheWholeImage) {
  const std::uint32_t w = 301;
  const std::uint32_t h = 64;
  Image<std::uint16_t> heights = randomImage<std::uint16_t>(w, h, 1, 26);
  Image<std::uint16_t> base = randomImage<std::uint16_t>(w, h, 4, 27);
  normweave::HeightOptions heightOptions{HeightKernel::kSobel, HeightEdges::kWrap, 5.0};
  normweave::DetailOptions detailOptions{DetailMethod::kWhiteout, 4, 3};
  Image<std::uint16_t> wantNormals(w, h, 3);
  normweave::fromHeight(heights.constRows().data(), wantNormals.rows().data(), w, h, heightOptions);
  Image<std::uint16_t> want(w, h, 4);
  normweave::detail(base.constRows().data(), wantNormals.constRows().data(), want.rows().data(), w,
                    h, detailOptions);

  Image<std::uint16_t> normals(w, h, 3);
  Image<std::uint16_t> out(w, h, 4);
  std::vector<std::thread> threads;
  // first is the end of a band and runs 64, 56, down to 8. It is unsigned, so the height must be a
  // multiple of 8, or the subtraction would pass below 0 and the loop would not end there.
  for (std::uint32_t first = h; first > 0; first -= 8) {
    threads.emplace_back([&, first] {
      const Band band{w, h, first - 8, first};
      // Neighbouring bands read some of the same height rows, which nobody writes. The detail step
      // then needs only the normals its own thread has just made, so the threads need not wait for
      // each other.
      normweave::fromHeightBand(heights.constRows().data(), normals.rows().data(), band,
                                heightOptions);
      normweave::detailBand(base.constRows().data(), normals.constRows().data(), out.rows().data(),
                            band, detailOptions);
    });
  }
  for (std::thread& thread : threads) thread.join();
  expectSameImages(wantNormals, normals, "normals");
  expectSameImages(want, out, "detail");
}

TEST(Operations, BandsLeaveOtherRowsAlone) {
  Image<unsigned char> in = randomImage<unsigned char>(20, 6, 3, 25);
  Image<unsigned char> out(20, 6, 3);
  // Only row 2 has pointers; touching any other row would go through a null pointer.
  std::vector<const unsigned char*> rows(6, nullptr);
  std::vector<unsigned char*> outRows(6, nullptr);
  rows[2] = in.at(0, 2);
  outRows[2] = out.at(0, 2);
  normweave::renormalizeBand(rows.data(), outRows.data(), Band{20, 6, 2, 3});
  // A band whose first and last row are equal is empty, and the next one starts beyond the image's
  // six rows; both calls must do nothing.
  normweave::flipGreenBand(rows.data(), outRows.data(), Band{20, 6, 4, 4});
  normweave::reconstructZBand(rows.data(), outRows.data(), Band{20, 6, 7, 9});
  Image<unsigned char> want(20, 6, 3);
  for (std::uint32_t x = 0; x < 20; ++x) {
    ref::write(ref::unit(ref::read(in.at(x, 2), false)), false, want.at(x, 2));
  }
  expectSameImages(want, out, "one row");
}

// Component counts that do not fit the operation: 5 and 2 are neither 3 nor 4, ag needs a fourth
// component to read x from, and a detail of 1 has no y or z.
TEST(Operations, RefuseWhatTheyCannotDo) {
  unsigned char pixel[4] = {1, 2, 3, 4};
  unsigned char* rows[] = {pixel};
  const unsigned char* in[] = {pixel};
  const Band band{1, 1, 0, 1};
  EXPECT_THROW(normweave::renormalizeBand(in, rows, band, {5}), std::invalid_argument);
  EXPECT_THROW(normweave::flipGreenBand(in, rows, band, {2}), std::invalid_argument);
  EXPECT_THROW(normweave::reconstructZBand(in, rows, band, {ZSource::kAg, 3}),
               std::invalid_argument);
  EXPECT_THROW(normweave::detailBand(in, in, rows, band, {DetailMethod::kUdn, 3, 1}),
               std::invalid_argument);
  const double inf = std::numeric_limits<double>::infinity();
  // Besides infinities and NaN, finite scales that are too large are refused. With 1e300 the
  // square of a slope leaves the range of double, the length becomes infinite and the normal would
  // come out as zeros.
  for (double scale : {inf, -inf, std::numeric_limits<double>::quiet_NaN(), 1.01e154, -1e300}) {
    normweave::HeightOptions options;
    options.scale = scale;
    EXPECT_THROW(normweave::fromHeightBand(in, rows, band, options), std::invalid_argument);
  }
  // Input and output are the same pixel, so an unchanged sum shows that the refused calls wrote
  // nothing.
  EXPECT_EQ(pixel[0] + pixel[1] + pixel[2] + pixel[3], 10);
  // The largest scale still gives slopes, not zeros: nearly flat on the
  // surface, z just above 0.
  unsigned char step[2] = {0, 255};
  const unsigned char* steps[] = {step};
  unsigned char out[6];
  unsigned char* outs[] = {out};
  normweave::HeightOptions options{HeightKernel::kCentral, HeightEdges::kClamp,
                                   normweave::kMaxHeightScale};
  // Clamped, the first pixel's slope is (1 - 0) * 0.5, which the scale makes enormous: x comes out
  // as -1, code 0, while y is 0 and z just above it, both code 128.
  normweave::fromHeightBand(steps, outs, Band{2, 1, 0, 1}, options);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 3), std::vector<unsigned char>({0, 128, 128}));
}

}  // namespace
