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
  bool bumpByRows_ = false;  // the bump map's rows arrive one by one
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
  std::uint32_t nextBand_ = 0;            // the next band to blend
  std::vector<bool> blended_;             // by band
  std::uint32_t blendedBands_ = 0;        // bands [0, blendedBands_) are all blended
  std::uint32_t finalRows_ = 0;           // rows [0, finalRows_) are final
  std::vector<int> choices_;              // by row, where choice_ is made
  std::vector<bool> chosen_;              // by band, likewise
  std::uint32_t nextChoice_ = 0;          // the next band whose choices to make
  std::uint32_t chosenBands_ = 0;         // bands [0, chosenBands_) have their choices
  std::uint32_t written_ = 0;
  std::uint32_t resumeAt_ = 0;  // written_ the waiting decoder wants, else 0

  std::thread decoder_;
  std::thread bumpReader_;
};
