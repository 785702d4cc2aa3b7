#include "run.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "file_replacement.h"
#include "normweave/blend.h"
#include "png_image.h"
#include "png_input.h"
#include "png_writer.h"
#include "row_pipeline.h"
#include "run_plan.h"
#include "run_report.h"
#include "signal_cleanup.h"

namespace {

struct Arguments {
  const char* normal;
  const char* bump;
  const char* destination;
  const char* scale;
  bool tiled;
};

bool isRgb8(const PngImage& image) { return image.channels() == 3 && image.bitDepth() == 8; }
bool isGrey8(const PngImage& image) { return image.channels() == 1 && image.bitDepth() == 8; }
bool sameSize(const PngImage& a, const PngImage& b) {
  return a.width() == b.width() && a.height() == b.height();
}

// The bump map's format and size, against the normal map's; true when both
// pass.
bool checkBumpHeader(RunReport& report, const PngImage& bump, const PngImage& normal) {
  report.record(Step::kCheckBump, isGrey8(bump) ? 0 : 1);
  if (!report.passed(Step::kCheckBump)) return false;
  report.record(Step::kCompareSizes, sameSize(bump, normal) ? 0 : 1);
  return report.passed(Step::kCompareSizes);
}

// The bump map's checks, once it is loaded (or has failed to load).
void checkBump(RunReport& report, int loaded, const PngImage& bump, const PngImage& normal) {
  report.record(Step::kLoadBump, loaded);
  if (loaded == 0) checkBumpHeader(report, bump, normal);
}

// Each step in turn: load and check the normal map, then the bump map, blend
// the whole image, save. Every step's lines are printed as they come.
int runInTurn(const Arguments& args, RunReport& report) {
  report.goLive(Step::kLoadNormal);
  PngImage normal;
  report.record(Step::kLoadNormal, normal.load(args.normal));
  if (!report.passed(Step::kLoadNormal)) return report.finish();
  report.record(Step::kCheckNormal, isRgb8(normal) ? 0 : 1);
  if (!report.passed(Step::kCheckNormal)) return report.finish();

  report.goLive(Step::kLoadBump);
  PngImage bump;
  checkBump(report, bump.load(args.bump), bump, normal);
  double scale = std::atof(args.scale);
  if (!report.passed(Step::kCompareSizes)) return report.finish();

  normweave::blendPass(bump.rows(), normal.rows(), normal.width(), normal.height(), scale,
                       args.tiled);
  report.goLive(Step::kSave);
  report.record(Step::kSave, normal.save(args.destination));
  return report.finish();
}

// The bump map read on a thread of its own from a regular file opened up
// front, whole or row by row; its libpng lines are kept in its step's log
// until they are due.
class EarlyBump {
 public:
  /// Row by row (`rowByRow`) only for a file that PngInput::readableRowByRow()
  /// accepts.
  EarlyBump(PngInput input, PngMessageLog& lines, bool rowByRow)
      : input_(std::move(input)), rowByRow_(rowByRow) {
    image_.keepMessagesIn(&lines);
    image_.stopWhen(&stop_);
    try {
      signalcleanup::Held held;  // the thread takes none of the signals
      thread_ = std::thread([this] { read(); });
    } catch (const std::exception&) {
      // No thread (or no memory for one): it is read whole when it is due,
      // from the same file.
      rowByRow_ = false;
      headerRead_ = true;
    }
  }
  ~EarlyBump() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  EarlyBump(const EarlyBump&) = delete;
  EarlyBump& operator=(const EarlyBump&) = delete;

  /// Waits for the load; returns its status, 0 or 1.
  int finish() {
    if (finished_) return status_;
    finished_ = true;
    if (thread_.joinable()) {
      thread_.join();
    } else {
      status_ = image_.load(input_);
    }
    return status_;
  }

  /// Whether its rows are being decoded one by one (feed() tells of them);
  /// known once headerRead() has returned.
  bool rowByRow() const { return rowByRow_; }
  /// Waits until the header has been read and the rows set aside, row by
  /// row; false when that failed (finish() then gives the load's verdict).
  bool headerRead() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return headerRead_; });
    return headerStatus_ == 0;
  }
  /// From now on tells `pipeline` (or, null, no one) of the rows decoded.
  void feed(RowPipeline* pipeline) {
    std::lock_guard<std::mutex> lock(mutex_);
    pipeline_ = pipeline;
    if (!pipeline_) return;
    pipeline_->awaitBumpRows();
    if (rowsRead_ > 0) pipeline_->bumpRowsDecoded(rowsRead_);
    if (failed_) pipeline_->bumpFailed();
  }

  const PngImage& image() const { return image_; }

 private:
  void read() {
    if (!rowByRow_) {
      status_ = image_.load(input_);
      return;
    }
    // Its rows are set aside as a whole load sets them aside, and decoded
    // into them one by one.
    int status = image_.startRows(std::move(input_));
    if (status == 0) status = image_.setAsideRows();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      headerRead_ = true;
      headerStatus_ = status;
      failed_ = status != 0;
    }
    changed_.notify_all();
    const std::uint32_t height = image_.height();
    for (std::uint32_t y = 0; y < height && status == 0; ++y) {
      status = stop_.load(std::memory_order_relaxed) ? 1 : image_.readRow(image_.rows()[y]);
      // Every few rows, and the last, are told of.
      if (status == 0 && ((y + 1) % 16 == 0 || y + 1 == height)) told(y + 1);
    }
    if (status == 0) status = image_.finishRows();
    if (status != 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      failed_ = true;
      if (pipeline_) pipeline_->bumpFailed();
    }
    status_ = status;
  }

  void told(std::uint32_t rows) {
    std::lock_guard<std::mutex> lock(mutex_);
    rowsRead_ = rows;
    if (pipeline_) pipeline_->bumpRowsDecoded(rows);
  }

  PngInput input_;
  PngImage image_;
  std::atomic<bool> stop_{false};
  int status_ = 1;
  bool finished_ = false;
  bool rowByRow_;
  // Under mutex_, row by row:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool headerRead_ = false;
  int headerStatus_ = 1;
  std::uint32_t rowsRead_ = 0;
  bool failed_ = false;  // its rows will not all be there
  RowPipeline* pipeline_ = nullptr;
  std::thread thread_;
};

// One look at each path: the normal map opened (as in turn, first), then,
// beside a regular normal map, the bump map opened if it is a regular file,
// the destination and the file size limit looked at and, where all that
// allows it, the normal map's layout and then the bump map's.
RunFacts lookAtPaths(PngInput& normal, const char* bumpPath, const char* destination, bool tiled,
                     PngInput* bump) {
  RunFacts facts;
  facts.notTiled = !tiled;
  facts.normalIsRegular = normal.isRegular();
  if (!facts.normalIsRegular) return facts;
  facts.bumpIsRegular = bump->openRegular(bumpPath) == PngInput::Opened::kYes;
  if (!facts.bumpIsRegular) return facts;
  facts.destination = FileReplacement::kindOf(destination);
  facts.fileSizeLimited = fileSizeLimited();
  const PngHeader* header = normal.header();
  facts.normalRowByRow =
      header && header->channels == 3 && header->bitDepth == 8 && normal.readableRowByRow();
  if (facts.normalRowByRow && facts.notTiled) {
    const PngHeader* bumpHeader = bump->header();
    facts.bumpRowByRow = bumpHeader && bumpHeader->channels == 1 && bumpHeader->bitDepth == 8 &&
                         bump->readableRowByRow();
  }
  return facts;
}

// Blends the checked inputs and saves the result: the blend runs ahead of
// the encoder in `pipeline`. Where the normal map is still being read
// (`rowByRow`), the result stays out of sight and the save's lines wait until
// the normal map, and the bump map if its rows are still arriving
// (`arriving`, feeding the pipeline), are known sound; `*reread` is then set
// when the normal map was rewritten in place meanwhile, and nothing is saved.
void blendAndSave(const Arguments& args, RunReport& report, const PngImage& normal,
                  const unsigned char* const* bumpRows, RowPipeline& pipeline, bool rowByRow,
                  EarlyBump* arriving, bool* reread) {
  if (!rowByRow) report.goLive(Step::kSave);
  FileReplacement out;
  PngWriter writer;
  writer.keepMessagesIn(&report.lines(Step::kSave));
  BlendSetup blend{bumpRows, std::atof(args.scale), args.tiled};
  // The encoder's thread adds workers, up to one for each other processor,
  // while it finds the blend behind it.
  bool written = out.open(args.destination, rowByRow ? FileReplacement::Reveal::kOnCommit
                                                     : FileReplacement::Reveal::kAsWritten) == 0 &&
                 writer.start(normal, out.stream()) == 0 &&
                 pipeline.run(blend, normweave::usableProcessors() - 1, writer);
  if (rowByRow) {
    report.record(Step::kLoadNormal, pipeline.finishDecoding());
    if (normal.changedWhileRead()) {
      *reread = true;
      return;
    }
    if (!report.passed(Step::kLoadNormal)) return;
    if (arriving) {
      report.record(Step::kLoadBump, arriving->finish());
      if (!report.passed(Step::kLoadBump)) return;
    }
    report.goLive(Step::kSave);
  }
  report.record(Step::kSave, written && writer.finish() == 0 && out.commit() == 0 ? 0 : 1);
}

// The bump map's checks, read early or now, in turn; returns its rows once
// they pass, else null.
const unsigned char* const* checkedBump(const Arguments& args, RunReport& report, EarlyBump* early,
                                        PngImage& inTurn, const PngImage& normal) {
  if (early) {
    checkBump(report, early->finish(), early->image(), normal);
    return report.passed(Step::kCompareSizes) ? early->image().rows() : nullptr;
  }
  report.goLive(Step::kLoadBump);
  checkBump(report, inTurn.load(args.bump), inTurn, normal);
  return report.passed(Step::kCompareSizes) ? inTurn.rows() : nullptr;
}

// The bump map's checks while its rows are still being decoded, where they
// are: its header checked now and its load's verdict left to come (true);
// else, as checkedBump(), once it is read (false).
bool checkedAsRead(RunReport& report, EarlyBump& early, const PngImage& normal) {
  if (early.rowByRow() && early.headerRead() && checkBumpHeader(report, early.image(), normal)) {
    return true;
  }
  // A load that fails comes before the checks, as in turn.
  checkBump(report, early.finish(), early.image(), normal);
  return false;
}

// Until it is destroyed, a pipeline is told of the bump map's rows as they
// are decoded.
class BumpFeed {
 public:
  BumpFeed(EarlyBump& early, RowPipeline& pipeline) : early_(early) { early_.feed(&pipeline); }
  ~BumpFeed() { early_.feed(nullptr); }
  BumpFeed(const BumpFeed&) = delete;
  BumpFeed& operator=(const BumpFeed&) = delete;

 private:
  EarlyBump& early_;
};

// The overlapped run with the normal map read whole from `input`, its lines
// let through as they come (they are the first due).
int runWhole(const Arguments& args, RunReport& report, PngInput& input, EarlyBump* early) {
  report.goLive(Step::kLoadNormal);
  PngImage normal;
  report.record(Step::kLoadNormal, normal.load(input));
  if (!report.passed(Step::kLoadNormal)) return report.finish();
  report.record(Step::kCheckNormal, isRgb8(normal) ? 0 : 1);
  if (!report.passed(Step::kCheckNormal)) return report.finish();
  PngImage bumpInTurn;
  const unsigned char* const* bumpRows = checkedBump(args, report, early, bumpInTurn, normal);
  if (!bumpRows) return report.finish();
  // The image read whole becomes the pipeline's rows, all decoded.
  RowPipeline pipeline(normal.rows(), normal.width(), normal.height());
  blendAndSave(args, report, normal, bumpRows, pipeline, false, nullptr, nullptr);
  return report.finish();
}

// Called, in tests, once the normal map's rows have all been read row by row.
void (*rowsReadHook)(void*) = nullptr;
void* rowsReadHookContext = nullptr;

// The rows of a normal map read row by row, with the test's hook before the
// rest of the file is read.
RowSource rowsOf(PngImage& normal) {
  RowSource source = RowSource::of(normal);
  source.finish = [](void* context) {
    if (rowsReadHook) rowsReadHook(rowsReadHookContext);
    return static_cast<PngImage*>(context)->finishRows();
  };
  return source;
}

// The overlapped run with the normal map read row by row from `input` into
// the pipeline's ring while the result is encoded. Its lines are kept until
// it has been read to its end: should it turn out to have been rewritten in
// place meanwhile, it is read again whole, as the run in turn would read the
// file as it now is (`*reread`), and these lines are not the ones due.
int runRowByRow(const Arguments& args, RunReport& report, PngInput input, EarlyBump& early,
                bool* reread) {
  PngImage normal;
  normal.keepMessagesIn(&report.lines(Step::kLoadNormal));
  if (normal.startRows(std::move(input)) != 0) {
    report.fail(Step::kLoadNormal);
    return report.finish();
  }
  std::optional<RowPipeline> pipeline;
  try {
    pipeline.emplace(rowsOf(normal), normal.width(), normal.height(),
                     RowPipeline::ringRowsFor(normal.width(), normal.height()));
  } catch (const std::bad_alloc&) {
    // No memory for the ring: the normal map cannot be read.
    report.fail(Step::kLoadNormal);
    return report.finish();
  }
  report.record(Step::kCheckNormal, isRgb8(normal) ? 0 : 1);
  // The bump map's rows may still be arriving: the pipeline is told of them.
  const bool arriving = checkedAsRead(report, early, normal);
  std::optional<BumpFeed> feed;
  if (arriving) feed.emplace(early, *pipeline);
  if (report.passed(Step::kCheckNormal) && report.passed(Step::kCompareSizes)) {
    blendAndSave(args, report, normal, early.image().rows(), *pipeline, true,
                 arriving ? &early : nullptr, reread);
  } else {
    report.record(Step::kLoadNormal, pipeline->finishDecoding());
    *reread = normal.changedWhileRead();
  }
  return *reread ? 1 : report.finish();
}

// The run with its work overlapped, as planned: the bump map read while the
// normal map is, the normal map decoded whole or row by row, and each band of
// the blend encoded as soon as it and the bands above it are done, while the
// later bands are blended on the other processors. Every step records its
// verdict and lines in the report, which prints them in the run in turn's
// order; a run that fails leaves the destination as it was.
int runOverlapped(const Arguments& args, RunReport& report) {
  PngInput normalInput;
  if (normalInput.open(args.normal) != PngInput::Opened::kYes) {
    report.fail(Step::kLoadNormal);
    return report.finish();
  }
  PngInput bumpInput;
  const RunPlan plan =
      planRun(lookAtPaths(normalInput, args.bump, args.destination, args.tiled, &bumpInput));
  std::optional<EarlyBump> early;
  if (plan.readBumpEarly) {
    early.emplace(std::move(bumpInput), report.lines(Step::kLoadBump), plan.readBumpRowByRow);
  }
  EarlyBump* bump = early ? &*early : nullptr;
  if (!plan.readNormalRowByRow) return runWhole(args, report, normalInput, bump);

  bool reread = false;
  int status = runRowByRow(args, report, std::move(normalInput), *early, &reread);
  if (!reread) return status;
  report.lines(Step::kLoadNormal).drop();
  PngInput again;
  if (again.open(args.normal) != PngInput::Opened::kYes) {
    report.fail(Step::kLoadNormal);
    return report.finish();
  }
  return runWhole(args, report, again, bump);
}

bool parse(int argc, const char* const* argv, Arguments* args) {
  if (argc != 5 && argc != 6) return false;
  *args = Arguments{argv[1], argv[2], argv[3], argv[4], argc == 6};
  return true;
}

// The run the arguments ask for, gone `way`, or the usage.
int runWith(int (*way)(const Arguments&, RunReport&), int argc, const char* const* argv) {
  Arguments args{};
  if (!parse(argc, argv, &args)) return printUsage();
  RunReport report;
  try {
    return way(args, report);
  } catch (const std::bad_alloc&) {
    // Memory ran out where the run does not check for it itself: the step
    // under way fails, after everything the run had started was undone.
    return report.failUnfinished();
  }
}

}  // namespace

int runNormweave(int argc, const char* const* argv) { return runWith(runOverlapped, argc, argv); }

void setRowsReadHookForTests(void (*hook)(void* context), void* context) {
  rowsReadHook = hook;
  rowsReadHookContext = context;
}

int runNormweaveInTurn(int argc, const char* const* argv) { return runWith(runInTurn, argc, argv); }
