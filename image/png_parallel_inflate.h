// One zlib stream inflated on several threads: the compressed bytes read
// ahead in pieces, each piece after the first decoded from the first
// plausible block start in it with the bytes before it unknown (markers),
// and joined in order: a piece's guessed start must be exactly where the
// decoding of the piece before it ended, else it is decoded again from
// there, on the caller's thread, with the bytes before it known.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "workers/thread_start.h"

namespace normweave {
class WorkerPool;
}

namespace pnginflate {

struct ParallelInflateOptions {
  unsigned threads = 1;  // worker threads, besides the caller's
  ThreadStart start;     // how they start (unset: std::thread)
  // A piece's compressed bytes: it is searched for its start there, and
  // decoded to the first block end past them.
  std::size_t pieceBytes = std::size_t{1} << 20;
  // How far past a piece the block at its end may run.
  std::size_t tailBytes = std::size_t{1} << 18;
  // Pieces read and handed to the threads ahead of the one being read out;
  // 0: the threads and two more.
  std::size_t piecesAhead = 0;
  // The whole output and stream expected, for the first allocations (0:
  // not known).
  std::uint64_t expectedOutput = 0;
  std::uint64_t expectedInput = 0;
};

/// What the decoding did, for tests and measurements.
struct ParallelInflateStats {
  std::size_t pieces = 0;
  std::size_t rejected = 0;       // starts found that failed to decode
  std::size_t missed = 0;         // guessed starts that were not where the piece before ended
  std::size_t redecoded = 0;      // pieces decoded again on the caller's thread
  std::size_t markedSymbols = 0;  // output decoded before its window was known
};

class ParallelInflater {
 public:
  /// Reads up to `length` bytes of the stream into `out`, `*got` of them;
  /// fewer at the stream's end only. False where reading fails.
  using Read = std::function<bool(unsigned char* out, std::size_t length, std::size_t* got)>;

  ParallelInflater();
  ~ParallelInflater();
  ParallelInflater(const ParallelInflater&) = delete;
  ParallelInflater& operator=(const ParallelInflater&) = delete;

  /// Starts the threads; false where none can be had (nothing is read).
  bool start(const ParallelInflateOptions& options, Read read);

  /// The output bytes [at, at + length), in place or copied to `scratch`
  /// (`length` bytes); `at` is never below an earlier call's. Null where
  /// the stream is wrong or ends before, reading fails, or memory runs out;
  /// every later call then fails too.
  const unsigned char* outputAt(std::uint64_t at, std::size_t length, unsigned char* scratch);

  /// Whether the stream, read to its end, ended after exactly `total`
  /// bytes of output with its adler32 and nothing after it.
  bool finish(std::uint64_t total);

  const ParallelInflateStats& stats() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace pnginflate
