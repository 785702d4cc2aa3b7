#include "batch/job.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "destination/file_replacement.h"
#include "image/png_image.h"
#include "image/png_input.h"
#include "image/png_messages.h"
#include "image/png_writer.h"
#include "pipeline/batch_stage.h"
#include "pipeline/row_pipeline.h"
#include "pipeline/save.h"

namespace batch {
namespace {

// PNG colour types.
constexpr int kGrey = 0;
constexpr int kRgb = 2;
constexpr int kPalette = 3;
constexpr int kGreyAlpha = 4;
constexpr int kRgba = 6;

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

// The last "libpng error: " line in `log`, without its prefix; empty if none.
std::string lastError(const PngMessageLog& log) {
  std::string lines(reinterpret_cast<const char*>(log.lines.data), log.lines.size);
  const std::string prefix = "libpng error: ";
  std::size_t at = lines.rfind(prefix);
  if (at == std::string::npos) return {};
  std::size_t end = lines.find('\n', at);
  return lines.substr(at + prefix.size(),
                      end == std::string::npos ? end : end - at - prefix.size());
}

std::string describe(int colorType, int depth) {
  std::string bits = std::to_string(depth) + "-bit ";
  switch (colorType) {
    case kGrey:
      return bits + "grey";
    case kRgb:
      return bits + "RGB";
    case kPalette:
      return bits + "palette";
    case kGreyAlpha:
      return bits + "grey with alpha";
    case kRgba:
      return bits + "RGBA";
  }
  return bits + "colour type " + std::to_string(colorType);
}

// Reads the map at `path` whole into `image`; false with `failure` set, the
// reason in words, when it cannot.
bool load(const std::string& path, const char* role, PngImage& image, PngMessageLog& log,
          Failure& failure) {
  failure.file = path;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    failure.message = std::string(role) + ": " + errorWords(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    failure.message = std::string(role) + ": a directory, not a PNG file";
    return false;
  }
  PngInput input;
  errno = 0;
  if (input.open(path.c_str()) != 0) {
    failure.message = std::string(role) + ": " + errorWords(errno ? errno : EACCES);
    return false;
  }
  // A regular file's signature is looked at first; a pipe's only by the
  // load, which reads it once.
  if (input.isRegular()) {
    unsigned char signature[8];
    std::size_t got = std::fread(signature, 1, 8, input.file());
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (got != 8 || std::memcmp(signature, kSignature, 8) != 0) {
      failure.message = std::string(role) + ": not a PNG file";
      return false;
    }
    std::rewind(input.file());
  }
  image.keepMessagesIn(&log);
  if (image.load(input) == 0) return true;
  std::string error = lastError(log);
  if (error.empty() && !input.isRegular()) {
    failure.message = std::string(role) + ": not a PNG file, or truncated";
  } else if (error.empty() || error == "Read Error") {
    failure.message = std::string(role) + ": truncated";
  } else if (error == "Out of memory" || error == "Insufficient memory") {
    failure.message = std::string(role) + ": out of memory";
  } else {
    failure.message = std::string(role) + ": damaged (libpng: " + error + ")";
  }
  return false;
}

bool takesNormal(const PngImage& image) {
  return (image.colorType() == kRgb || image.colorType() == kRgba) &&
         (image.bitDepth() == 8 || image.bitDepth() == 16);
}

bool takesHeight(const PngImage& image) {
  int type = image.colorType();
  int depth = image.bitDepth();
  if (type == kPalette) return depth == 8;
  return (type == kGrey || type == kGreyAlpha) && (depth == 8 || depth == 16);
}

unsigned sampleAt(const unsigned char* row, std::size_t index, int depth) {
  if (depth == 8) return row[index];
  return unsigned{row[2 * index]} << 8 | row[2 * index + 1];
}

// A component of `from` bits at `to` bits: x 257 wider, (v * 255 + 32767) /
// 65535 narrower.
unsigned convert(unsigned v, int from, int to) {
  if (from == to) return v;
  if (to == 16) return v * 257;
  return (v * 255 + 32767) / 65535;
}

// The normal map's rows at `depth` bits, alpha included, in PNG's byte order.
void convertRows(const PngImage& image, int depth, std::vector<unsigned char>& bytes,
                 std::vector<unsigned char*>& rows) {
  PixelFormat format = image.format();
  const int from = format.bitDepth;
  format.bitDepth = depth;
  const std::size_t rowBytes = format.rowBytes();
  const std::size_t samples = std::size_t{format.width} * format.channels;
  bytes.resize(rowBytes * image.height());
  rows.resize(image.height());
  for (std::uint32_t y = 0; y < image.height(); ++y) {
    const unsigned char* in = image.rows()[y];
    unsigned char* out = bytes.data() + rowBytes * y;
    for (std::size_t i = 0; i < samples; ++i) {
      const unsigned v = convert(sampleAt(in, i, from), from, depth);
      if (depth == 8) {
        out[i] = static_cast<unsigned char>(v);
      } else {
        out[2 * i] = static_cast<unsigned char>(v >> 8);
        out[2 * i + 1] = static_cast<unsigned char>(v);
      }
    }
    rows[y] = out;
  }
}

// The pipeline's sink, failing its next row once the batch is stopping.
class StoppingSink : public RowSink {
 public:
  StoppingSink(RowSink& sink, const std::atomic<bool>& stop) : sink_(sink), stop_(stop) {}
  int start() override { return sink_.start(); }
  int passes() const override { return sink_.passes(); }
  const RowChoice* choiceAhead() const override { return sink_.choiceAhead(); }
  int writeRow(const unsigned char* row) override {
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

// Blends and saves through the pipeline: the normal map's rows (converted to
// the output's depth first where it differs) blended band by band on
// workers, their filters chosen ahead, and written in order through PngSave
// with the normal map's header and chunks.
bool blendAndSave(const Job& job, const Settings& settings, PngImage& normal, const PngImage& bump,
                  int depth, const std::atomic<bool>& stop, Failure& failure) {
  failure.file = job.destination;
  PixelFormat format = normal.format();
  unsigned char* const* rows = normal.rows();
  std::vector<unsigned char> converted;
  std::vector<unsigned char*> convertedRows;
  if (depth != format.bitDepth) {
    convertRows(normal, depth, converted, convertedRows);
    rows = convertedRows.data();
    format.bitDepth = depth;
    if (normal.changeDepth(depth) != 0) {
      failure.message = "cannot write at " + std::to_string(depth) + " bits";
      return false;
    }
  }
  // The stage outlives the pipeline, whose workers use it.
  const std::unique_ptr<BlendStage> stage =
      batchStageFor({bump.rows(), format, bump.format(), normal.height(), job.scale, settings.edges,
                     settings.green});
  RowsInMemory source(rows, format, normal.height());
  RowPipeline pipeline;
  if (pipeline.readNormalWhole(source) != 0) {
    failure.message = "out of memory";
    return false;
  }
  PngMessageLog lines;
  // Not finished, it leaves the destination as it was.
  PngSave save(normal, &lines);
  // The job's share of the processors; the batch's threads, and so these,
  // take no signal.
  save.compressOn(settings.processors, {});
  errno = 0;
  if (save.open(job.destination.c_str(), FileReplacement::Reveal::kAsWritten) != 0) {
    failure.message = "cannot write: " + errorWords(errno ? errno : EACCES);
    return false;
  }
  StoppingSink sink(save.sink(), stop);
  errno = 0;
  const int status = pipeline.run(*stage, settings.processors - 1, sink);
  const int error = errno;
  if (stop.load()) {
    failure.message = "stopped by a signal";
    return false;
  }
  if (status != 0 || save.finish() != 0) {
    const std::string libpng = lastError(lines);
    failure.message = "cannot write: " +
                      (libpng.empty() ? errorWords(error ? error : errno) : "libpng: " + libpng);
    return false;
  }
  return true;
}

bool run(const Job& job, const Settings& settings, const std::atomic<bool>& stop,
         std::uint64_t& pixels, Failure& failure) {
  // The height map is read on a thread of its own while the normal map is
  // read here; the normal map's failures come first, as in turn.
  PngMessageLog heightLog;
  PngImage bump;
  Failure heightFailure;
  bool heightRead = false;
  std::thread heightReader;
  try {
    if (settings.processors > 1) {
      heightReader = std::thread(
          [&] { heightRead = load(job.height, "height map", bump, heightLog, heightFailure); });
    }
  } catch (const std::system_error&) {
    // No thread: it is read after the normal map.
  }
  struct Joined {
    std::thread& thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } joined{heightReader};
  PngMessageLog normalLog;
  PngImage normal;
  if (!load(job.normal, "normal map", normal, normalLog, failure)) return false;
  if (!takesNormal(normal)) {
    failure = {job.normal, "normal map: " + describe(normal.colorType(), normal.bitDepth()) +
                               "; it takes 8- or 16-bit RGB or RGBA"};
    return false;
  }
  if (heightReader.joinable()) {
    heightReader.join();
  } else {
    heightRead = load(job.height, "height map", bump, heightLog, heightFailure);
  }
  if (!heightRead) {
    failure = heightFailure;
    return false;
  }
  if (!takesHeight(bump)) {
    failure = {job.height, "height map: " + describe(bump.colorType(), bump.bitDepth()) +
                               "; it takes 8- or 16-bit grey, grey with alpha, or 8-bit palette"};
    return false;
  }
  if (bump.width() != normal.width() || bump.height() != normal.height()) {
    failure = {job.height, "height map is " + std::to_string(bump.width()) + " x " +
                               std::to_string(bump.height()) + " pixels but normal map " +
                               job.normal + " is " + std::to_string(normal.width()) + " x " +
                               std::to_string(normal.height())};
    return false;
  }
  if (stop.load()) {
    failure = {job.destination, "stopped by a signal"};
    return false;
  }
  pixels = std::uint64_t{normal.width()} * normal.height();
  const int depth = settings.depth == 0 ? normal.bitDepth() : settings.depth;
  return blendAndSave(job, settings, normal, bump, depth, stop, failure);
}

// The folder of `path`, and the folders above it, created where missing.
bool makeFoldersFor(const std::string& path) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    std::string folder = path.substr(0, at);
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool modifiedAfter(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

}  // namespace

bool upToDate(const Job& job) {
  struct stat destination;
  struct stat normal;
  struct stat height;
  return stat(job.destination.c_str(), &destination) == 0 &&
         stat(job.normal.c_str(), &normal) == 0 && stat(job.height.c_str(), &height) == 0 &&
         modifiedAfter(destination, normal) && modifiedAfter(destination, height);
}

Outcome runJob(const Job& job, const Settings& settings, const std::atomic<bool>& stop) {
  const auto start = std::chrono::steady_clock::now();
  Outcome outcome;
  Failure failure;
  bool done = false;
  try {
    if (settings.makeFolders && !makeFoldersFor(job.destination)) {
      failure = {job.destination, "cannot create its folder: " + errorWords(errno)};
    } else {
      done = run(job, settings, stop, outcome.pixels, failure);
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
