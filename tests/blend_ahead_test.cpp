// The blend in bands ahead of a consumer: every row it reports ready is
// final, with the bytes of the whole pass, however many workers it may use.
#include "blend_ahead.h"

#include <gtest/gtest.h>

#include <cstring>

#include "blend_internal.h"
#include "test_support.h"

namespace {

TEST(BlendAhead, ReadyRowsAreThoseOfTheWholePass) {
  // Wide enough for bands of a few dozen rows: many bands, several workers.
  const std::uint32_t width = 2000;
  const std::uint32_t height = 400;
  const std::vector<unsigned char> bump = testsupport::randomBytes(std::size_t{width} * height, 3);
  const std::vector<unsigned char> rgb =
      testsupport::randomBytes(3 * std::size_t{width} * height, 4);
  const std::size_t stride = 3 * std::size_t{width};
  for (bool tiled : {false, true}) {
    std::vector<unsigned char> reference = rgb;
    testsupport::RowTables referenceRows(bump, reference, width, height);
    normweave::blendPassReference(referenceRows.bump.data(), referenceRows.normal.data(), width,
                                  height, 2.5, tiled);
    for (unsigned workers : {0u, 1u, 3u, 14u}) {
      for (bool allAtOnce : {false, true}) {
        std::vector<unsigned char> out = rgb;
        testsupport::RowTables rows(bump, out, width, height);
        std::string what = std::to_string(workers) + " workers" + (tiled ? ", tiled" : "") +
                           (allAtOnce ? ", all rows at once" : ", row by row");
        {
          BlendAhead blend(rows.bump.data(), rows.normal.data(), width, height, 2.5, tiled);
          blend.start(workers);
          if (allAtOnce) {
            blend.waitForRows(height);
          } else {
            for (std::uint32_t y = 0; y < height; ++y) {
              BlendAhead::waitFor(&blend, y + 1);
              ASSERT_EQ(0,
                        std::memcmp(out.data() + y * stride, reference.data() + y * stride, stride))
                  << what << ": row " << y << " reported ready too early";
            }
          }
        }
        EXPECT_TRUE(out == reference) << what;
      }
    }
  }
}

}  // namespace
