// The forms of the row filter choice: each instruction set's sums, and so
// its choice, equal the plain form's on rows of every length, rows made for
// filters to tie, rows placed off alignment and against the end of their
// allocation, and on every neighbourhood Paeth and Average can see.
#include "image/png_filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "image/png_filters_forms.h"

namespace {

using normweave::Isa;
using pngfilters::FilterSums;

// The vector forms this build and processor can run; one left out is noted,
// since it goes untested.
std::vector<Isa> supportedVectorForms() {
  std::vector<Isa> isas;
  for (Isa isa : pngfilters::kFilterIsas) {
    if (isa == Isa::kPlain) continue;
    if (normweave::isaSupported(isa)) {
      isas.push_back(isa);
    } else {
      std::cout << "[ NOTE     ] the " << normweave::isaName(isa)
                << " filter choice is not supported here and is not tested\n";
    }
  }
  return isas;
}

FilterSums plainSums(const unsigned char* row, const unsigned char* above, std::size_t rowBytes,
                     std::size_t bpp) {
  return pngfilters::rowFilterSumsWith(Isa::kPlain, row, above, rowBytes, bpp);
}

// A copy of `bytes` in an allocation of its own that it ends, `offset` bytes
// from the allocation's start: offset 0 also starts it there, so that a
// read before the row or after it leaves the allocation (seen under
// AddressSanitizer); other offsets misalign it.
class Placed {
 public:
  Placed(const std::vector<unsigned char>& bytes, std::size_t offset)
      : storage_(new unsigned char[offset + bytes.size()]), data_(storage_.get() + offset) {
    std::fill(storage_.get(), data_, 0x5a);
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
  }
  const unsigned char* data() const { return data_; }

 private:
  std::unique_ptr<unsigned char[]> storage_;
  unsigned char* data_;
};

// Kinds of row below a random row above, several made for sums to tie.
enum class Kind { kRandom, kSameAsAbove, kZeros, k255, kFewValues, kConstantColour, kShifted };
constexpr Kind kAllKinds[] = {Kind::kRandom,    Kind::kSameAsAbove,    Kind::kZeros,  Kind::k255,
                              Kind::kFewValues, Kind::kConstantColour, Kind::kShifted};

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kRandom:
      return "random";
    case Kind::kSameAsAbove:
      return "same as above";
    case Kind::kZeros:
      return "zeros";
    case Kind::k255:
      return "255";
    case Kind::kFewValues:
      return "few values";
    case Kind::kConstantColour:
      return "constant colour";
    case Kind::kShifted:
      return "above is the row a pixel right";
  }
  return "?";
}

// Fills `row` and `above` (`rowBytes` each) as `kind` says.
void makeRows(Kind kind, std::size_t rowBytes, std::size_t bpp, std::mt19937& generator,
              std::vector<unsigned char>& row, std::vector<unsigned char>& above) {
  row.assign(rowBytes, 0);
  above.resize(rowBytes);
  auto random = [&generator](unsigned range) {
    return static_cast<unsigned char>(generator() % range);
  };
  for (unsigned char& byte : above) byte = random(256);
  switch (kind) {
    case Kind::kRandom:
      for (unsigned char& byte : row) byte = random(256);
      break;
    case Kind::kSameAsAbove:  // Up's sum is zero
      row = above;
      break;
    case Kind::kZeros:  // both rows zero: every sum is zero
      std::fill(above.begin(), above.end(), 0);
      break;
    case Kind::k255:  // both rows 255: all but None's first pixel zero
      std::fill(row.begin(), row.end(), 255);
      std::fill(above.begin(), above.end(), 255);
      break;
    case Kind::kFewValues: {  // sums come close and tie often
      unsigned range = 2 + generator() % 3;
      for (unsigned char& byte : row) byte = random(range);
      for (unsigned char& byte : above) byte = random(range);
      break;
    }
    case Kind::kConstantColour:  // Sub, Average and Paeth near zero
      for (std::size_t i = 0; i < rowBytes; ++i) {
        row[i] = static_cast<unsigned char>(i % bpp * 40 + 7);
      }
      break;
    case Kind::kShifted:
      // above[i] = row[i - bpp]: Sub and Up subtract the same bytes, the
      // mean of a and b is a, and Paeth picks a (pa = pb), so the four
      // sums are equal.
      for (unsigned char& byte : row) byte = random(256);
      for (std::size_t i = 0; i < rowBytes; ++i) above[i] = i >= bpp ? row[i - bpp] : 0;
      break;
  }
}

void expectSameSums(const FilterSums& expected, const FilterSums& actual, const std::string& what) {
  for (int f = 0; f < 5; ++f) EXPECT_EQ(actual.of[f], expected.of[f]) << what << ", filter " << f;
}

// Every vector form, on rows of each kind and length (every pixel count to
// 70 for several pixel sizes, then long rows of 3-byte pixels), placed
// aligned and not, gives the plain sums; its choice and chooseRowFilter's
// are the plain one.
TEST(PngFilters, VectorFormsGiveThePlainSums) {
  const std::vector<Isa> isas = supportedVectorForms();
  struct Shape {
    std::size_t pixels;
    std::size_t bpp;
  };
  std::vector<Shape> shapes;
  for (std::size_t bpp : {1u, 2u, 3u, 4u, 6u, 8u}) {
    for (std::size_t pixels = 1; pixels <= 70; ++pixels) shapes.push_back({pixels, bpp});
  }
  shapes.push_back({4096, 3});
  shapes.push_back({4099, 3});
  shapes.push_back({1000003, 3});
  std::mt19937 generator(41);
  std::vector<unsigned char> rowBytes, aboveBytes;
  int ties = 0;
  for (const Shape& shape : shapes) {
    const std::size_t size = shape.pixels * shape.bpp;
    const bool large = shape.pixels > 1000;
    for (Kind kind : kAllKinds) {
      makeRows(kind, size, shape.bpp, generator, rowBytes, aboveBytes);
      const FilterSums expected = plainSums(rowBytes.data(), aboveBytes.data(), size, shape.bpp);
      const int filter = pngfilters::filterOfSums(expected);
      if (kind == Kind::kShifted) {
        // The fixture does what it is for.
        ASSERT_EQ(expected.of[1], expected.of[2]);
        ASSERT_EQ(expected.of[1], expected.of[3]);
        ASSERT_EQ(expected.of[1], expected.of[4]);
      }
      for (int f = 1; f < 5; ++f) ties += expected.of[f] == expected.of[filter] && f != filter;
      // Row and above off alignment by different amounts.
      const std::size_t offsets[][2] = {{0, 0}, {1, 3}, {7, 0}, {13, 31}};
      for (const auto& offset : offsets) {
        if (large && offset[0] == 7) continue;
        Placed row(rowBytes, offset[0]);
        Placed above(aboveBytes, offset[1]);
        const std::string what = std::string(kindName(kind)) + ", " + std::to_string(shape.pixels) +
                                 " pixels of " + std::to_string(shape.bpp) + " bytes, at offsets " +
                                 std::to_string(offset[0]) + " and " + std::to_string(offset[1]);
        for (Isa isa : isas) {
          const std::string form = what + ", " + normweave::isaName(isa);
          expectSameSums(
              expected,
              pngfilters::rowFilterSumsWith(isa, row.data(), above.data(), size, shape.bpp), form);
          EXPECT_EQ(pngfilters::chooseRowFilterWith(isa, row.data(), above.data(), size, shape.bpp),
                    filter)
              << form;
        }
        EXPECT_EQ(chooseRowFilter(row.data(), above.data(), size, shape.bpp), filter) << what;
      }
    }
  }
  EXPECT_GT(ties, 1000) << "the rows made to tie do not";
}

// Rows of 2 x 64 bytes with 64-byte pixels: the first pixel gives the
// left neighbours a (row) and c (above) of the second, whose bytes are the
// vector forms' own. Every (a, b, c) of bytes appears once, with x the
// plain Paeth prediction, so the second pixel's Paeth cost is zero and any
// byte a form predicts otherwise raises the sum; likewise every (a, b) with
// x the plain rounded-down mean, for Average.
TEST(PngFilters, VectorFormsPredictEveryNeighbourhoodAlike) {
  const std::vector<Isa> isas = supportedVectorForms();
  constexpr std::size_t kBpp = 64;
  std::vector<unsigned char> row(2 * kBpp), above(2 * kBpp);
  auto check = [&](const char* what, std::uint32_t first) {
    const FilterSums expected = plainSums(row.data(), above.data(), row.size(), kBpp);
    for (Isa isa : isas) {
      FilterSums sums =
          pngfilters::rowFilterSumsWith(isa, row.data(), above.data(), row.size(), kBpp);
      for (int f = 0; f < 5; ++f) {
        ASSERT_EQ(sums.of[f], expected.of[f]) << what << " from neighbourhood " << first << ", "
                                              << normweave::isaName(isa) << ", filter " << f;
      }
    }
  };
  for (std::uint32_t first = 0; first < (1u << 24); first += kBpp) {
    for (std::size_t j = 0; j < kBpp; ++j) {
      const std::uint32_t n = first + static_cast<std::uint32_t>(j);
      const int a = n & 0xff, b = (n >> 8) & 0xff, c = n >> 16;
      row[j] = static_cast<unsigned char>(a);
      above[j] = static_cast<unsigned char>(c);
      above[kBpp + j] = static_cast<unsigned char>(b);
      row[kBpp + j] = static_cast<unsigned char>(pngfilters::paethPredictor(a, b, c));
    }
    check("Paeth", first);
  }
  for (std::uint32_t first = 0; first < (1u << 16); first += kBpp) {
    for (std::size_t j = 0; j < kBpp; ++j) {
      const std::uint32_t n = first + static_cast<std::uint32_t>(j);
      const int a = n & 0xff, b = n >> 8;
      row[j] = static_cast<unsigned char>(a);
      above[j] = static_cast<unsigned char>(j * 37);
      above[kBpp + j] = static_cast<unsigned char>(b);
      row[kBpp + j] = static_cast<unsigned char>((a + b) / 2);
    }
    check("Average", first);
  }
}

}  // namespace
