// The rows of a run from its sources to its sink: the normal map and the
// bump map read, the normal map blended in bands on worker threads, and its
// rows written in order on the caller's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pipeline/blend_stage.h"
#include "rows/row_sink.h"
#include "rows/row_source.h"
#include "workers/thread_start.h"

/// One pipeline owns the reading of both maps and every thread of a run.
///
/// Sources: the bump map is read ahead, whole or row by row, on a thread of
/// the pipeline's (or whole, when due, on the caller's); the normal map is
/// read whole on the caller's thread, or row by row on a thread of the
/// pipeline's into a ring of rows, a row's place being used again once it is
/// written. Each source's progress is counted under the pipeline's one lock.
///
/// Stages, band by band (bands of about 128 Ki pixels, so 512 rows of a
/// 256-pixel-wide image): a band is blended (on a worker, once its rows are
/// decoded and the bump rows it reads have arrived), then, where the sink
/// asks for a choice ahead (PNG's filters), its rows' choices are made (on a
/// worker, once it and the band above are blended), and its rows are written
/// (on the caller's thread, in order, once final). A further per-band stage
/// goes the way the choice does: a band's state, a worker's job and the
/// prefix the writer waits for.
///
/// The bytes are those of the whole blend pass, whatever the number of
/// threads. Every step returns 0 on success and 1 on failure, as the
/// sources and sinks do.
class RowPipeline {
 public:
  /// Its threads are started by `start` (unset: plain std::threads): the
  /// caller decides what they take, signals say.
  explicit RowPipeline(ThreadStart start = {}) : start_(std::move(start)) {}
  /// Gives up: every reading under way is stopped (a normal map in a ring is
  /// still read to its end, into a row nobody reads) and every thread joined.
  ~RowPipeline();
  RowPipeline(const RowPipeline&) = delete;
  RowPipeline& operator=(const RowPipeline&) = delete;

  /// The rows wanted in a ring for rows of `format`: about 2 MiB, and at
  /// least a few bands.
  static std::uint32_t ringRowsFor(const PixelFormat& format, std::uint32_t height);
  /// Rows in a band for rows of `format`.
  static std::uint32_t bandRowsFor(const PixelFormat& format, std::uint32_t height);

  // The bump map --------------------------------------------------------------

  /// Starts reading `bump` on a thread of the pipeline's: whole, or (with
  /// `rowByRow`) row by row into its own rows, counted as they arrive. With
  /// no thread to be had it is read whole by finishBump().
  void readBumpAhead(RowSource& bump, bool rowByRow);
  /// Whether the bump map's rows are arriving row by row, once its header
  /// is read and its rows set aside (waited for); false where it is read
  /// whole or that failed (finishBump() then gives the verdict).
  bool bumpArriving();
  /// Waits for the reading of the bump map begun by readBumpAhead() to end,
  /// reading it whole on this thread where no thread of its own read it.
  int finishBump();
  /// Reads `bump` whole on this thread.
  int readBump(RowSource& bump);
  /// Starts reading `bump` row by row on a thread of the pipeline's into a
  /// ring of rows of the pipeline's own, a row's place taken again once no
  /// band still to be blended reads it: a band of rows [first, last) reads
  /// the bump rows first - 1 to last - 1 (a detail map's stage, the rows
  /// first to last - 1 alone). Where the blend wraps at the edges
  /// (row 0 reads the last row too), `lastRowFirst`, another reading of the
  /// same file, is decoded to its end first, keeping only its last row; the
  /// ring's own last row must match it, else the reading is given up as
  /// changed (bumpChanged()). A ring that holds every row needs no first
  /// reading: it is not read. With no thread to be had it is read whole by
  /// finishBump(), as readBumpAhead()'s.
  void readBumpInRing(RowSource& bump, RowSource* lastRowFirst);
  /// The bump map's rows for the blend (one pointer per row): the ring's,
  /// once bumpArriving(), else the source's.
  const unsigned char* const* bumpRows() const;
  /// Whether the bump map is read into the ring: its rows are then not kept
  /// once the run is over.
  bool bumpInRing() const { return bumpInRing_; }
  /// After finishBump(): the bump map's two readings differed (the file
  /// changed between them) or its first failed, so the run was stopped; the
  /// second's verdict stands for the file as it was then.
  bool bumpChanged();

  // The normal map ------------------------------------------------------------

  /// Reads `normal` whole on this thread: its rows are then all decoded.
  int readNormalWhole(RowSource& normal);
  /// Reads what comes before `normal`'s rows, then decodes them one by one
  /// into a ring of `ringRows` rows (0: ringRowsFor()'s), on a thread of the
  /// pipeline's (or on the caller's, as the writer needs them, with no
  /// thread to be had). 1 when that could not start, or no memory for the
  /// ring was to be had.
  int readNormalRows(RowSource& normal, std::uint32_t ringRows = 0);
  /// The rest of the normal map is not wanted: still decoded, for the
  /// source's verdict, into one row that nobody reads. Waits for the end of
  /// it; 0 when it was read whole (always, for rows all decoded already).
  int finishNormal();

  // The run -------------------------------------------------------------------

  /// Starts `sink`, blends the normal map's bands with `blend` as they are
  /// decoded, on worker threads (up to `workers`, added only while the
  /// writer finds the blend behind it, so a slower sink ties up no more
  /// processors than it needs; none is fine: this thread then blends), makes
  /// the choices the sink asks for ahead, and writes the rows in order
  /// through `sink` on this thread (a sink of several passes once all rows
  /// are final, which needs the rows all decoded: over a ring it is
  /// refused). 0 when every row was written; 1 when a source, the blend or
  /// the sink failed first. Called once, after a readNormal...().
  int run(const BlendStage& blend, unsigned workers, RowSink& sink);

 private:
  /// Where the pipeline is. It only moves forward (down this list):
  enum class State {
    kReading,   // the sources are read; nothing is blended yet
    kBlending,  // run(): bands are blended and written as they are due
    kStopped,   // no band is begun any more: a failure, or the run's end
    kDraining,  // and the rest of the normal map is read into a spare row
  };
  /// How a source's rows are read.
  enum class Reader {
    kAllThere,  // decoded already (or not read through the pipeline)
    kThread,    // on a thread of the pipeline's
    kCaller,    // on the caller's thread, when due
  };
  /// A source's reading, under the lock.
  struct Progress {
    Reader reader = Reader::kAllThere;
    bool started = true;  // past what comes before the rows
    bool ended = true;
    int status = 0;
  };

  bool startThread(std::thread& thread, std::function<void()> body);
  void stopLocked(State state);
  void setUp(RowSource& normal);
  void readBumpOnThread();
  int setUpBumpRing(RowSource& bump);
  void keepLastBumpRow();
  int readBumpRows(RowSource& bump);
  unsigned char* bumpRowFor(std::uint32_t y);
  void bumpFreedLocked();
  // The last row is read first, by a reading of its own.
  bool lastRowFirst() const { return bumpFirst_ && !bumpWhole_; }
  void bumpRowsLocked(std::uint32_t rows);
  void bumpEnded(int status);
  bool writeRows(RowSink& sink, int passes);

  bool waitFinal(std::uint32_t rows);
  void setStages(const BlendStage& blend, unsigned workers, const RowChoice* choice);
  std::uint32_t releasedLocked() const;
  bool choiceDueLocked() const;
  bool jobDueLocked() const;
  bool allClaimedLocked() const;
  bool bandDueLocked() const;
  bool bumpReadyLocked(std::uint32_t band) const;
  void lastStageDoneLocked(std::vector<bool>& done, std::uint32_t* doneBands, std::uint32_t band);
  void bandBlendedLocked(std::uint32_t band);
  bool chooseOneBand(std::unique_lock<std::mutex>& lock);
  bool blendOneBand(std::unique_lock<std::mutex>& lock, RangeBlender& blender);
  bool doOneJob(std::unique_lock<std::mutex>& lock, RangeBlender* blender);
  std::uint32_t bandEnd(std::uint32_t band) const;
  bool addWorker();
  void work(RangeBlender& blender);
  void rowsWritten(std::uint32_t rows);

  void decode();
  bool decodeRow(std::unique_lock<std::mutex>& lock, bool mayWait);
  void endDecoding(int status);

  ThreadStart start_;
  // Set up before any thread of the normal map's starts:
  RowSource* normal_ = nullptr;
  RowSource* bump_ = nullptr;
  bool bumpByRows_ = false;         // the bump map's rows arrive one by one
  bool bumpInRing_ = false;         // into bumpRing_
  RowSource* bumpFirst_ = nullptr;  // read first for its last row
  std::uint32_t bumpRingRows_ = 0;
  bool bumpWhole_ = false;  // the ring holds every row (set before bumpArriving())
  std::vector<unsigned char> bumpRing_;
  std::vector<unsigned char*> bumpTable_;  // by row
  std::vector<unsigned char> bumpLast_;    // the last row, read first
  std::vector<unsigned char> bumpSpare_;   // where unwanted bump rows go
  std::uint32_t height_ = 0;
  std::uint32_t bandRows_ = 0;
  std::uint32_t bands_ = 0;
  std::uint32_t ringRows_ = 0;
  std::vector<unsigned char> ring_;
  std::vector<unsigned char*> rows_;
  std::vector<unsigned char> spare_;   // where unwanted rows are decoded
  std::atomic<bool> givingUp_{false};  // the bump map's reading is to stop

  // Set by run() before any worker starts:
  const BlendStage* blend_ = nullptr;
  const RowChoice* choice_ = nullptr;  // the sink's, made ahead
  unsigned maxWorkers_ = 0;
  std::vector<std::thread> workers_;
  std::unique_ptr<RangeBlender> own_;  // the writer's thread's

  // Under mutex_:
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::kReading;
  std::uint64_t changes_ = 0;  // counts every change the writer may wait for
  Progress normalRead_;
  std::uint32_t decoded_ = 0;  // rows [0, decoded_) hold their input
  std::uint32_t nextRow_ = 0;  // the next row the decoder decodes
  Progress bumpRead_;
  std::uint32_t bumpRows_ = 0xffffffffu;  // bump rows [0, bumpRows_) hold their input
  bool bumpLastKnown_ = false;            // bumpLast_ holds the last row
  bool bumpChanged_ = false;
  bool bumpUnwanted_ = false;       // finishBump() was called
  std::uint32_t bumpFree_ = 0;      // bump rows [0, bumpFree_) no band to come reads
  std::uint32_t bumpResumeAt_ = 0;  // bumpFree_ the waiting bump reader wants, else 0
  std::uint32_t blendPrefix_ = 0;   // bands [0, blendPrefix_) are blended
  std::uint32_t nextBand_ = 0;      // the next band to blend
  std::vector<bool> blended_;       // by band
  std::uint32_t blendedBands_ = 0;  // bands [0, blendedBands_) are all blended
  std::uint32_t finalRows_ = 0;     // rows [0, finalRows_) are final
  std::vector<int> choices_;        // by row, where choice_ is made
  std::vector<bool> chosen_;        // by band, likewise
  std::uint32_t nextChoice_ = 0;    // the next band whose choices to make
  std::uint32_t chosenBands_ = 0;   // bands [0, chosenBands_) have their choices
  std::uint32_t written_ = 0;
  std::uint32_t resumeAt_ = 0;  // written_ the waiting decoder wants, else 0

  std::thread decoder_;
  std::thread bumpReader_;
};
