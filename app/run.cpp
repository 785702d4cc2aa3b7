#include "app/run.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <thread>

#include "app/run_plan.h"
#include "app/run_report.h"
#include "app/save_whole.h"
#include "destination/file_replacement.h"
#include "destination/signal_cleanup.h"
#include "image/png_input.h"
#include "normweave/blend.h"
#include "pipeline/blend_stage.h"
#include "pipeline/png_source.h"
#include "pipeline/row_pipeline.h"
#include "pipeline/save.h"
#include "workers/thread_start.h"

namespace {

// Starts `thread` running `body`, holding every signal back from it (the
// run's own thread takes them): the pipeline's threads start so, and the
// save's deflate's. False when no thread is to be had.
bool startHoldingSignals(std::thread& thread, std::function<void()> body) {
  const signalcleanup::Held held;
  return normweave::startThread({}, thread, std::move(body));
}

// The save, compressing on every processor, its threads started as the
// pipeline's (a thread not to be had means one fewer).
void compressOnAll(PngSave& save) {
  save.compressOn(normweave::usableProcessors(), startHoldingSignals);
}

// An image read whole before anything else can start: its image data
// inflated on every processor, its threads started as the pipeline's. On
// one processor a thread beside the reading would only cost.
void decodeOnAll(PngImage& image) {
  const unsigned processors = normweave::usableProcessors();
  if (processors >= 2) image.decodeOn(processors, startHoldingSignals);
}

// The same, where the other map is read whole meanwhile: on half of them,
// which measured as quick (the reading's own thread unfilters all the
// while).
void decodeOnHalf(PngImage& image) {
  const unsigned half = normweave::usableProcessors() / 2;
  if (half >= 2) image.decodeOn(half, startHoldingSignals);
}

struct Arguments {
  const char* normal;
  const char* bump;
  const char* destination;
  double scale;
  bool tiled;
};

// An image's rows and how many there are, as the checks see them.
struct Shape {
  PixelFormat format;
  std::uint32_t height;
};

Shape shapeOf(const PngImage& image) { return Shape{image.format(), image.height()}; }
Shape shapeOf(const RowSource& source) { return Shape{source.format(), source.height()}; }

// The normal map's check: a format that has a blend.
void checkNormal(RunReport& report, const Shape& normal) {
  report.record(Step::kCheckNormal, kToolTakes.normal(normal.format) ? 0 : 1);
}

// The bump map's format and size, against the normal map's; true when both
// pass.
bool checkBumpHeader(RunReport& report, const Shape& bump, const Shape& normal) {
  report.record(Step::kCheckBump, kToolTakes.height(bump.format) ? 0 : 1);
  if (!report.passed(Step::kCheckBump)) return false;
  report.record(Step::kCompareSizes,
                bump.format.width == normal.format.width && bump.height == normal.height ? 0 : 1);
  return report.passed(Step::kCompareSizes);
}

// The bump map's checks, once it is loaded (or has failed to load).
void checkBump(RunReport& report, int loaded, const Shape& bump, const Shape& normal) {
  report.record(Step::kLoadBump, loaded);
  if (loaded == 0) checkBumpHeader(report, bump, normal);
}

// Each step in turn: load and check the normal map, then the bump map, blend
// the whole image, save. Every step's lines are printed as they come.
int runInTurn(const Arguments& args, RunReport& report, RowWatcher*) {
  report.goLive(Step::kLoadNormal);
  PngImage normal;
  decodeOnAll(normal);
  report.record(Step::kLoadNormal, normal.load(args.normal));
  if (!report.passed(Step::kLoadNormal)) return report.finish();
  checkNormal(report, shapeOf(normal));
  if (!report.passed(Step::kCheckNormal)) return report.finish();

  report.goLive(Step::kLoadBump);
  PngImage bump;
  decodeOnAll(bump);
  const int loaded = bump.load(args.bump);
  checkBump(report, loaded, shapeOf(bump), shapeOf(normal));
  if (!report.passed(Step::kCompareSizes)) return report.finish();

  normweave::blendPass(bump.rows(), normal.rows(), normal.format().width, normal.height(),
                       args.scale, args.tiled);
  report.goLive(Step::kSave);
  report.record(Step::kSave, saveWhole(normal, args.destination));
  return report.finish();
}

// One look at each path: the normal map opened (as in turn, first), then,
// beside a regular normal map, the bump map opened if it is a regular file,
// the destination and the file size limit looked at, and the layouts of the
// normal map and (where it counts) the bump map.
RunFacts lookAtPaths(PngInput& normal, const Arguments& args, PngInput* bump) {
  RunFacts facts;
  facts.tiled = args.tiled;
  facts.normalIsRegular = normal.isRegular();
  if (!facts.normalIsRegular) return facts;
  facts.bumpIsRegular = bump->openRegular(args.bump) == 0;
  if (!facts.bumpIsRegular) return facts;
  facts.destination = FileReplacement::kindOf(args.destination);
  facts.fileSizeLimited = fileSizeLimited();
  const PngHeader* header = normal.header();
  facts.normalLaidOutForRows =
      header && kToolTakes.normal(header->format()) && normal.readableRowByRow();
  if (bumpLayoutCounts(facts)) {
    const PngHeader* bumpHeader = bump->header();
    facts.bumpLaidOutForRows =
        bumpHeader && kToolTakes.height(bumpHeader->format()) && bump->readableRowByRow();
  }
  return facts;
}

// How a run's attempt at reading the normal map row by row ended.
enum class Attempt {
  kDone,       // the report holds every verdict
  kReadAgain,  // the file changed while it was read: read it again whole
};

// The run with its work overlapped, as planned: the bump map read while the
// normal map is, the normal map decoded whole or row by row, and each band of
// the blend encoded as soon as it and the bands above it are done, while the
// later bands are blended on the other processors. Every step records its
// verdict and lines in the report, which prints them in the run in turn's
// order; a run that fails leaves the destination as it was.
class OverlappedRun {
 public:
  OverlappedRun(const Arguments& args, RunReport& report)
      : args_(args),
        report_(report),
        firstBump_(&report.lines(Step::kLoadBump)),
        rereadBump_(&report.lines(Step::kLoadBump)),
        lastRowFirst_(&lastRowLines_) {}

  int run(RowWatcher* watcher) {
    PngInput normalInput;
    if (normalInput.open(args_.normal) != 0) {
      report_.fail(Step::kLoadNormal);
      return report_.finish();
    }
    PngInput bumpInput;
    const RunPlan plan = planRun(lookAtPaths(normalInput, args_, &bumpInput));
    bump_->take(std::move(bumpInput));
    PngSource normal(&report_.lines(Step::kLoadNormal), watcher);
    normal.take(std::move(normalInput));
    RowPipeline pipeline(startHoldingSignals);
    RowPipeline* bumpAhead = nullptr;
    if (plan.readBumpEarly) {
      readBumpAhead(pipeline, plan.readBumpRowByRow);
      bumpAhead = &pipeline;
    }
    if (!plan.readNormalRowByRow) return whole(normal, pipeline, bumpAhead);
    if (rowByRow(normal, pipeline) == Attempt::kDone) return report_.finish();

    // Its lines, and those of the save given up, were those of a file no
    // longer there.
    report_.lines(Step::kLoadNormal).drop();
    report_.lines(Step::kSave).drop();
    PngInput again;
    if (again.open(args_.normal) != 0) {
      report_.fail(Step::kLoadNormal);
      return report_.finish();
    }
    PngSource reread(&report_.lines(Step::kLoadNormal));
    reread.take(std::move(again));
    RowPipeline wholePipeline(startHoldingSignals);
    if (!pipeline.bumpInRing()) return whole(reread, wholePipeline, &pipeline);
    // The ring kept none of the bump map's rows: it is read again too, in
    // turn, as the file now is.
    (void)pipeline.finishBump();
    report_.lines(Step::kLoadBump).drop();
    bump_ = &rereadBump_;
    return whole(reread, wholePipeline, nullptr);
  }

 private:
  // The bump map read ahead: whole, or row by row into the pipeline's ring,
  // tiled only where a first reading of the file, for its last row, opens.
  void readBumpAhead(RowPipeline& pipeline, bool rowByRow) {
    if (rowByRow && args_.tiled) {
      PngInput first;
      rowByRow = first.openRegular(args_.bump) == 0 && first.readableRowByRow();
      // The first reading stays on one thread: its pieces in flight on
      // threads would hold more than the ring saves (some 70 MiB at
      // 4096 x 16384), and the serial decode unfilters grey rows many at once.
      lastRowFirst_.take(std::move(first));
    }
    if (!rowByRow) {
      decodeOnHalf(bump_->image());
      pipeline.readBumpAhead(*bump_, false);
      return;
    }
    pipeline.readBumpInRing(*bump_, args_.tiled ? &lastRowFirst_ : nullptr);
  }

  // The bump map's checks: read ahead by `ahead`, or now, in turn, by
  // `pipeline`; returns its blend stage once they pass, else null.
  std::unique_ptr<BlendStage> checkedBump(const RowSource& normal, RowPipeline& pipeline,
                                          RowPipeline* ahead) {
    int status;
    if (ahead) {
      status = ahead->finishBump();
    } else {
      report_.goLive(Step::kLoadBump);
      PngInput input;
      (void)input.open(args_.bump);  // one that fails to open fails to read
      bump_->take(std::move(input));
      decodeOnAll(bump_->image());
      status = pipeline.readBump(*bump_);
    }
    checkBump(report_, status, shapeOf(*bump_), shapeOf(normal));
    if (!report_.passed(Step::kCompareSizes)) return nullptr;
    return stageFor(normal, (ahead ? ahead : &pipeline)->bumpRows());
  }

  std::unique_ptr<BlendStage> stageFor(const RowSource& normal,
                                       const unsigned char* const* bumpRows) const {
    const normweave::Edges edges = args_.tiled ? normweave::Edges::kWrap : normweave::Edges::kTilt;
    return blendStageFor(BlendInputs{bumpRows,
                                     normal.format(),
                                     bump_->format(),
                                     normal.height(),
                                     args_.scale,
                                     {normweave::Green::kDown, 1, edges}});
  }

  // The normal map read whole, its lines let through as they come (they are
  // the first due); the bump map read ahead by `ahead`, or in turn.
  int whole(PngSource& normal, RowPipeline& pipeline, RowPipeline* ahead) {
    report_.goLive(Step::kLoadNormal);
    if (ahead) {
      decodeOnHalf(normal.image());
    } else {
      decodeOnAll(normal.image());
    }
    report_.record(Step::kLoadNormal, pipeline.readNormalWhole(normal));
    if (!report_.passed(Step::kLoadNormal)) return report_.finish();
    checkNormal(report_, shapeOf(normal));
    if (!report_.passed(Step::kCheckNormal)) return report_.finish();
    std::unique_ptr<BlendStage> stage = checkedBump(normal, pipeline, ahead);
    if (!stage) return report_.finish();
    report_.goLive(Step::kSave);
    FileReplacement out;  // not committed, it leaves the destination as it was
    PngSave save(normal.image(), &report_.lines(Step::kSave));
    compressOnAll(save);
    int written = out.open(args_.destination, FileReplacement::Reveal::kAsWritten);
    if (written == 0) written = runInto(pipeline, *stage, save, out);
    report_.record(Step::kSave, written == 0 ? finishInto(save, out) : 1);
    return report_.finish();
  }

  // The normal map read row by row into the pipeline's ring while the result
  // is encoded. Its lines are kept until it has been read to its end: should
  // it turn out to have been rewritten in place meanwhile (or its read fail
  // after the file changed), it is to be read again whole, as the run in
  // turn would read the file as it now is, and these lines are not the ones
  // due. The result stays out of sight, and the
  // save's lines wait, until the normal map and the bump map are known
  // sound.
  Attempt rowByRow(PngSource& normal, RowPipeline& pipeline) {
    if (pipeline.readNormalRows(normal) != 0) {
      if (normal.changedWhileRead()) return Attempt::kReadAgain;
      report_.fail(Step::kLoadNormal);
      return Attempt::kDone;
    }
    checkNormal(report_, shapeOf(normal));
    // The bump map's rows may still be arriving: its header is checked now
    // and its load's verdict comes later. Else, or where that check fails,
    // its load's verdict comes first, as in turn.
    const bool arriving =
        pipeline.bumpArriving() && checkBumpHeader(report_, shapeOf(*bump_), shapeOf(normal));
    if (!arriving) {
      const int loaded = pipeline.finishBump();
      checkBump(report_, loaded, shapeOf(*bump_), shapeOf(normal));
    }
    std::unique_ptr<BlendStage> stage;
    if (report_.passed(Step::kCheckNormal) && report_.passed(Step::kCompareSizes)) {
      stage = stageFor(normal, pipeline.bumpRows());
    }
    FileReplacement out;
    PngSave save(normal.image(), &report_.lines(Step::kSave));
    compressOnAll(save);
    int written = stage ? out.open(args_.destination, FileReplacement::Reveal::kOnCommit) : 1;
    if (written == 0) written = runInto(pipeline, *stage, save, out);
    report_.record(Step::kLoadNormal, pipeline.finishNormal());
    if (normal.changedWhileRead()) return Attempt::kReadAgain;
    if (!stage || !report_.passed(Step::kLoadNormal)) return Attempt::kDone;
    if (arriving) {
      const int loaded = pipeline.finishBump();
      // The bump map changed between its two readings: read as it now is.
      if (pipeline.bumpChanged()) return Attempt::kReadAgain;
      report_.record(Step::kLoadBump, loaded);
      if (!report_.passed(Step::kLoadBump)) return Attempt::kDone;
    }
    report_.goLive(Step::kSave);
    report_.record(Step::kSave, written == 0 ? finishInto(save, out) : 1);
    return Attempt::kDone;
  }

  // Runs the pipeline into the save, writing to the destination opened:
  // the writer's thread adds workers, up to one for each other processor,
  // while it finds the blend behind it.
  static int runInto(RowPipeline& pipeline, const BlendStage& stage, PngSave& save,
                     FileReplacement& out) {
    save.start(out.stream());
    return pipeline.run(stage, normweave::usableProcessors() - 1, save.sink());
  }

  // Finishes the file and puts it in place.
  static int finishInto(PngSave& save, FileReplacement& out) {
    return save.finish() == 0 ? out.commit() : 1;
  }

  const Arguments& args_;
  RunReport& report_;
  PngSource firstBump_;
  PngSource rereadBump_;           // where the bump map is read again
  PngSource* bump_ = &firstBump_;  // the bump map as read
  PngMessageLog lastRowLines_;     // a first reading's, not printed
  PngSource lastRowFirst_;
};

int runOverlapped(const Arguments& args, RunReport& report, RowWatcher* watcher) {
  OverlappedRun run(args, report);
  return run.run(watcher);
}

bool parse(int argc, const char* const* argv, Arguments* args) {
  if (argc != 5 && argc != 6) return false;
  *args = Arguments{argv[1], argv[2], argv[3], std::atof(argv[4]), argc == 6};
  return true;
}

// The run the arguments ask for, gone `way`, or the usage.
int runWith(int (*way)(const Arguments&, RunReport&, RowWatcher*), int argc,
            const char* const* argv, RowWatcher* watcher) {
  Arguments args{};
  if (!parse(argc, argv, &args)) return printUsage();
  RunReport report;
  try {
    return way(args, report, watcher);
  } catch (const std::bad_alloc&) {
    // Memory ran out where the run does not check for it itself: the step
    // under way fails, after everything the run had started was undone.
    return report.failUnfinished();
  }
}

}  // namespace

int runNormweave(int argc, const char* const* argv, RowWatcher* watcher) {
  return runWith(runOverlapped, argc, argv, watcher);
}

int runNormweaveInTurn(int argc, const char* const* argv) {
  return runWith(runInTurn, argc, argv, nullptr);
}
