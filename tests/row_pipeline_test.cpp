// The row pipeline: every row it reports final has the bytes of the whole
// pass, however many workers it may use, and no band is blended before its
// rows have arrived or written after its place in the ring is taken again.
#include "row_pipeline.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "blend_internal.h"
#include "png_filters.h"
#include "test_support.h"

namespace {

constexpr double kScale = 2.5;

struct Image {
  std::uint32_t width;
  std::uint32_t height;
  std::vector<unsigned char> bump;
  std::vector<unsigned char> rgb;
  std::size_t stride() const { return 3 * std::size_t{width}; }
  const unsigned char* row(std::uint32_t y) const { return rgb.data() + y * stride(); }
};

// Wide enough for bands of a few dozen rows: many bands, several workers.
Image randomImage(std::uint32_t width, std::uint32_t height) {
  return Image{width, height, testsupport::randomBytes(std::size_t{width} * height, 3),
               testsupport::randomBytes(3 * std::size_t{width} * height, 4)};
}

Image blendedReference(const Image& input, bool tiled) {
  Image out = input;
  testsupport::RowTables rows(out.bump, out.rgb, out.width, out.height);
  normweave::blendPassReference(rows.bump.data(), rows.normal.data(), out.width, out.height, kScale,
                                tiled);
  return out;
}

std::vector<const unsigned char*> bumpRows(const Image& image) {
  std::vector<const unsigned char*> rows;
  for (std::uint32_t y = 0; y < image.height; ++y) rows.push_back(&image.bump[y * image.width]);
  return rows;
}

TEST(RowPipeline, FinalRowsOfDecodedRowsAreThoseOfTheWholePass) {
  const Image input = randomImage(2000, 400);
  for (bool tiled : {false, true}) {
    const Image reference = blendedReference(input, tiled);
    const std::vector<const unsigned char*> bump = bumpRows(input);
    for (unsigned workers : {0u, 1u, 3u, 14u}) {
      for (bool allAtOnce : {false, true}) {
        Image out = input;
        testsupport::RowTables rows(out.bump, out.rgb, out.width, out.height);
        std::string what = std::to_string(workers) + " workers" + (tiled ? ", tiled" : "") +
                           (allAtOnce ? ", all rows at once" : ", row by row");
        {
          RowPipeline pipeline(rows.normal.data(), out.width, out.height);
          BlendSetup blend{bump.data(), kScale, tiled};
          if (allAtOnce) {
            ASSERT_TRUE(pipeline.blendThrough(blend, workers, out.height)) << what;
          } else {
            for (std::uint32_t y = 0; y < out.height; ++y) {
              ASSERT_TRUE(pipeline.blendThrough(blend, workers, y + 1)) << what;
              ASSERT_EQ(0, std::memcmp(out.row(y), reference.row(y), out.stride()))
                  << what << ": row " << y << " reported final too early";
            }
          }
          EXPECT_EQ(pipeline.finishDecoding(), 0) << what;
        }
        EXPECT_TRUE(out.rgb == reference.rgb) << what;
      }
    }
  }
}

// A decoder whose rows arrive only as the test releases them: each row is
// copied into the ring when its turn comes, and may fail on request. It
// counts every row asked for while the place it goes to still holds a row
// not given back (`ring` rows before it).
struct HeldSource {
  const Image* input;
  std::uint32_t ring = 0xffffffffu;
  std::mutex mutex;
  std::condition_variable changed;
  std::uint32_t released = 0;
  std::uint32_t read = 0;
  std::uint32_t givenBack = 0;  // set before the pipeline is told
  int overruns = 0;
  // With filters chosen ahead: the row a decoded row replaces must no longer
  // be needed as the row above one whose filter is not chosen yet.
  RowPipeline* choosing = nullptr;
  int aboveOverruns = 0;
  std::uint32_t failAt = 0xffffffffu;  // readRow fails for this row
  bool finishFails = false;

  static int readRow(void* context, unsigned char* row) {
    auto* self = static_cast<HeldSource*>(context);
    std::unique_lock<std::mutex> lock(self->mutex);
    self->changed.wait(lock, [&] { return self->read < self->released; });
    std::uint32_t y = self->read++;
    if (y - self->givenBack >= self->ring) ++self->overruns;
    self->changed.notify_all();
    lock.unlock();
    if (self->choosing && y >= self->ring && self->choosing->finalRows() <= y - self->ring + 1) {
      ++self->aboveOverruns;  // only this thread writes it
    }
    if (y == self->failAt) return 1;
    std::memcpy(row, self->input->row(y), self->input->stride());
    return 0;
  }
  static int finish(void* context) { return static_cast<HeldSource*>(context)->finishFails; }

  RowSource source() { return RowSource{readRow, finish, this, input->stride()}; }
  void release(std::uint32_t rows) {
    std::unique_lock<std::mutex> lock(mutex);
    if (rows > released) released = rows;
    changed.notify_all();
  }
  // Waits until the decoder has taken `rows` rows.
  void waitTaken(std::uint32_t rows) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return read >= rows; });
  }
  std::uint32_t taken() {
    std::unique_lock<std::mutex> lock(mutex);
    return read;
  }
  void giveBack(RowPipeline& pipeline, std::uint32_t rows) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      givenBack = rows;
    }
    pipeline.rowsEncoded(rows);
  }
};

// Rows released a few at a time, and more offered than the ring has room
// for: no row is final before it and its band have arrived, no row is
// decoded into a place still in use, and every final row, read from the ring
// before its place is given back, holds the whole pass's bytes and, where
// filters are chosen ahead, the filter libpng would choose for it (which
// needs the row above it still in the ring).
TEST(RowPipeline, RingRowsReleasedStepByStepBlendOnlyOnceTheyArrive) {
  const Image input = randomImage(3000, 300);
  const std::uint32_t band = RowPipeline::bandRowsFor(input.width, input.height);
  const std::uint32_t ring = 6 * band;
  ASSERT_LT(ring, input.height) << "the ring must be used again";
  for (bool tiled : {false, true}) {
    const Image reference = blendedReference(input, tiled);
    const std::vector<const unsigned char*> bump = bumpRows(input);
    for (auto setup : {std::pair{0u, false}, {3u, false}, {0u, true}, {3u, true}}) {
      // Named copies: a lambda below uses them, which a structured binding
      // may not be in C++17.
      const unsigned workers = setup.first;
      const bool choose = setup.second;
      std::string what = std::to_string(workers) + " workers" + (tiled ? ", tiled" : "") +
                         (choose ? ", filters chosen" : "");
      HeldSource held;
      held.input = &input;
      held.ring = ring;
      RowPipeline pipeline(held.source(), input.width, input.height, ring);
      if (choose) held.choosing = &pipeline;
      BlendSetup blend{bump.data(), kScale, tiled};
      std::uint32_t consumed = 0;  // rows checked and their places given back
      auto consumeOne = [&] {
        ASSERT_TRUE(pipeline.blendThrough(blend, workers, consumed + 1, choose)) << what;
        ASSERT_EQ(0,
                  std::memcmp(pipeline.rows()[consumed], reference.row(consumed), input.stride()))
            << what << ": row " << consumed;
        if (choose && consumed > 0) {
          ASSERT_EQ(pipeline.filterOf(consumed),
                    chooseRowFilter(reference.row(consumed), reference.row(consumed - 1),
                                    input.stride(), 3))
              << what << ": row " << consumed << "'s filter";
        }
        held.giveBack(pipeline, ++consumed);
      };
      const std::uint32_t steps[] = {1, band - 1, 3, 2 * band, band + 5, 1};
      std::size_t step = 0;
      for (std::uint32_t arrived = 0; arrived < input.height;) {
        std::uint32_t next = arrived + steps[step++ % std::size(steps)];
        if (next > input.height) next = input.height;
        // Room in the ring for the rows wanted: give back what is final. A
        // decoder that found the ring full waits for a band's worth of room.
        while (next + band - consumed > ring) {
          consumeOne();
          if (HasFatalFailure()) return;
        }
        held.release(next + 2 * band < input.height ? next + 2 * band : input.height);
        held.waitTaken(next);
        arrived = next;
        // Only whole bands that have arrived can be final.
        std::uint32_t final = pipeline.finalRows();
        std::uint32_t read = held.taken();
        std::uint32_t whole = read == input.height ? read : read / band * band;
        ASSERT_LE(final, whole) << what << " after " << read << " rows";
        std::uint32_t due = arrived == input.height ? arrived : arrived / band * band;
        // Blending ahead of the consumer; with filters chosen, rows are made
        // final only as they are consumed, so that the decoder runs into the
        // row above a filter still to be chosen.
        if (due > consumed && !choose) {
          ASSERT_TRUE(pipeline.blendThrough(blend, workers, due)) << what;
        }
      }
      while (consumed < input.height) {
        consumeOne();
        if (HasFatalFailure()) return;
      }
      EXPECT_EQ(pipeline.finishDecoding(), 0) << what;
      EXPECT_EQ(held.overruns, 0) << what << ": rows decoded over rows still in use";
      EXPECT_EQ(held.aboveOverruns, 0)
          << what << ": rows decoded over a row still needed for the filter below it";
    }
  }
}

// While filters are chosen ahead, the last row of a band whose rows are all
// encoded keeps its place until the filter of the row below is chosen, which
// reads it; without the choice, an encoded row's place is free at once.
TEST(RowPipeline, RowAboveAFilterToChooseKeepsItsPlace) {
  const Image input = randomImage(3000, 300);
  const std::vector<const unsigned char*> bump = bumpRows(input);
  const std::uint32_t band = RowPipeline::bandRowsFor(input.width, input.height);
  const BlendSetup blend{bump.data(), kScale, false};
  for (bool choose : {true, false}) {
    HeldSource held;
    held.input = &input;
    held.release(input.height);
    RowPipeline pipeline(held.source(), input.width, input.height, 6 * band);
    // No workers: the first band alone is blended (and its filters chosen).
    ASSERT_TRUE(pipeline.blendThrough(blend, 0, band, choose)) << choose;
    ASSERT_EQ(pipeline.finalRows(), band) << choose;
    pipeline.rowsEncoded(band);
    EXPECT_EQ(pipeline.reusableRows(), choose ? band - 1 : band) << choose;
    ASSERT_TRUE(pipeline.blendThrough(blend, 0, band + 1, choose)) << choose;
    EXPECT_EQ(pipeline.reusableRows(), band) << choose;
    EXPECT_EQ(pipeline.finishDecoding(), 0) << choose;
  }
}

// A decoder that fails stops the blend: the rows are never all final, and
// the failure is the decoding's verdict, whether on a row or at the end.
TEST(RowPipeline, DecoderFailureStopsTheBlend) {
  const Image input = randomImage(1000, 200);
  const std::vector<const unsigned char*> bump = bumpRows(input);
  for (bool atTheEnd : {false, true}) {
    HeldSource held;
    held.input = &input;
    if (atTheEnd) {
      held.finishFails = true;
    } else {
      held.failAt = 150;
    }
    RowPipeline pipeline(held.source(), input.width, input.height, input.height);
    held.release(input.height);
    BlendSetup blend{bump.data(), kScale, false};
    EXPECT_FALSE(pipeline.blendThrough(blend, 2, input.height)) << atTheEnd;
    EXPECT_LT(pipeline.finalRows(), input.height) << atTheEnd;
    EXPECT_EQ(pipeline.finishDecoding(), 1) << atTheEnd;
  }
}

// Bump rows told of as they arrive: no band is final before the bump rows it
// reads (down to its own last row; tiled, all of them) have arrived, rows
// not arrived yet are never read (they hold zeros until then), and the rows
// end as the whole pass's. A bump map that fails stops the blend.
TEST(RowPipeline, BandsWaitForTheBumpRowsTheyRead) {
  const Image input = randomImage(2000, 300);
  const std::uint32_t band = RowPipeline::bandRowsFor(input.width, input.height);
  ASSERT_GT(input.height, 4 * band) << "several bands wanted";
  for (bool tiled : {false, true}) {
    const Image reference = blendedReference(input, tiled);
    for (unsigned workers : {0u, 3u}) {
      std::string what = std::to_string(workers) + " workers" + (tiled ? ", tiled" : "");
      Image out = input;
      std::fill(out.bump.begin(), out.bump.end(), 0);
      testsupport::RowTables rows(out.bump, out.rgb, out.width, out.height);
      RowPipeline pipeline(rows.normal.data(), out.width, out.height);
      pipeline.awaitBumpRows();
      BlendSetup blend{rows.bump.data(), kScale, tiled};
      const std::uint32_t steps[] = {1, band - 1, 3, 2 * band, band + 5, 1};
      std::size_t step = 0;
      for (std::uint32_t arrived = 0; arrived < input.height;) {
        std::uint32_t next = arrived + steps[step++ % std::size(steps)];
        if (next > input.height) next = input.height;
        std::copy(input.bump.begin() + std::size_t{arrived} * input.width,
                  input.bump.begin() + std::size_t{next} * input.width,
                  out.bump.begin() + std::size_t{arrived} * input.width);
        pipeline.bumpRowsDecoded(next);
        arrived = next;
        std::uint32_t ready = arrived == input.height ? arrived : tiled ? 0 : arrived / band * band;
        ASSERT_TRUE(pipeline.blendThrough(blend, workers, ready)) << what;
        ASSERT_LE(pipeline.finalRows(), ready) << what << " after " << arrived << " bump rows";
      }
      ASSERT_TRUE(pipeline.blendThrough(blend, workers, input.height)) << what;
      EXPECT_EQ(pipeline.finishDecoding(), 0) << what;
      EXPECT_TRUE(out.rgb == reference.rgb) << what;
    }
  }
  Image out = input;
  testsupport::RowTables rows(out.bump, out.rgb, out.width, out.height);
  RowPipeline pipeline(rows.normal.data(), out.width, out.height);
  pipeline.awaitBumpRows();
  pipeline.bumpRowsDecoded(input.height / 2);
  pipeline.bumpFailed();
  BlendSetup blend{rows.bump.data(), kScale, false};
  EXPECT_FALSE(pipeline.blendThrough(blend, 2, input.height));
  EXPECT_LT(pipeline.finalRows(), input.height);
}

}  // namespace
