// The row pipeline: every row it writes has the bytes of the whole pass (and,
// where the sink asks for it, the choice made from the final row and the one
// above), however many workers it may use; no band is blended before its
// rows and the bump rows it reads have arrived, and no row is decoded into a
// place in the ring still in use.
#include "pipeline/row_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <thread>
#include <tuple>

#include "blend/blend_internal.h"
#include "image/png_filters.h"
#include "normweave/operations.h"
#include "pipeline/operation_stage.h"
#include "tests/test_support.h"

namespace {

// Every allocation of this program's, counted: a run's are to be the same
// however tall its image.
std::atomic<long> allocations{0};

}  // namespace

// The replacements hand out malloc's blocks and free them: GCC's check of
// matching allocation functions cannot see that they pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

constexpr double kScale = 2.5;

struct Image {
  std::uint32_t width;
  std::uint32_t height;
  std::vector<unsigned char> bump;
  std::vector<unsigned char> rgb;
  std::size_t stride() const { return 3 * std::size_t{width}; }
  const unsigned char* row(std::uint32_t y) const { return rgb.data() + y * stride(); }
  const unsigned char* bumpRow(std::uint32_t y) const { return bump.data() + y * width; }
};

Image randomImage(std::uint32_t width, std::uint32_t height) {
  return Image{width, height, testsupport::randomBytes(std::size_t{width} * height, 3),
               testsupport::randomBytes(3 * std::size_t{width} * height, 4)};
}

Image blendedReference(const Image& input, normweave::Edges edges) {
  Image out = input;
  testsupport::RowTables rows(out.bump, out.rgb, out.width, out.height);
  normweave::blendPassReference(
      normweave::PassRows<unsigned char, unsigned char>{rows.bump.data(), rows.normal.data(),
                                                        out.width, out.height},
      {kScale, edges});
  return out;
}

Image blendedReference(const Image& input, bool tiled) {
  return blendedReference(input, normweave::edgesOf(tiled));
}

void pause() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

// An image's rows, from a copy of them: whole, or row by row (then pausing
// now and then, so that the rows arrive a few at a time), failing on
// request. It counts the rows taken, and every row decoded into a place of
// the ring (`ring` rows before it) that the sink has not yet been given.
class TestSource : public RowSource {
 public:
  TestSource(std::uint32_t width, std::uint32_t height, std::vector<unsigned char> pixels,
             PixelFormat format)
      : format_(format), height_(height), pixels_(std::move(pixels)) {
    format_.width = width;
  }
  std::uint32_t failAt = 0xffffffffu;  // readRow fails for this row
  bool finishFails = false;
  std::uint32_t pauseEvery = 0;
  std::uint32_t ring = 0xffffffffu;
  const std::atomic<std::uint32_t>* written = nullptr;  // the sink's count
  std::uint32_t holdAt = 0xffffffffu;                   // this row waits for `released`
  const std::atomic<bool>* released = nullptr;
  std::atomic<std::uint32_t> taken{0};
  std::atomic<int> overruns{0};

  int readWhole() override {
    setAsideRows();
    for (std::uint32_t y = 0; y < height_; ++y) readRow(rows_[y]);
    return 0;
  }
  int start() override { return 0; }
  int readRow(unsigned char* row) override {
    std::uint32_t y = taken.load();
    if (pauseEvery != 0 && y % pauseEvery == 0) pause();
    if (y == holdAt && released) {
      while (!released->load()) pause();
    }
    if (written && y >= ring && written->load() <= y - ring) ++overruns;
    if (y == failAt) return 1;
    std::memcpy(row, pixels_.data() + y * format_.rowBytes(), format_.rowBytes());
    taken.store(y + 1);
    return 0;
  }
  int finish() override { return finishFails ? 1 : 0; }
  int setAsideRows() override {
    own_.assign(pixels_.size(), 0);
    for (std::uint32_t y = 0; y < height_; ++y) {
      rows_.push_back(own_.data() + y * format_.rowBytes());
    }
    return 0;
  }
  void stop() override {}
  PixelFormat format() const override { return format_; }
  std::uint32_t height() const override { return height_; }
  unsigned char* const* rows() const override { return rows_.empty() ? nullptr : rows_.data(); }

 private:
  PixelFormat format_;
  std::uint32_t height_;
  std::vector<unsigned char> pixels_;
  std::vector<unsigned char> own_;
  std::vector<unsigned char*> rows_;
};

TestSource normalOf(const Image& image) {
  return TestSource(image.width, image.height, image.rgb, kRgb8);
}
TestSource bumpOf(const Image& image) {
  return TestSource(image.width, image.height, image.bump, kGrey8);
}

// libpng's filter choice, as the PNG writer asks for it.
class FilterChoice : public RowChoice {
 public:
  explicit FilterChoice(std::size_t rowBytes) : rowBytes_(rowBytes) {}
  int choose(const unsigned char* row, const unsigned char* above) const override {
    return chooseRowFilter(row, above, rowBytes_, 3);
  }

 private:
  std::size_t rowBytes_;
};

// A sink that checks each row as it comes against the whole pass's, and its
// choice against the one made from the pass's rows; each row only once the
// rows of its band have been taken from `normal`, and the bump rows it reads
// from `bump` (where they are read row by row). It pauses now and then, so
// that a decoder may find the ring full.
class CheckingSink : public RowSink {
 public:
  CheckingSink(const Image& reference, bool tiled, bool choose)
      : reference_(reference), tiled_(tiled), choice_(reference.stride()), choose_(choose) {}
  std::uint32_t band = 1;
  std::uint32_t pauseEvery = 0;
  const TestSource* normal = nullptr;
  const TestSource* bump = nullptr;
  std::atomic<std::uint32_t> written{0};
  std::uint32_t bumpTakenAtFirstRow = 0;
  std::string what;

  int start() override { return 0; }
  int passes() const override { return 1; }
  const RowChoice* choiceAhead() const override { return choose_ ? &choice_ : nullptr; }
  int writeRow(const unsigned char* row) override {
    EXPECT_FALSE(choose_) << what;
    check(row);
    return 0;
  }
  int writeRow(const unsigned char* row, int choice) override {
    EXPECT_TRUE(choose_) << what;
    std::uint32_t y = written.load();
    if (y > 0) {
      EXPECT_EQ(choice, choice_.choose(reference_.row(y), reference_.row(y - 1)))
          << what << ": row " << y << "'s choice";
    }
    check(row);
    return 0;
  }
  int finish() override { return 0; }

 private:
  void check(const unsigned char* row) {
    std::uint32_t y = written.load();
    std::uint32_t bandEnd = std::min((y / band + 1) * band, reference_.height);
    if (normal) {
      EXPECT_GE(normal->taken.load(), bandEnd) << what << ": row " << y << " too early";
    }
    if (bump) {
      EXPECT_GE(bump->taken.load(), tiled_ ? reference_.height : bandEnd)
          << what << ": row " << y << " before its bump rows";
      if (y == 0) bumpTakenAtFirstRow = bump->taken.load();
    }
    EXPECT_EQ(0, std::memcmp(row, reference_.row(y), reference_.stride())) << what << ": row " << y;
    if (pauseEvery != 0 && y % pauseEvery == 0) pause();
    written.store(y + 1);
  }

  const Image& reference_;
  bool tiled_;
  FilterChoice choice_;
  bool choose_;
};

std::unique_ptr<BlendStage> stageOver(const RowSource& normal, const unsigned char* const* bumpRows,
                                      const RowSource& bump, normweave::Edges edges) {
  return blendStageFor(BlendInputs{bumpRows,
                                   normal.format(),
                                   bump.format(),
                                   normal.height(),
                                   kScale,
                                   {normweave::Green::kDown, 1, edges}});
}

std::unique_ptr<BlendStage> stageFor(const RowSource& normal, const RowSource& bump, bool tiled) {
  return stageOver(normal, bump.rows(), bump, normweave::edgesOf(tiled));
}

// Rows decoded whole: whatever the workers and the choice, the rows written
// are the pass's.
TEST(RowPipeline, RowsReadWholeAreWrittenAsTheWholePassGivesThem) {
  const Image input = randomImage(2000, 400);
  for (bool tiled : {false, true}) {
    const Image reference = blendedReference(input, tiled);
    for (unsigned workers : {0u, 1u, 3u, 14u}) {
      for (bool choose : {false, true}) {
        std::string what = std::to_string(workers) + " workers" + (tiled ? ", tiled" : "") +
                           (choose ? ", choices made ahead" : "");
        TestSource normal = normalOf(input);
        TestSource bump = bumpOf(input);
        CheckingSink sink(reference, tiled, choose);
        sink.what = what;
        RowPipeline pipeline;
        ASSERT_EQ(pipeline.readBump(bump), 0) << what;
        ASSERT_EQ(pipeline.readNormalWhole(normal), 0) << what;
        std::unique_ptr<BlendStage> stage = stageFor(normal, bump, tiled);
        ASSERT_TRUE(stage);
        EXPECT_EQ(pipeline.run(*stage, workers, sink), 0) << what;
        EXPECT_EQ(sink.written.load(), input.height) << what;
        EXPECT_EQ(pipeline.finishNormal(), 0) << what;
      }
    }
  }
}

// Rows decoded one by one into a ring smaller than the image, arriving a few
// at a time while the sink is slow now and then: each row is written only
// once its band has arrived, with the pass's bytes and, where asked for, the
// choice made from the final rows (the row above one whose choice is still
// to be made keeps its place), and no row is decoded over one still to be
// written.
TEST(RowPipeline, RingRowsBlendOnlyOnceTheyArriveAndKeepTheirPlaceUntilWritten) {
  const Image input = randomImage(3000, 300);
  const std::uint32_t band = RowPipeline::bandRowsFor(PixelFormat{input.width, 3, 8}, input.height);
  const std::uint32_t ring = 6 * band;
  ASSERT_LT(ring, input.height) << "the ring must be used again";
  for (bool tiled : {false, true}) {
    const Image reference = blendedReference(input, tiled);
    for (auto [workers, choose] : {std::pair{0u, false}, {3u, true}}) {
      {
        std::string what = std::to_string(workers) + " workers" + (tiled ? ", tiled" : "") +
                           (choose ? ", choices made ahead" : "");
        TestSource normal = normalOf(input);
        TestSource bump = bumpOf(input);
        CheckingSink sink(reference, tiled, choose);
        sink.what = what;
        sink.band = band;
        sink.pauseEvery = band / 2;
        sink.normal = &normal;
        normal.pauseEvery = band / 3;
        normal.ring = ring;
        normal.written = &sink.written;
        RowPipeline pipeline;
        ASSERT_EQ(pipeline.readBump(bump), 0) << what;
        ASSERT_EQ(pipeline.readNormalRows(normal, ring), 0) << what;
        std::unique_ptr<BlendStage> stage = stageFor(normal, bump, tiled);
        EXPECT_EQ(pipeline.run(*stage, workers, sink), 0) << what;
        EXPECT_EQ(sink.written.load(), input.height) << what;
        EXPECT_EQ(pipeline.finishNormal(), 0) << what;
        EXPECT_EQ(normal.overruns.load(), 0) << what << ": rows decoded over rows still in use";
      }
    }
  }
}

// Every thread of the pipeline's is started by the caller's ThreadStart:
// one that starts them all, or one that refuses every thread (the caller's
// thread then reads, blends and writes), gives the same rows.
TEST(RowPipeline, ThreadsStartAsTheCallerSays) {
  const Image input = randomImage(3000, 300);
  const Image reference = blendedReference(input, false);
  for (bool refuse : {false, true}) {
    std::atomic<int> asked{0};
    ThreadStart start = [&](std::thread& thread, std::function<void()> body) {
      ++asked;
      if (refuse) return false;
      thread = std::thread(std::move(body));
      return true;
    };
    const std::string what = refuse ? "every thread refused" : "every thread started";
    TestSource normal = normalOf(input);
    TestSource bump = bumpOf(input);
    CheckingSink sink(reference, false, true);
    sink.what = what;
    RowPipeline pipeline(start);
    pipeline.readBumpAhead(bump, false);
    ASSERT_EQ(pipeline.readNormalRows(normal), 0) << what;
    std::unique_ptr<BlendStage> stage;
    if (pipeline.bumpArriving() || pipeline.finishBump() == 0)
      stage = stageFor(normal, bump, false);
    ASSERT_TRUE(stage) << what;
    EXPECT_EQ(pipeline.run(*stage, 3, sink), 0) << what;
    EXPECT_EQ(sink.written.load(), input.height) << what;
    EXPECT_EQ(pipeline.finishNormal(), 0) << what;
    // The bump map's reader, the decoder and at least one worker.
    EXPECT_GE(asked.load(), 3) << what;
  }
}

// A decoder that fails stops the blend: the rows are never all written, and
// the failure is the decoding's verdict, whether on a row or at the end.
TEST(RowPipeline, DecoderFailureStopsTheBlend) {
  const Image input = randomImage(1000, 200);
  const Image reference = blendedReference(input, false);
  for (bool atTheEnd : {false, true}) {
    TestSource normal = normalOf(input);
    TestSource bump = bumpOf(input);
    if (atTheEnd) {
      normal.finishFails = true;
    } else {
      normal.failAt = 150;
    }
    CheckingSink sink(reference, false, false);
    RowPipeline pipeline;
    ASSERT_EQ(pipeline.readBump(bump), 0);
    ASSERT_EQ(pipeline.readNormalRows(normal, input.height), 0);
    std::unique_ptr<BlendStage> stage = stageFor(normal, bump, false);
    EXPECT_EQ(pipeline.run(*stage, 2, sink), 1) << atTheEnd;
    EXPECT_LT(sink.written.load(), input.height) << atTheEnd;
    EXPECT_EQ(pipeline.finishNormal(), 1) << atTheEnd;
  }
}

// The bump map read row by row ahead, on the pipeline's thread: no band is
// written before the bump rows it reads (down to its own last row; tiled,
// all of them) have arrived, and the rows are the whole pass's (the bump
// rows hold zeros until they arrive). A bump map that fails stops the blend.
TEST(RowPipeline, BandsWaitForTheBumpRowsTheyRead) {
  const Image input = randomImage(2000, 300);
  const std::uint32_t band = RowPipeline::bandRowsFor(PixelFormat{input.width, 3, 8}, input.height);
  ASSERT_GT(input.height, 4 * band) << "several bands wanted";
  for (bool tiled : {false, true}) {
    const Image reference = blendedReference(input, tiled);
    for (unsigned workers : {0u, 3u}) {
      std::string what = std::to_string(workers) + " workers" + (tiled ? ", tiled" : "");
      TestSource normal = normalOf(input);
      TestSource bump = bumpOf(input);
      bump.pauseEvery = band / 3;
      CheckingSink sink(reference, tiled, false);
      sink.what = what;
      sink.band = band;
      sink.bump = &bump;
      RowPipeline pipeline;
      pipeline.readBumpAhead(bump, true);
      ASSERT_TRUE(pipeline.bumpArriving()) << what;
      ASSERT_EQ(pipeline.readNormalWhole(normal), 0) << what;
      std::unique_ptr<BlendStage> stage = stageFor(normal, bump, tiled);
      EXPECT_EQ(pipeline.run(*stage, workers, sink), 0) << what;
      EXPECT_EQ(sink.written.load(), input.height) << what;
      EXPECT_EQ(pipeline.finishBump(), 0) << what;
    }
  }
  const Image reference = blendedReference(input, false);
  TestSource normal = normalOf(input);
  TestSource bump = bumpOf(input);
  bump.failAt = input.height / 2;
  CheckingSink sink(reference, false, false);
  RowPipeline pipeline;
  pipeline.readBumpAhead(bump, true);
  ASSERT_TRUE(pipeline.bumpArriving());
  ASSERT_EQ(pipeline.readNormalWhole(normal), 0);
  std::unique_ptr<BlendStage> stage = stageFor(normal, bump, false);
  EXPECT_EQ(pipeline.run(*stage, 2, sink), 1);
  EXPECT_LT(sink.written.load(), input.height);
  EXPECT_EQ(pipeline.finishBump(), 1);
}

// A run that stops early while the bump map is still read ahead: the stage
// may go as soon as run() returns, and the bump map's reading, still under
// way, never looks at it again (AddressSanitizer would see it).
TEST(RowPipeline, BumpMapStillReadAfterTheRunLeavesTheStageAlone) {
  const Image input = randomImage(2000, 300);
  const Image reference = blendedReference(input, false);
  TestSource normal = normalOf(input);
  normal.failAt = 10;
  TestSource bump = bumpOf(input);
  std::atomic<bool> runEnded{false};
  bump.holdAt = 100;  // the rest arrives after the run
  bump.released = &runEnded;
  CheckingSink sink(reference, false, false);
  RowPipeline pipeline;
  pipeline.readBumpAhead(bump, true);
  ASSERT_TRUE(pipeline.bumpArriving());
  ASSERT_EQ(pipeline.readNormalRows(normal, input.height), 0);
  {
    std::unique_ptr<BlendStage> stage = stageFor(normal, bump, false);
    EXPECT_EQ(pipeline.run(*stage, 2, sink), 1);
  }
  EXPECT_LT(bump.taken.load(), input.height) << "the bump map was read before the run ended";
  runEnded.store(true);
  EXPECT_EQ(pipeline.finishNormal(), 1);
  EXPECT_EQ(pipeline.finishBump(), 0);
}

// The bump map read into the pipeline's ring, each edge mode (wrapped, its
// last row from a first reading of its own): the rows are the whole pass's,
// no band is written before the bump rows it reads, and the ring is smaller
// than the image (when the first row is written, the bump map is far from
// read: the ring waits for bands to be blended before its places are used
// again).
TEST(RowPipeline, BumpRowsInARingGiveTheWholePassForEveryEdge) {
  const Image input = randomImage(2048, 3000);
  const std::uint32_t band = RowPipeline::bandRowsFor(PixelFormat{input.width, 3, 8}, input.height);
  for (normweave::Edges edges : normweave::kAllEdges) {
    const bool wraps = edges == normweave::Edges::kWrap;
    const Image reference = blendedReference(input, edges);
    for (auto [workers, choose] : {std::pair{0u, false}, {3u, true}}) {
      {
        std::string what = std::to_string(workers) + " workers, edges " +
                           std::to_string(static_cast<int>(edges)) + (choose ? ", chosen" : "");
        TestSource normal = normalOf(input);
        TestSource bump = bumpOf(input);
        TestSource first = bumpOf(input);
        bump.pauseEvery = band / 3;
        CheckingSink sink(reference, false, choose);
        sink.what = what;
        sink.band = band;
        sink.bump = &bump;
        sink.pauseEvery = 200;
        RowPipeline pipeline;
        pipeline.readBumpInRing(bump, wraps ? &first : nullptr);
        ASSERT_TRUE(pipeline.bumpArriving()) << what;
        ASSERT_TRUE(pipeline.bumpInRing()) << what;
        ASSERT_EQ(pipeline.readNormalRows(normal), 0) << what;
        std::unique_ptr<BlendStage> stage = stageOver(normal, pipeline.bumpRows(), bump, edges);
        EXPECT_EQ(pipeline.run(*stage, workers, sink), 0) << what;
        EXPECT_EQ(sink.written.load(), input.height) << what;
        EXPECT_LT(sink.bumpTakenAtFirstRow, input.height / 2) << what << ": the ring held it all";
        EXPECT_EQ(pipeline.finishNormal(), 0) << what;
        EXPECT_EQ(pipeline.finishBump(), 0) << what;
        EXPECT_FALSE(pipeline.bumpChanged()) << what;
        EXPECT_EQ(first.taken.load(), wraps ? input.height : 0u) << what;
      }
    }
  }
}

// Wrapped, a first reading whose last row is not the second's (the file
// changed between them), or that fails, stops the run before its last band
// (the rows before it, out of sight, are those of the first reading's last
// row; none with a first reading that fails); the second reading's verdict
// stands, and the change is told. A ring that holds every row reads no
// first reading.
TEST(RowPipeline, BumpReadingsThatDifferStopTheRunAsChanged) {
  for (std::uint32_t height : {1500u, 300u}) {
    const bool whole = height == 300;
    const Image input = randomImage(2000, height);
    Image other = input;
    other.bump[other.bump.size() - 1] ^= 1;
    const Image reference = blendedReference(whole ? input : other, true);
    for (bool fails : {false, true}) {
      const std::string what = std::to_string(height) + " rows" + (fails ? ", failing" : "");
      TestSource normal = normalOf(input);
      TestSource bump = bumpOf(input);
      TestSource first = bumpOf(fails ? input : other);
      if (fails) first.failAt = 100;
      CheckingSink sink(reference, false, false);
      sink.what = what;
      RowPipeline pipeline;
      pipeline.readBumpInRing(bump, &first);
      ASSERT_TRUE(pipeline.bumpArriving()) << what;
      ASSERT_EQ(pipeline.readNormalRows(normal), 0) << what;
      std::unique_ptr<BlendStage> stage =
          stageOver(normal, pipeline.bumpRows(), bump, normweave::Edges::kWrap);
      EXPECT_EQ(pipeline.run(*stage, 2, sink), whole ? 0 : 1) << what;
      EXPECT_EQ(sink.written.load() == input.height, whole) << what;
      if (fails && !whole) {
        EXPECT_EQ(sink.written.load(), 0u) << what;
      }
      EXPECT_EQ(pipeline.finishNormal(), 0) << what;
      EXPECT_EQ(pipeline.finishBump(), 0) << what;
      EXPECT_EQ(pipeline.bumpChanged(), !whole) << what;
      if (whole) {
        EXPECT_EQ(first.taken.load(), 0u) << what;
      }
    }
  }
}

// A base map's detail map: random samples of `format` (RGB or RGBA, 8 or
// 16 bits), and the library's detail of the whole images, the detail map
// taken to the base's 8 bits as the stage takes it.
struct DetailCase {
  Image base;  // its rgb the base map
  PixelFormat format;
  std::vector<unsigned char> detail;
  Image expected;  // its rgb the result
};

DetailCase detailCase(std::uint32_t width, std::uint32_t height, PixelFormat format) {
  format.width = width;
  DetailCase c{randomImage(width, height), format, {}, {}};
  c.detail = testsupport::randomBytes(format.rowBytes() * height, 9);
  const std::size_t samples = std::size_t{width} * format.channels * height;
  std::vector<unsigned char> narrow(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const unsigned v =
        format.bitDepth == 16 ? unsigned{c.detail[2 * i]} << 8 | c.detail[2 * i + 1] : c.detail[i];
    narrow[i] = static_cast<unsigned char>(format.bitDepth == 16 ? (v * 255 + 32767) / 65535 : v);
  }
  c.expected = c.base;
  std::vector<const unsigned char*> base(height);
  std::vector<const unsigned char*> detail(height);
  std::vector<unsigned char*> out(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    base[y] = c.base.row(y);
    detail[y] = narrow.data() + std::size_t{y} * width * format.channels;
    out[y] = c.expected.rgb.data() + y * c.expected.stride();
  }
  normweave::detail(base.data(), detail.data(), out.data(), width, height,
                    {normweave::DetailMethod::kRnm, 3, static_cast<unsigned>(format.channels),
                     normweave::Green::kDown, true});
  return c;
}

std::unique_ptr<OperationStage> detailStageOver(const RowSource& base,
                                                const unsigned char* const* detailRows,
                                                const RowSource& detail) {
  OperationInputs in;
  in.operation = NormalOperation::kDetail;
  in.rows = base.format();
  in.height = base.height();
  in.secondRows = detailRows;
  in.second = detail.format();
  return operationStageFor(in);
}

// A detail map read into the ring beside a base map read row by row, under
// the detail stage, for bands of few rows and of many, with and without
// workers: the library's detail of the whole images, no band written before
// its detail rows have arrived, and the ring's places used again (the detail
// map far from read when the first row is written). One that fails part-way
// stops the run before the rows it leaves out; its failure, even at its
// end, is the reading's verdict.
TEST(RowPipeline, DetailRowsInARingGiveTheWholeDetail) {
  const PixelFormat rgba16{0, 4, 16, true};
  for (auto [width, height, format] : {std::tuple{4096u, 1500u, kRgb8}, {1000u, 3600u, rgba16}}) {
    const DetailCase c = detailCase(width, height, format);
    const std::uint32_t band = RowPipeline::bandRowsFor(PixelFormat{width, 3, 8}, height);
    for (auto [workers, choose] : {std::pair{0u, false}, {1u, true}, {5u, true}}) {
      const std::string what = std::to_string(width) + " x " + std::to_string(height) + ", " +
                               std::to_string(workers) + " workers";
      TestSource normal = normalOf(c.base);
      TestSource detail(width, height, c.detail, format);
      detail.pauseEvery = band / 3;
      CheckingSink sink(c.expected, false, choose);
      sink.what = what;
      sink.band = band;
      sink.bump = &detail;
      RowPipeline pipeline;
      pipeline.readBumpInRing(detail, nullptr);
      ASSERT_TRUE(pipeline.bumpArriving()) << what;
      ASSERT_EQ(pipeline.readNormalRows(normal), 0) << what;
      std::unique_ptr<OperationStage> stage = detailStageOver(normal, pipeline.bumpRows(), detail);
      ASSERT_TRUE(stage) << what;
      EXPECT_EQ(pipeline.run(*stage, workers, sink), 0) << what;
      EXPECT_EQ(sink.written.load(), height) << what;
      EXPECT_LT(sink.bumpTakenAtFirstRow, height / 2) << what << ": the ring held it all";
      EXPECT_EQ(pipeline.finishNormal(), 0) << what;
      EXPECT_EQ(pipeline.finishBump(), 0) << what;
      EXPECT_EQ(detail.rows(), nullptr) << what << ": the source set its rows aside";
    }
  }
  const DetailCase c = detailCase(4096, 1500, kRgb8);
  for (bool atTheEnd : {false, true}) {
    TestSource normal = normalOf(c.base);
    TestSource detail(4096, 1500, c.detail, kRgb8);
    if (atTheEnd) {
      detail.finishFails = true;
    } else {
      detail.failAt = 1000;
    }
    CheckingSink sink(c.expected, false, true);
    RowPipeline pipeline;
    pipeline.readBumpInRing(detail, nullptr);
    ASSERT_TRUE(pipeline.bumpArriving());
    ASSERT_EQ(pipeline.readNormalRows(normal), 0);
    std::unique_ptr<OperationStage> stage = detailStageOver(normal, pipeline.bumpRows(), detail);
    // Failing at its end, it may stop the run or come after its last row.
    const int ran = pipeline.run(*stage, 2, sink);
    if (!atTheEnd) {
      EXPECT_EQ(ran, 1);
      EXPECT_LT(sink.written.load(), 1000u);
    }
    EXPECT_EQ(pipeline.finishNormal(), 0) << atTheEnd;
    EXPECT_EQ(pipeline.finishBump(), 1) << atTheEnd;
  }
}

// The pipeline allocates its rows (the rings, the tables, the blend's state)
// once a run, none a row or a band at a time: a run over an image four times
// as tall makes as many allocations, wrapped or not (a ring of fewer rows
// than either image, so both read a first reading), its bump map's rows
// never set aside by the source.
TEST(RowPipeline, RowsAreAllocatedOnceARunWhateverTheHeight) {
  for (bool tiled : {false, true}) {
    long made[2] = {};
    for (int tall = 0; tall < 2; ++tall) {
      const Image input = randomImage(4096, tall ? 2400 : 600);
      const Image reference = blendedReference(input, tiled);
      TestSource normal = normalOf(input);
      TestSource bump = bumpOf(input);
      TestSource first = bumpOf(input);
      CheckingSink sink(reference, false, true);
      const long before = allocations.load();
      {
        RowPipeline pipeline;
        pipeline.readBumpInRing(bump, tiled ? &first : nullptr);
        ASSERT_TRUE(pipeline.bumpArriving());
        ASSERT_EQ(pipeline.readNormalRows(normal), 0);
        std::unique_ptr<BlendStage> stage =
            stageOver(normal, pipeline.bumpRows(), bump, normweave::edgesOf(tiled));
        EXPECT_EQ(pipeline.run(*stage, 0, sink), 0);
        EXPECT_EQ(pipeline.finishNormal(), 0);
        EXPECT_EQ(pipeline.finishBump(), 0);
      }
      made[tall] = allocations.load() - before;
      EXPECT_EQ(sink.written.load(), input.height);
      EXPECT_EQ(bump.rows(), nullptr) << "the source set its rows aside";
    }
    EXPECT_EQ(made[1], made[0]) << (tiled ? "tiled" : "") << ": allocations grow with the height";
  }
}

}  // namespace
