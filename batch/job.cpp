#include "batch/job.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "batch/limits.h"
#include "destination/file_replacement.h"
#include "image/png_input.h"
#include "image/png_messages.h"
#include "image/read_fault.h"
#include "pipeline/blank_source.h"
#include "pipeline/blend_stage.h"
#include "pipeline/depth_source.h"
#include "pipeline/operation_stage.h"
#include "pipeline/png_source.h"
#include "pipeline/row_pipeline.h"
#include "pipeline/save.h"
#include "rows/pixel_format.h"
#include "system/files.h"

namespace batch {
namespace {

// The file a failure is blamed on, which may be an input or the destination, and the reason in
// words.
struct Failure {
  std::string file;
  std::string message;
};

std::string errorWords(int error) {
  switch (error) {
    case ENOENT:
      return "no such file";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EISDIR:
      return "a directory";
    case ENOMEM:
      return "out of memory";
    default:
      return std::strerror(error);
  }
}

std::string detailOf(const PngMessageLog& log) {
  return std::string(reinterpret_cast<const char*>(log.lastError.data), log.lastError.size);
}

// A map's read fault in words. A stream is looked at only by its read, so
// what a regular file's start tells apart (no signature, too short for its
// header) is one fault there.
std::string faultWords(ReadFault fault, bool regular, const PngMessageLog& log) {
  switch (fault) {
    case ReadFault::kNotPng:
      return regular ? "not a PNG file" : "not a PNG file, or truncated";
    case ReadFault::kUnreadable:
    case ReadFault::kTooSmall:
      return regular ? "truncated" : "not a PNG file, or truncated";
    case ReadFault::kOutOfMemory:
    case ReadFault::kNone:  // the file was sound; the pipeline's memory around it ran out
      return "out of memory";
    case ReadFault::kDamaged:
      return "damaged (libpng: " + detailOf(log) + ")";
    case ReadFault::kStopped:
      return "stopped by a signal";
    default:
      return "truncated";
  }
}

// The destination's failure in words, from the fault it names and the
// system's error number behind it (never 0 once it failed).
std::string destinationWords(const FileReplacement& out) {
  return errorWords(out.errorNumber() != 0 ? out.errorNumber() : errorNumberOf(Fault::kIo));
}

// Why the destination could not be written, in words: the destination's
// fault where it has one (a full disk, a file too large: the real reason,
// not libpng's "Write Error" for it), else libpng's message where the writer
// failed (memory that ran out in plain words), else the error the writing
// left.
std::string writeWords(const PngMessageLog& lines, const FileReplacement& out, int error) {
  if (out.fault() != Fault::kNone) return "cannot write: " + destinationWords(out);
  const std::string libpng = detailOf(lines);
  // libpng's allocator and its compressor's start (zlib's Z_MEM_ERROR) word
  // memory that ran out in their own ways.
  if (libpng == "Out of memory" || libpng == "Out of Memory" || libpng == "insufficient memory") {
    return "cannot write: out of memory";
  }
  if (!libpng.empty()) return "cannot write: libpng: " + libpng;
  return "cannot write: " + errorWords(error != 0 ? error : errorNumberOf(Fault::kIo));
}

// Opens the map at `path`; false with `failure` set, the reason in words,
// when it cannot be.
bool openMap(const std::string& path, const char* role, PngInput& input, Failure& failure) {
  failure.file = path;
  systemcalls::FileFacts facts;
  if (const int reason = systemcalls::fileFacts(path, systemcalls::Links::kFollow, facts)) {
    failure.message = std::string(role) + ": " + errorWords(reason);
    return false;
  }
  if (facts.kind == systemcalls::Kind::kFolder) {
    failure.message = std::string(role) + ": a directory, not a PNG file";
    return false;
  }
  if (input.open(path.c_str()) != 0) {
    const int error = input.openError();
    failure.message = std::string(role) + ": " + errorWords(error ? error : EACCES);
    return false;
  }
  return true;
}

// The pipeline's sink, failing its next row once the batch is stopping.
class StoppingSink : public RowSink {
 public:
  StoppingSink(RowSink& sink, const std::atomic<bool>& stop) : sink_(sink), stop_(stop) {}
  int start() override { return sink_.start(); }
  int passes() const override { return sink_.passes(); }
  const RowChoice* choiceAhead() const override { return sink_.choiceAhead(); }
  int writeRow(const unsigned char* row) override {
    // The flag carries no other data, so a relaxed load is enough. The 1 looks like a failed write
    // to the pipeline, which is why blendAndSave() asks the flag again to tell the two apart.
    return stop_.load(std::memory_order_relaxed) ? 1 : sink_.writeRow(row);
  }
  int writeRow(const unsigned char* row, int choice) override {
    return stop_.load(std::memory_order_relaxed) ? 1 : sink_.writeRow(row, choice);
  }
  int finish() override { return sink_.finish(); }

 private:
  RowSink& sink_;
  const std::atomic<bool>& stop_;
};

// The steps of a job, in the order in which their failures count: the
// first one that failed is the job's.
enum Step { kLoadNormal, kCheckNormal, kLoadHeight, kCheckHeight, kSizes, kSave, kSteps };

// A map's reading: its source, the lines of its libpng, and its rows at the
// output's depth (`depth`, 0 for its own), the source a pipeline reads. It
// outlives the pipelines that read it, whose threads may still be reading
// it when a step gives up.
struct Map {
  Map(const std::atomic<bool>& stop, int depth)
      : source(&log, nullptr, &stop), rows(source, depth) {}
  PngMessageLog log;
  PngSource source;
  DepthSource rows;
  bool regular = false;
};

// The words for a job's maps in its messages.
const char* normalRole(Operation operation) {
  return operation == Operation::kDetail ? "base map" : "normal map";
}
const char* secondRole(Operation operation) {
  return operation == Operation::kDetail ? "detail map" : "height map";
}

NormalOperation normalOperationOf(Operation operation) {
  switch (operation) {
    case Operation::kDetail:
      return NormalOperation::kDetail;
    case Operation::kFromHeight:
      return NormalOperation::kFromHeight;
    case Operation::kReconstructZ:
      return NormalOperation::kReconstructZ;
    case Operation::kFlipGreen:
      return NormalOperation::kFlipGreen;
    default:
      return NormalOperation::kRenormalize;
  }
}

// One job through the pipeline, as the tool's run goes: the height map read
// ahead on a thread of the pipeline's (with two processors or more), the
// normal map row by row into the pipeline's ring where its file allows, else
// whole, each band blended on the workers and the rows written in order.
// Each step's failure is kept, and the first in the steps' order is the
// job's, however the reading overlapped.
class JobRun {
 public:
  JobRun(const Job& job, const Settings& settings, const std::atomic<bool>& stop)
      : job_(job),
        settings_(settings),
        stop_(stop),
        normal_(stop, settings.depth),
        firstHeight_(stop, 0),
        lastRowFirst_(stop, 0) {}

  bool run(std::uint64_t& pixels, Failure& failure);
  /// After a run that succeeded: the operation's counts, where it has them.
  bool counted() const { return counted_; }
  const normweave::NormalCounts& counts() const { return counts_; }

 private:
  enum class Attempt { kDone, kReadAgain };

  void fail(Step step, const std::string& file, const std::string& message) {
    if (failed_[step]) return;
    failed_[step] = true;
    failures_[step] = Failure{file, message};
  }
  bool passed(Step step) const { return !failed_[step]; }
  bool checksPassed() const {
    return passed(kCheckNormal) && passed(kLoadHeight) && passed(kCheckHeight) && passed(kSizes);
  }

  void failNormalRead(const Map& normal);
  void checkNormal(const Map& normal);
  void checkHeight(int loaded, const Map* normal);
  int finishHeight(RowPipeline& pipeline, RowPipeline* ahead);
  void readHeightAhead(RowPipeline& pipeline, bool inRing, bool secondByRows);
  void readHeightAgain(RowPipeline& pipeline, Failure& failure);
  // Where a normal map read row by row is read again whole: its reading,
  // the pipeline that reads it (the caller's, to outlive the run) and the
  // second map's failure, where it is opened again.
  struct Again {
    std::unique_ptr<Map>& normal;
    std::unique_ptr<RowPipeline>& pipeline;
    Failure& heightFailure;
  };
  bool readsByRows(PngInput& input) const;
  bool readAgainWhole(RowPipeline& pipeline, const Again& again, Failure& failure);
  std::unique_ptr<BlendStage> stageFor(const RowSource& normal,
                                       const unsigned char* const* heightRows);
  int outputHeader(PngImage& header) const;
  bool firstFailure(Failure& failure);
  bool fromHeight(std::uint64_t& pixels, Failure& failure);
  int startSave(RowPipeline& pipeline, const BlendStage& stage, PngImage& header, PngSave& save,
                FileReplacement& out, FileReplacement::Reveal reveal);
  void finishSave(int written, PngSave& save, FileReplacement& out, const PngMessageLog& lines);
  void whole(Map& normal, RowPipeline& pipeline, RowPipeline* ahead);
  Attempt rowByRow(RowPipeline& pipeline, RowPipeline* ahead);

  const Job& job_;
  const Settings& settings_;
  const std::atomic<bool>& stop_;
  Map normal_;
  Map firstHeight_;
  std::unique_ptr<Map> heightAgain_;  // where it is read again
  Map* height_ = &firstHeight_;       // the second map as read
  Map lastRowFirst_;                  // a first reading for its last row, wrapped
  bool heightOpened_ = false;
  bool failed_[kSteps] = {};
  Failure failures_[kSteps];
  int writeError_ = 0;                         // the system's error where the pipeline's run failed
  const OperationStage* operation_ = nullptr;  // the stage's, for an operation
  bool counted_ = false;
  normweave::NormalCounts counts_;
};

void JobRun::failNormalRead(const Map& normal) {
  fail(kLoadNormal, job_.normal,
       std::string(normalRole(settings_.operation)) + ": " +
           (normal.rows.outOfMemory()
                ? std::string("out of memory")
                : faultWords(normal.source.fault(), normal.regular, normal.log)));
}

void JobRun::checkNormal(const Map& normal) {
  const PixelFormat format = normal.source.format();
  const std::string role = normalRole(settings_.operation);
  if (!kBatchTakes.normal(format)) {
    fail(kCheckNormal, job_.normal,
         role + ": " + format.words() + "; it takes 8- or 16-bit RGB or RGBA");
  } else if (settings_.operation == Operation::kReconstructZ &&
             settings_.xy == normweave::ZSource::kAg && !format.alpha) {
    fail(kCheckNormal, job_.normal, role + ": " + format.words() + "; --xy=ag takes RGBA");
  }
}

// The second map's load, then its format and size against the normal
// map's, where there is one.
void JobRun::checkHeight(int loaded, const Map* normal) {
  if (!heightOpened_) return;  // its failure is known already, or it has none
  const std::string role = secondRole(settings_.operation);
  if (loaded != 0) {
    fail(kLoadHeight, job_.height,
         role + ": " + faultWords(height_->source.fault(), height_->regular, height_->log));
    return;
  }
  const PixelFormat format = height_->source.format();
  if (settings_.operation == Operation::kDetail && !kBatchTakes.normal(format)) {
    fail(kCheckHeight, job_.height,
         role + ": " + format.words() + "; it takes 8- or 16-bit RGB or RGBA");
    return;
  }
  if (settings_.operation == Operation::kBump && !takesHeights(format, settings_.heightChannel)) {
    const bool colour = settings_.heightChannel == HeightChannel::kGrey && format.colour() &&
                        !format.palette && (format.bitDepth == 8 || format.bitDepth == 16);
    fail(kCheckHeight, job_.height,
         role + ": " + format.words() +
             (colour ? "; it takes 8- or 16-bit grey, grey with alpha, or 8-bit palette, or "
                       "colour with --height-channel"
              : settings_.heightChannel == HeightChannel::kAlpha
                  ? "; --height-channel=a needs a map with alpha"
                  : "; it takes 8- or 16-bit grey, grey with alpha, or 8-bit palette"));
    return;
  }
  if (settings_.operation != Operation::kDetail && settings_.operation != Operation::kBump &&
      !kBatchTakes.height(format)) {
    fail(kCheckHeight, job_.height,
         role + ": " + format.words() +
             "; it takes 8- or 16-bit grey, grey with alpha, or 8-bit palette");
    return;
  }
  if (!normal) return;
  const PixelFormat normalFormat = normal->source.format();
  const std::uint32_t rows = normal->source.height();
  if (format.width != normalFormat.width || height_->source.height() != rows) {
    fail(kSizes, job_.height,
         role + " is " + std::to_string(format.width) + " x " +
             std::to_string(height_->source.height()) + " pixels but " +
             normalRole(settings_.operation) + " " + job_.normal + " is " +
             std::to_string(normalFormat.width) + " x " + std::to_string(rows));
  }
}

// The height map's reading ended: read ahead by `ahead`, or now, in turn,
// by `pipeline`. 0 when it was read.
int JobRun::finishHeight(RowPipeline& pipeline, RowPipeline* ahead) {
  if (!heightOpened_) return 1;
  return ahead ? ahead->finishBump() : pipeline.readBump(height_->source);
}

// The second map read ahead on a thread of the pipeline's: whole, or row by
// row into rows it keeps (`secondByRows`), or (with `inRing`) row by row
// into the pipeline's ring, wrapped only where a first reading of the file,
// for its last row, opens.
void JobRun::readHeightAhead(RowPipeline& pipeline, bool inRing, bool secondByRows) {
  // A detail row is combined with its own row alone: nothing wraps.
  const bool wraps =
      settings_.operation == Operation::kBump && settings_.edges == normweave::Edges::kWrap;
  if (inRing && wraps) {
    PngInput first;
    inRing = first.openRegular(job_.height.c_str()) == 0 && first.readableRowByRow();
    lastRowFirst_.source.take(std::move(first));
  }
  if (!inRing) {
    pipeline.readBumpAhead(height_->source, secondByRows);
    return;
  }
  pipeline.readBumpInRing(height_->source, wraps ? &lastRowFirst_.source : nullptr);
}

// After `pipeline` read the height map into its ring, which keeps none of
// its rows: the file is opened again, to be read in turn as it now is
// (`failure` set where it cannot be).
void JobRun::readHeightAgain(RowPipeline& pipeline, Failure& failure) {
  (void)pipeline.finishBump();
  PngInput again;
  heightOpened_ = openMap(job_.height, secondRole(settings_.operation), again, failure);
  if (!heightOpened_) return;
  heightAgain_ = std::make_unique<Map>(stop_, 0);
  heightAgain_->regular = again.isRegular();
  heightAgain_->source.take(std::move(again));
  height_ = heightAgain_.get();
}

// The job's stage over `normal`'s rows (those of the output, for
// from-height): the blend, or the operation.
std::unique_ptr<BlendStage> JobRun::stageFor(const RowSource& normal,
                                             const unsigned char* const* heightRows) {
  if (settings_.operation != Operation::kBump) {
    OperationInputs in;
    in.operation = normalOperationOf(settings_.operation);
    in.rows = normal.format();
    in.height = normal.height();
    if (heightOpened_) {
      in.secondRows = heightRows;
      in.second = height_->source.format();
    }
    in.green = settings_.green;
    in.method = settings_.method;
    in.source = settings_.xy;
    in.heights.kernel = settings_.kernel;
    in.heights.edges = settings_.edges == normweave::Edges::kWrap ? normweave::HeightEdges::kWrap
                                                                  : normweave::HeightEdges::kClamp;
    in.heights.scale = job_.scale;
    std::unique_ptr<OperationStage> stage = operationStageFor(in);
    operation_ = stage.get();
    return stage;
  }
  return blendStageFor(BlendInputs{heightRows,
                                   normal.format(),
                                   height_->source.format(),
                                   normal.height(),
                                   job_.scale,
                                   {settings_.green, 1, settings_.edges},
                                   settings_.heightChannel});
}

// Makes `header` the output's: at its depth, and RGB for the operations
// whose output has no alpha or is made from a height map. 0, or 1.
int JobRun::outputHeader(PngImage& header) const {
  const int depth = settings_.depth == 0 ? header.format().bitDepth : settings_.depth;
  const bool rgb =
      settings_.operation == Operation::kFromHeight ||
      (settings_.operation == Operation::kReconstructZ && settings_.xy == normweave::ZSource::kAg);
  return rgb ? header.changeToRgb(depth) : header.changeDepth(depth);
}

// Opens the destination with `header`'s chunks at the output's depth and
// runs the pipeline into it: 0 once every row is written (the file still to
// be finished), else 1, the failure recorded where it is the save's own.
int JobRun::startSave(RowPipeline& pipeline, const BlendStage& stage, PngImage& header,
                      PngSave& save, FileReplacement& out, FileReplacement::Reveal reveal) {
  const int depth = settings_.depth == 0 ? header.format().bitDepth : settings_.depth;
  if (outputHeader(header) != 0) {
    fail(kSave, job_.destination, "cannot write at " + std::to_string(depth) + " bits");
    return 1;
  }
  if (stop_.load()) {
    fail(kSave, job_.destination, "stopped by a signal");
    return 1;
  }
  // The job's share of the processors; the batch's threads, and so these,
  // take no signal.
  save.compressOn(settings_.processors, {});
  errno = 0;
  if (out.open(job_.destination.c_str(), reveal) != 0) {
    fail(kSave, job_.destination, "cannot write: " + destinationWords(out));
    return 1;
  }
  save.start(out.stream());
  StoppingSink sink(save.sink(), stop_);
  errno = 0;
  const int status = pipeline.run(stage, settings_.processors - 1, sink);
  writeError_ = errno;
  return status;
}

// Finishes the file, the rows written (`written` 0) and both maps read, and
// puts it in place; a failure is the save's.
void JobRun::finishSave(int written, PngSave& save, FileReplacement& out,
                        const PngMessageLog& lines) {
  if (stop_.load()) {
    fail(kSave, job_.destination, "stopped by a signal");
    return;
  }
  if (written != 0 || save.finish() != 0 || out.commit() != 0) {
    fail(kSave, job_.destination, writeWords(lines, out, writeError_ ? writeError_ : errno));
    return;
  }
  if (operation_) {
    counted_ = true;
    counts_ = operation_->counts();
  }
}

// The normal map read whole, then the height map's verdict, then the save.
void JobRun::whole(Map& normal, RowPipeline& pipeline, RowPipeline* ahead) {
  if (pipeline.readNormalWhole(normal.rows) != 0) {
    failNormalRead(normal);
    return;
  }
  checkNormal(normal);
  if (!passed(kCheckNormal)) return;
  checkHeight(finishHeight(pipeline, ahead), &normal);
  if (!checksPassed()) return;
  const std::unique_ptr<BlendStage> stage =
      stageFor(normal.rows, (ahead ? ahead : &pipeline)->bumpRows());
  PngMessageLog lines;
  FileReplacement out;  // not committed, it leaves the destination as it was
  PngSave save(normal.source.image(), &lines);
  const int written = startSave(pipeline, *stage, normal.source.image(), save, out,
                                FileReplacement::Reveal::kAsWritten);
  if (passed(kSave)) finishSave(written, save, out, lines);
}

// The normal map read row by row into the pipeline's ring while the result
// is encoded. The result stays out of sight until the normal map is known
// sound and, read to its end, unchanged meanwhile: a file rewritten in place
// while it was read is read again whole.
JobRun::Attempt JobRun::rowByRow(RowPipeline& pipeline, RowPipeline* ahead) {
  if (pipeline.readNormalRows(normal_.rows) != 0) {
    if (normal_.source.changedWhileRead()) return Attempt::kReadAgain;
    failNormalRead(normal_);
    return Attempt::kDone;
  }
  checkNormal(normal_);
  // A second map arriving row by row is checked by its header, and the run
  // goes on as its rows come; its load's verdict comes after the run. Else,
  // or where that check fails, its load's verdict comes first.
  const bool early = ahead && ahead->bumpArriving();
  if (early) checkHeight(0, &normal_);
  const bool arriving = early && checksPassed();
  if (!arriving) checkHeight(finishHeight(pipeline, ahead), &normal_);
  std::unique_ptr<BlendStage> stage;
  if (passed(kCheckNormal) && checksPassed()) {
    stage = stageFor(normal_.rows, (ahead ? ahead : &pipeline)->bumpRows());
  }
  PngMessageLog lines;
  FileReplacement out;
  PngSave save(normal_.source.image(), &lines);
  int written = 1;
  if (stage) {
    written = startSave(pipeline, *stage, normal_.source.image(), save, out,
                        FileReplacement::Reveal::kOnCommit);
  }
  const int read = pipeline.finishNormal();
  if (normal_.source.changedWhileRead()) return Attempt::kReadAgain;
  if (read != 0) failNormalRead(normal_);
  if (arriving) {
    const int loaded = ahead->finishBump();
    // The height map changed between its two readings: read as it now is.
    if (ahead->bumpChanged()) return Attempt::kReadAgain;
    checkHeight(loaded, &normal_);
  }
  if (stage && passed(kLoadNormal) && passed(kLoadHeight) && passed(kSave)) {
    finishSave(written, save, out, lines);
  }
  return Attempt::kDone;
}

// The first step's failure, in the steps' order; false when one failed.
bool JobRun::firstFailure(Failure& failure) {
  for (int step = 0; step < kSteps; ++step) {
    if (failed_[step]) {
      failure = failures_[step];
      return false;
    }
  }
  return true;
}

// A normal map made from the height map: the height map read whole, then
// the output's rows, blank, made by the stage band by band as they are
// written.
bool JobRun::fromHeight(std::uint64_t& pixels, Failure& failure) {
  PngInput input;
  if (!openMap(job_.height, "height map", input, failure)) return false;
  height_->regular = input.isRegular();
  const bool byRows = input.readableRowByRow();  // not interlaced
  height_->source.take(std::move(input));
  heightOpened_ = true;
  std::optional<BlankSource> blank;  // outlives the pipeline that reads it
  RowPipeline pipeline;
  checkHeight(pipeline.readBump(height_->source), nullptr);
  if (!firstFailure(failure)) return false;
  PngImage& header = height_->source.image();
  const PixelFormat heights = height_->source.format();
  const int depth = settings_.depth == 0 ? heights.bitDepth : settings_.depth;
  BlankSource& rows =
      blank.emplace(PixelFormat{heights.width, 3, depth, false, false}, height_->source.height());
  if ((byRows ? pipeline.readNormalRows(rows) : pipeline.readNormalWhole(rows)) != 0) {
    failure = Failure{job_.height, "out of memory"};
    return false;
  }
  const std::unique_ptr<BlendStage> stage = stageFor(rows, pipeline.bumpRows());
  PngMessageLog lines;
  FileReplacement out;
  PngSave save(header, &lines);
  const int written =
      startSave(pipeline, *stage, header, save, out,
                byRows ? FileReplacement::Reveal::kOnCommit : FileReplacement::Reveal::kAsWritten);
  if (passed(kSave)) finishSave(written, save, out, lines);
  if (!firstFailure(failure)) return false;
  pixels = std::uint64_t{heights.width} * height_->source.height();
  return true;
}

// Whether a normal map opened as `input` is read row by row: a regular file
// laid out for it, into a destination that is a regular file or none yet,
// with no file size limit that could stop the save.
bool JobRun::readsByRows(PngInput& input) const {
  const FileReplacement::Kind destination = FileReplacement::kindOf(job_.destination.c_str());
  return normal_.regular &&
         (destination == FileReplacement::Kind::kAbsent ||
          destination == FileReplacement::Kind::kRegular) &&
         !fileSizeLimited() && input.readableRowByRow();
}

// What was found was about a file no longer there: the normal map is read
// again whole into `again.normal` by `again.pipeline`, the height map as
// `pipeline` read it (or again too, where its ring kept none of its rows).
// False, with `failure` set, where the normal map cannot be opened again.
bool JobRun::readAgainWhole(RowPipeline& pipeline, const Again& again, Failure& failure) {
  for (bool& step : failed_) step = false;
  PngInput input;
  if (!openMap(job_.normal, normalRole(settings_.operation), input, failure)) return false;
  again.normal = std::make_unique<Map>(stop_, settings_.depth);
  again.normal->regular = input.isRegular();
  again.normal->source.take(std::move(input));
  again.pipeline = std::make_unique<RowPipeline>();
  RowPipeline* heightFrom = &pipeline;
  if (pipeline.bumpInRing()) {
    readHeightAgain(pipeline, again.heightFailure);
    heightFrom = nullptr;
  }
  whole(*again.normal, *again.pipeline, heightFrom);
  return true;
}

bool JobRun::run(std::uint64_t& pixels, Failure& failure) {
  const Operation operation = settings_.operation;
  if (!takesNormalMap(operation)) return fromHeight(pixels, failure);
  PngInput normalInput;
  if (!openMap(job_.normal, normalRole(operation), normalInput, failure)) return false;
  normal_.regular = normalInput.isRegular();
  PngInput heightInput;
  Failure heightFailure;
  bool secondByRows = false;  // the second map's file may be read row by row
  if (takesSecondMap(operation)) {
    heightOpened_ = openMap(job_.height, secondRole(operation), heightInput, heightFailure);
    height_->regular = heightInput.isRegular();
    secondByRows = heightOpened_ && height_->regular && heightInput.readableRowByRow();
  }
  const bool byRows = readsByRows(normalInput);
  // Beside a normal map read row by row, a height or detail map is read into
  // the pipeline's ring, on a thread of its own whatever the processors, so
  // that the job's memory follows the width and not the height. Beside one
  // read whole, a detail map, read only band by band, is still read row by
  // row, so that the run need not wait for the whole of it.
  const bool heightInRing = byRows && secondByRows;
  if (takesSecondMap(operation)) height_->source.take(std::move(heightInput));

  RowPipeline pipeline;
  RowPipeline* ahead = nullptr;
  if (heightOpened_ && (settings_.processors > 1 || heightInRing)) {
    readHeightAhead(pipeline, heightInRing, operation == Operation::kDetail && secondByRows);
    ahead = &pipeline;
  }
  normal_.source.take(std::move(normalInput));
  std::unique_ptr<Map> reread;
  std::unique_ptr<RowPipeline> wholePipeline;
  if (!byRows) {
    whole(normal_, pipeline, ahead);
  } else if (rowByRow(pipeline, ahead) == Attempt::kReadAgain) {
    if (!readAgainWhole(pipeline, Again{reread, wholePipeline, heightFailure}, failure)) {
      return false;
    }
  }
  if (!heightOpened_ && takesSecondMap(operation)) {
    failed_[kLoadHeight] = true;
    failures_[kLoadHeight] = heightFailure;
  }
  if (!firstFailure(failure)) return false;
  const Map& read = reread ? *reread : normal_;
  pixels = std::uint64_t{read.source.format().width} * read.source.height();
  return true;
}

}  // namespace

const char* operationName(Operation operation) {
  switch (operation) {
    case Operation::kDetail:
      return "detail";
    case Operation::kFromHeight:
      return "from-height";
    case Operation::kRenormalize:
      return "renormalize";
    case Operation::kReconstructZ:
      return "reconstruct-z";
    case Operation::kFlipGreen:
      return "flip-green";
    default:
      return "bump";
  }
}

bool takesSecondMap(Operation operation) {
  return operation == Operation::kBump || operation == Operation::kDetail ||
         operation == Operation::kFromHeight;
}

bool takesNormalMap(Operation operation) { return operation != Operation::kFromHeight; }

bool takesScale(Operation operation) {
  return operation == Operation::kBump || operation == Operation::kFromHeight;
}

// Whether the destination exists and was modified after each input the job
// has (an empty name is no input).
bool upToDate(const Job& job) {
  using systemcalls::fileFacts;
  using systemcalls::Links;
  systemcalls::FileFacts destination;
  if (fileFacts(job.destination, Links::kFollow, destination) != 0) return false;
  for (const std::string* input : {&job.normal, &job.height}) {
    if (input->empty()) continue;
    systemcalls::FileFacts facts;
    if (fileFacts(*input, Links::kFollow, facts) != 0 ||
        !systemcalls::modifiedAfter(destination, facts)) {
      return false;
    }
  }
  return true;
}

Outcome runJob(const Job& job, const Settings& settings, const std::atomic<bool>& stop) {
  const auto start = std::chrono::steady_clock::now();
  Outcome outcome;
  Failure failure;
  bool done = false;
  try {
    const int folderError = settings.makeFolders ? systemcalls::makeFoldersFor(job.destination) : 0;
    if (folderError != 0) {
      failure = {job.destination, "cannot create its folder: " + errorWords(folderError)};
    } else {
      JobRun run(job, settings, stop);
      done = run.run(outcome.pixels, failure);
      outcome.counted = done && run.counted();
      outcome.counts = run.counts();
    }
  } catch (const std::bad_alloc&) {
    failure = {job.normal, "out of memory"};
  }
  outcome.status = done ? Status::kDone : Status::kFailed;
  if (!done) {
    outcome.file = failure.file;
    outcome.message = failure.message;
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return outcome;
}

}  // namespace batch
