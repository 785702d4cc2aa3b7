// The blend pass run in bands on worker threads, ahead of a consumer that
// takes the rows in order (the encoder).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace normweave {
class RowRangeBlender;
}

/// Blends the normal map's rows in bands, handed out top first to worker
/// threads; waitForRows() returns once a prefix of rows is final. The bytes
/// are those of the whole pass whatever the number of threads.
///
/// The normal map's rows may still be arriving (from a decoder): a band is
/// begun only once setAvailableRows() says that all its rows are there.
///
/// Workers are added only while the consumer finds the blend behind it, so
/// a consumer slower than the blend (the encoder, as a rule) ties up no more
/// processors and no more thread stacks than it needs.
class BlendAhead {
 public:
  /// `availableRows` of the normal map's rows hold their input now; by
  /// default all of them.
  BlendAhead(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
             std::uint32_t width, std::uint32_t height, double scale, bool tiled);
  BlendAhead(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
             std::uint32_t width, std::uint32_t height, double scale, bool tiled,
             std::uint32_t availableRows);
  /// Lets the workers finish the band they are on, then joins them.
  ~BlendAhead();
  BlendAhead(const BlendAhead&) = delete;
  BlendAhead& operator=(const BlendAhead&) = delete;

  /// Starts one worker and allows up to `workers` (none is fine: the
  /// waiting thread then blends each band itself).
  void start(unsigned workers);

  /// Rows [0, rows) of the normal map now hold their input.
  void setAvailableRows(std::uint32_t rows);

  /// Begins no more bands; waitForRows() returns false from now on.
  void abandon();

  /// Returns true once rows [0, rows) are blended, false if abandoned
  /// first. While they are not, adds a worker when more are allowed, else
  /// blends bands that are due itself.
  bool waitForRows(std::uint32_t rows);

  /// waitForRows for PngImage::saveAsRowsReady; `self` is the BlendAhead.
  static void waitFor(void* self, std::uint32_t rows);

  /// Rows in a band for an image `width` pixels wide.
  static std::uint32_t bandRowsFor(std::uint32_t width, std::uint32_t height);

 private:
  std::uint32_t bandEnd(std::uint32_t band) const;
  // Whether `band` may be begun now: it exists and its rows are all there.
  bool isDue(std::uint32_t band) const;
  // Whether the next band may be begun now.
  bool bandDue() const { return isDue(nextBand_.load()); }
  // Claims the next band if it is due and blends it; false when none is.
  bool blendNextBand(normweave::RowRangeBlender& blender);
  void work();
  // Starts one more worker; false when that is not allowed or not possible.
  bool addWorker();

  const unsigned char* const* bumpRows_;
  unsigned char* const* normalRows_;
  std::uint32_t width_;
  std::uint32_t height_;
  double scale_;
  bool tiled_;
  std::uint32_t bandRows_;
  std::uint32_t bands_;

  std::atomic<std::uint32_t> nextBand_{0};
  std::atomic<std::uint32_t> availableRows_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;  // a band done, rows available, abandoned
  std::uint64_t changes_ = 0;        // under mutex_
  std::vector<bool> done_;           // by band, under mutex_
  std::uint32_t doneBands_ = 0;      // bands [0, doneBands_) are all done, under mutex_
  std::atomic<std::uint32_t> readyRows_{0};
  std::vector<std::thread> workers_;
  unsigned maxWorkers_ = 0;
  std::unique_ptr<normweave::RowRangeBlender> own_;  // the waiting thread's
};
