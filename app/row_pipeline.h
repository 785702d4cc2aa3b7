// The normal map's rows from decoder to encoder: decoded, blended in bands
// on worker threads, and encoded in order on the caller's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "normweave/blend.h"

class PngImage;
class PngWriter;

/// Where a pipeline's rows come from when they are decoded one by one, in
/// order: readRow() decodes the next row into `row` (rowBytes bytes),
/// finish() reads what follows the last row; each returns 0 or 1.
struct RowSource {
  int (*readRow)(void* context, unsigned char* row);
  int (*finish)(void* context);
  void* context;
  std::size_t rowBytes;

  /// The rows of `image`, started with PngImage::startRows.
  static RowSource of(PngImage& image);
};

/// The blend that the pipeline applies to each band of rows.
struct BlendSetup {
  const unsigned char* const* bumpRows;
  double scale;
  bool tiled;
};

/// One pipeline over the rows of an image, in bands of a few dozen rows.
/// Each band goes through the stages in turn: decoded (its rows hold their
/// input), blended (on a worker, once decoded), its rows' filters chosen as
/// libpng would choose them (on a worker, once it and the band above are
/// blended, where the writer takes filters), encoded (on the caller's
/// thread, in order, once final). The counters of every stage are kept
/// under one lock. A further per-band stage goes the way the filters' does:
/// a band's state, a worker's job and the prefix the encoder waits for.
///
/// The rows are either all decoded already (an image read whole), or decoded
/// row by row on a thread of the pipeline's own into a ring of rows, a row's
/// place being used again once it is encoded. The bytes are those of the
/// whole blend pass, whatever the number of threads.
class RowPipeline {
 public:
  /// Over `height` rows of `width` pixels, all decoded, at `rows`.
  RowPipeline(unsigned char* const* rows, std::uint32_t width, std::uint32_t height);
  /// Over `height` rows of `width` pixels that `source` decodes: into a ring
  /// of `ringRows` rows, on a thread started here (or on the caller's
  /// thread, as the encoder needs them, when no thread is to be had).
  RowPipeline(const RowSource& source, std::uint32_t width, std::uint32_t height,
              std::uint32_t ringRows);
  /// Gives up, and waits for every thread (the decoder reads the rest of
  /// the file into a row nobody reads).
  ~RowPipeline();
  RowPipeline(const RowPipeline&) = delete;
  RowPipeline& operator=(const RowPipeline&) = delete;

  /// The rows wanted in a ring for an image `width` pixels wide: about 2 MiB,
  /// and at least a few bands.
  static std::uint32_t ringRowsFor(std::uint32_t width, std::uint32_t height);
  /// Rows in a band for an image `width` pixels wide.
  static std::uint32_t bandRowsFor(std::uint32_t width, std::uint32_t height);

  /// One pointer per row, by row number (into the ring, if there is one).
  unsigned char* const* rows() const { return rows_.data(); }

  /// Blends the bands with `blend` as they are decoded, on worker threads
  /// (up to `workers`; added only while the encoder finds the blend behind
  /// it, so a slower encoder ties up no more processors than it needs; none
  /// is fine: the encoder's thread then blends), and encodes the rows in
  /// order through `writer`, started already, on this thread; an interlaced
  /// image's passes once all its rows are blended. True when every row was
  /// encoded; false when the decoder or the writer failed first.
  bool run(const BlendSetup& blend, unsigned workers, PngWriter& writer);

  /// Rows [0, rows) are final, blended with `blend` (and their filters
  /// chosen, with `chooseFilters`, for a 3-byte-a-pixel image), for use
  /// without a writer (tests). False when the decoder failed first.
  bool blendThrough(const BlendSetup& blend, unsigned workers, std::uint32_t rows,
                    bool chooseFilters = false);

  /// A final row's filter as chosen ahead (0 where none is chosen).
  unsigned char filterOf(std::uint32_t row) const;

  /// Rows [0, rows) have been used and their places may be taken again.
  void rowsEncoded(std::uint32_t rows);

  /// The bump map's rows arrive as they are decoded (on another thread),
  /// told by bumpRowsDecoded(), rather than all being there: a band is
  /// blended only once the bump rows it reads are (those down to its last
  /// row; all of them for a tiled blend). Called before run().
  void awaitBumpRows();
  /// The bump map's rows [0, rows) hold their input.
  void bumpRowsDecoded(std::uint32_t rows);
  /// The bump map's rows will not all arrive: the pipeline stops.
  void bumpFailed();

  /// Rows [0, finalRows()) are blended and final now.
  std::uint32_t finalRows();
  /// Rows [0, reusableRows()) may have their places in the ring taken again:
  /// encoded, and not the row above one whose filter is still to be chosen.
  std::uint32_t reusableRows();

  /// The rest of the image is not wanted: it is still decoded, for libpng's
  /// lines and verdict, into one row that nobody reads. Waits for the end of
  /// the file; returns 0 when it was read whole, else 1 (always 0 for rows
  /// decoded already).
  int finishDecoding();

 private:
  void setBlend(const BlendSetup& blend, unsigned workers, bool chooseFilters);
  bool waitFinal(std::uint32_t rows);
  std::uint32_t releasedLocked() const;
  bool choiceDueLocked() const;
  bool jobDueLocked() const;
  bool allClaimedLocked() const;
  void bandChosenLocked(std::uint32_t band);
  void lastStageDoneLocked(std::vector<bool>& done, std::uint32_t* doneBands, std::uint32_t band);
  bool chooseOneBand(std::unique_lock<std::mutex>& lock);
  bool doOneJob(std::unique_lock<std::mutex>& lock, normweave::RowRangeBlender* blender);
  std::uint32_t bandEnd(std::uint32_t band) const;
  bool bandDueLocked() const;
  bool bumpReadyLocked(std::uint32_t band) const;
  void bandBlendedLocked(std::uint32_t band);
  bool blendOneBand(std::unique_lock<std::mutex>& lock, normweave::RowRangeBlender& blender);
  bool addWorker();
  void work(std::unique_ptr<normweave::RowRangeBlender> blender);
  void decode();
  bool decodeRow(std::unique_lock<std::mutex>& lock, bool mayWait);
  void endDecoding(int status);

  RowSource source_{};  // with no readRow when all rows are decoded
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t bandRows_;
  std::uint32_t bands_;
  std::uint32_t ringRows_;
  std::vector<unsigned char> ring_;
  std::vector<unsigned char*> rows_;
  std::vector<unsigned char> spare_;  // where unwanted rows are decoded

  BlendSetup blend_{};
  unsigned maxWorkers_ = 0;
  std::vector<std::thread> workers_;
  std::unique_ptr<normweave::RowRangeBlender> own_;  // the encoder's thread's

  // Under mutex_:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t changes_ = 0;           // counts every change the encoder may wait for
  std::uint32_t decoded_ = 0;           // rows [0, decoded_) hold their input
  std::uint32_t bumpRows_;              // bump rows [0, bumpRows_) hold their input
  std::uint32_t nextRow_ = 0;           // the next row the decoder decodes
  std::uint32_t nextBand_ = 0;          // the next band to blend
  std::vector<bool> blended_;           // by band
  std::uint32_t blendedBands_ = 0;      // bands [0, blendedBands_) are all blended
  std::uint32_t finalRows_ = 0;         // rows [0, finalRows_) are final
  bool choosing_ = false;               // filters are chosen ahead, set before workers start
  std::vector<unsigned char> filters_;  // by row, while choosing_
  std::vector<bool> chosen_;            // by band, while choosing_
  std::uint32_t nextChoice_ = 0;        // the next band whose filters to choose
  std::uint32_t chosenBands_ = 0;       // bands [0, chosenBands_) have their filters
  std::uint32_t encoded_ = 0;
  std::uint32_t resumeAt_ = 0;  // encoded_ the waiting decoder wants, else 0
  bool blending_ = false;       // setBlend() has been called
  bool stopping_ = false;       // no more bands are begun
  bool discarding_ = false;     // decoded rows go to spare_
  bool decoding_ = false;       // the decoder's thread runs
  bool decodeEnded_ = false;
  int decodeStatus_ = 0;

  std::thread decoder_;
};
