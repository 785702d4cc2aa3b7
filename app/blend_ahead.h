// The blend pass run in bands on worker threads, ahead of a consumer that
// takes the rows in order (the encoder).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

/// Blends the normal map's rows in bands, handed out top first to worker
/// threads; waitForRows() returns once a prefix of rows is final. The bytes
/// are those of the whole pass whatever the number of threads.
///
/// Workers are added only while the consumer finds the blend behind it, so
/// a consumer slower than the blend (the encoder, as a rule) ties up no more
/// processors and no more thread stacks than it needs.
class BlendAhead {
 public:
  BlendAhead(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
             std::uint32_t width, std::uint32_t height, double scale, bool tiled);
  /// Lets the workers finish the band they are on, then joins them.
  ~BlendAhead();
  BlendAhead(const BlendAhead&) = delete;
  BlendAhead& operator=(const BlendAhead&) = delete;

  /// Starts one worker and allows up to `workers` (none is fine: the
  /// waiting thread then blends each band itself).
  void start(unsigned workers);

  /// Returns once rows [0, rows) are blended. When they are not, adds a
  /// worker while more are allowed, else blends unclaimed bands itself.
  void waitForRows(std::uint32_t rows);

  /// waitForRows for PngImage::saveAsRowsReady; `self` is the BlendAhead.
  static void waitFor(void* self, std::uint32_t rows);

 private:
  // Claims the next band and blends it; false when none is left.
  bool blendNextBand();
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
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable bandDone_;
  std::vector<bool> done_;       // by band, under mutex_
  std::uint32_t doneBands_ = 0;  // bands [0, doneBands_) are all done, under mutex_
  std::atomic<std::uint32_t> readyRows_{0};
  std::vector<std::thread> workers_;
  unsigned maxWorkers_ = 0;
};
