#include "job.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "file_replacement.h"
#include "png_image.h"
#include "png_input.h"
#include "png_messages.h"
#include "png_writer.h"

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

// The heights, one component a pixel, as rows of T.
template <typename T>
struct Heights {
  std::vector<T> values;
  std::vector<const T*> rows;
};

template <typename T>
void fillHeights(const PngImage& image, Heights<T>& heights) {
  const std::uint32_t width = image.width();
  const std::uint32_t height = image.height();
  const std::size_t stride = image.channels();
  heights.values.resize(std::size_t{width} * height);
  heights.rows.resize(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const unsigned char* row = image.rows()[y];
    T* out = heights.values.data() + std::size_t{y} * width;
    for (std::uint32_t x = 0; x < width; ++x) {
      out[x] = static_cast<T>(sampleAt(row, x * stride, image.bitDepth()));
    }
    heights.rows[y] = out;
  }
}

// The normal map's red, green and blue at `depth` bits, as rows of T.
template <typename T>
struct Normals {
  std::vector<T> values;
  std::vector<T*> rows;
};

template <typename T>
void fillNormals(const PngImage& image, int depth, Normals<T>& normals) {
  const std::uint32_t width = image.width();
  const std::uint32_t height = image.height();
  const std::size_t stride = image.channels();
  normals.values.resize(3 * std::size_t{width} * height);
  normals.rows.resize(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const unsigned char* row = image.rows()[y];
    T* out = normals.values.data() + 3 * std::size_t{y} * width;
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        out[3 * x + c] = static_cast<T>(
            convert(sampleAt(row, x * stride + c, image.bitDepth()), image.bitDepth(), depth));
      }
    }
    normals.rows[y] = out;
  }
}

// Row y of the result: the blended components and the normal map's alpha
// (at the output's depth), in the PNG's byte order.
template <typename T>
void composeRow(const PngImage& image, const T* rgb, std::uint32_t y, int sourceDepth, int depth,
                std::vector<unsigned char>& out) {
  const std::uint32_t width = image.width();
  const std::size_t channels = image.channels();
  const unsigned char* source = image.rows()[y];
  const std::size_t bytes = depth / 8;
  for (std::uint32_t x = 0; x < width; ++x) {
    for (std::size_t c = 0; c < channels; ++c) {
      unsigned v =
          c < 3 ? unsigned{rgb[3 * x + c]}
                : convert(sampleAt(source, x * channels + c, sourceDepth), sourceDepth, depth);
      unsigned char* at = out.data() + (x * channels + c) * bytes;
      if (bytes == 1) {
        at[0] = static_cast<unsigned char>(v);
      } else {
        at[0] = static_cast<unsigned char>(v >> 8);
        at[1] = static_cast<unsigned char>(v);
      }
    }
  }
}

// Writes `image`'s header and chunks with the rows that `rowAt(y)` gives,
// through FileReplacement; given up, the destination as it was, once `stop`
// is set.
template <typename RowAt>
bool save(const PngImage& image, const std::string& destination, RowAt&& rowAt,
          const std::atomic<bool>& stop, Failure& failure) {
  failure.file = destination;
  PngMessageLog log;
  // A return before commit() destroys it uncommitted, which leaves the
  // destination as it was.
  FileReplacement out;
  errno = 0;
  if (out.open(destination.c_str()) != 0) {
    failure.message = "cannot write: " + errorWords(errno ? errno : EACCES);
    return false;
  }
  PngWriter writer(image, out.stream());
  writer.keepMessagesIn(&log);
  bool written = writer.start() == 0;
  // Where the writer asks for them, each row's filter is chosen here, as
  // libpng would choose it, so that libpng only filters and compresses.
  const RowChoice* filters = written ? writer.choiceAhead() : nullptr;
  const std::size_t rowBytes = image.format().rowBytes();
  std::vector<unsigned char> above(filters ? rowBytes : 0);
  for (int pass = 0; written && pass < writer.passes(); ++pass) {
    for (std::uint32_t y = 0; written && y < image.height(); ++y) {
      if (stop.load(std::memory_order_relaxed)) {
        failure.message = "stopped by a signal";
        return false;
      }
      const unsigned char* row = rowAt(y);
      if (!row) {
        // The blend could not go on: the batch is stopping, or memory ran out.
        failure.message = stop.load() ? "stopped by a signal" : "out of memory";
        return false;
      }
      if (!filters) {
        written = writer.writeRow(row) == 0;
        continue;
      }
      written = (y == 0 ? writer.writeRow(row)
                        : writer.writeRow(row, filters->choose(row, above.data()))) == 0;
      std::memcpy(above.data(), row, rowBytes);
    }
  }
  written = written && writer.finish() == 0;
  if (written && stop.load(std::memory_order_relaxed)) {
    failure.message = "stopped by a signal";
    return false;
  }
  if (!written) {
    int error = errno;
    std::string libpng = lastError(log);
    failure.message = "cannot write: " + (error ? errorWords(error) : "libpng: " + libpng);
    return false;
  }
  if (out.commit() != 0) {
    failure.message = "cannot write: " + errorWords(errno ? errno : EIO);
    return false;
  }
  return true;
}

// The blend in bands of rows, top to bottom, on a thread of its own
// (`ahead`; else on the calling thread, before the encoder starts), so that
// the encoder takes each band as soon as it is done. A band is blended as an
// image of its own whose first row is the row above it, with that row's
// normals written to a scratch row and thrown away: the band's own rows then
// have every cell of their windows in the image, and the same bytes as in
// one pass over the whole image. The first band, wrapped, has the last row
// above it; clamped or tilted, it is blended as the top of the image. The
// left edge is the image's own in every band.
template <typename Bump, typename Normal>
class BandedBlend {
 public:
  BandedBlend(const Bump* const* bumpRows, Normal* const* normalRows, std::uint32_t width,
              std::uint32_t height, double scale, const normweave::BlendOptions& options,
              bool ahead, const std::atomic<bool>& stop)
      : bumpRows_(bumpRows),
        normalRows_(normalRows),
        width_(width),
        height_(height),
        scale_(scale),
        options_(options),
        stop_(stop),
        scratch_(3 * std::size_t{width}),
        bandRows_(std::max<std::uint32_t>(16, (1u << 16) / (width ? width : 1))) {
    if (!ahead) {
      blendAll();
      return;
    }
    try {
      thread_ = std::thread([this] { blendAll(); });
    } catch (const std::system_error&) {
      // No thread: every band is blended here, now.
      blendAll();
    }
  }
  ~BandedBlend() {
    cancel_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  BandedBlend(const BandedBlend&) = delete;
  BandedBlend& operator=(const BandedBlend&) = delete;

  /// Waits until row y is blended; false when it never will be (the batch
  /// is stopping, or memory ran out).
  bool await(std::uint32_t y) {
    if (y < ready_.load(std::memory_order_acquire)) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return y < ready_.load(std::memory_order_acquire) || ended_; });
    return y < ready_.load(std::memory_order_acquire);
  }

 private:
  void blendAll() {
    std::vector<const Bump*> bump;
    std::vector<Normal*> normal;
    for (std::uint32_t first = 0; first < height_ && !stop_.load() && !cancel_.load();) {
      const std::uint32_t last = height_ - first < bandRows_ ? height_ : first + bandRows_;
      bump.clear();
      normal.clear();
      const bool above = first > 0 || (options_.edges == normweave::Edges::kWrap && height_ > 1);
      if (above) {
        bump.push_back(bumpRows_[first > 0 ? first - 1 : height_ - 1]);
        normal.push_back(scratch_.data());
      }
      for (std::uint32_t y = first; y < last; ++y) {
        bump.push_back(bumpRows_[y]);
        normal.push_back(normalRows_[y]);
      }
      try {
        normweave::blend(bump.data(), normal.data(), width_,
                         static_cast<std::uint32_t>(bump.size()), scale_, false, options_);
      } catch (const std::bad_alloc&) {
        break;  // the rows left are never ready
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_.store(last, std::memory_order_release);
      }
      changed_.notify_all();
      first = last;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  const Bump* const* bumpRows_;
  Normal* const* normalRows_;
  std::uint32_t width_;
  std::uint32_t height_;
  double scale_;
  normweave::BlendOptions options_;
  const std::atomic<bool>& stop_;
  std::vector<Normal> scratch_;
  std::uint32_t bandRows_;
  std::atomic<std::uint32_t> ready_{0};
  std::atomic<bool> cancel_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  std::thread thread_;
};

template <typename Bump, typename Normal>
bool blendAndSave(const Job& job, const Settings& settings, PngImage& normal,
                  const Bump* const* bumpRows, int depth, const std::atomic<bool>& stop,
                  Failure& failure) {
  const bool ahead = settings.processors > 1;
  const normweave::BlendOptions options{settings.green, ahead ? settings.processors - 1 : 1,
                                        settings.edges};
  const std::uint32_t width = normal.width();
  const std::uint32_t height = normal.height();
  // An 8-bit RGB map at its own depth is blended in its own rows.
  if constexpr (sizeof(Normal) == 1) {
    if (normal.colorType() == kRgb && normal.bitDepth() == 8) {
      BandedBlend<Bump, Normal> bands(bumpRows, normal.rows(), width, height, job.scale, options,
                                      ahead, stop);
      return save(
          normal, job.destination,
          [&](std::uint32_t y) -> const unsigned char* {
            return bands.await(y) ? normal.rows()[y] : nullptr;
          },
          stop, failure);
    }
  }
  Normals<Normal> normals;
  fillNormals(normal, depth, normals);
  // The alpha is read from the normal map's rows, at their own depth.
  const int sourceDepth = normal.bitDepth();
  if (depth != sourceDepth && normal.changeDepth(depth) != 0) {
    failure = {job.destination, "cannot write at " + std::to_string(depth) + " bits"};
    return false;
  }
  std::vector<unsigned char> row(std::size_t{width} * normal.channels() * (depth / 8));
  BandedBlend<Bump, Normal> bands(bumpRows, normals.rows.data(), width, height, job.scale, options,
                                  ahead, stop);
  return save(
      normal, job.destination,
      [&](std::uint32_t y) -> const unsigned char* {
        if (!bands.await(y)) return nullptr;
        composeRow(normal, normals.rows[y], y, sourceDepth, depth, row);
        return row.data();
      },
      stop, failure);
}

template <typename Bump>
bool blendWithHeights(const Job& job, const Settings& settings, PngImage& normal,
                      const Bump* const* bumpRows, int depth, const std::atomic<bool>& stop,
                      Failure& failure) {
  if (depth == 16) {
    return blendAndSave<Bump, std::uint16_t>(job, settings, normal, bumpRows, depth, stop, failure);
  }
  return blendAndSave<Bump, unsigned char>(job, settings, normal, bumpRows, depth, stop, failure);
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
  // 8-bit grey or palette rows are the heights themselves.
  if (bump.bitDepth() == 8 && bump.channels() == 1) {
    return blendWithHeights<unsigned char>(job, settings, normal, bump.rows(), depth, stop,
                                           failure);
  }
  if (bump.bitDepth() == 8) {
    Heights<unsigned char> heights;
    fillHeights(bump, heights);
    return blendWithHeights<unsigned char>(job, settings, normal, heights.rows.data(), depth, stop,
                                           failure);
  }
  Heights<std::uint16_t> heights;
  fillHeights(bump, heights);
  return blendWithHeights<std::uint16_t>(job, settings, normal, heights.rows.data(), depth, stop,
                                         failure);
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
