// A deflate compressor that writes, bit for bit, the zlib stream zlib's own
// deflate writes at one of its lazy-matching levels (4 to 9), fed the same
// calls: write() is one deflate(Z_NO_FLUSH) with the given input, finish()
// is deflate(Z_FINISH). The stream does not depend on the size of the
// caller's output buffer, so the bytes are collected here and taken by the
// caller as it pleases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "workers/thread_start.h"

namespace normweave {

struct DeflateSettings {
  int level = 6;         // 4..9: zlib's lazy matcher and its table of limits
  int windowBits = 15;   // 8..15; 8 is written as 9, as zlib does
  int memLevel = 8;      // 1..9: the hash table and the symbol buffer
  bool filtered = true;  // Z_FILTERED (short matches dropped), else Z_DEFAULT_STRATEGY
};

// Whether the settings are ones this compressor writes.
bool deflateSettingsSupported(const DeflateSettings& settings);

class ZlibDeflater {
 public:
  // Throws std::invalid_argument for settings that are not supported.
  explicit ZlibDeflater(const DeflateSettings& settings = {});
  ~ZlibDeflater();
  ZlibDeflater(const ZlibDeflater&) = delete;
  ZlibDeflater& operator=(const ZlibDeflater&) = delete;

  // Compresses as one deflate(Z_NO_FLUSH) call given these bytes.
  void write(const std::uint8_t* data, std::size_t size);
  // Ends the stream as deflate(Z_FINISH): the last block and the adler32.
  void finish();
  bool finished() const;

  // The stream's bytes written so far and not yet taken.
  const std::vector<std::uint8_t>& output() const;
  // Moves the bytes written so far into out (replacing its contents).
  void takeOutput(std::vector<std::uint8_t>& out);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// How ParallelZlibDeflater works.
struct ParallelDeflateOptions {
  // 1 (or 0): ZlibDeflater alone, on the caller's thread.
  unsigned threads = 1;
  // The input a thread parses at a time; 0 chooses by the threads started:
  // 256 KiB on 2, 128 KiB on 3 or 4, 64 KiB on more (larger segments cost
  // less processor time, smaller ones keep many threads busy).
  std::size_t segmentBytes = 0;
  // A segment's first positions where its parse is joined to the one
  // before (the parses meet within a few hundred on images).
  std::size_t joinReach = std::size_t{1} << 12;
  // Segments parsed or being parsed that the true parse has not passed;
  // 0 chooses.
  std::size_t segmentsInFlight = 0;
  // The input's length where known (0: not): no more threads are started
  // than it has segments.
  std::size_t inputBytes = 0;
  // Starts a thread running body, or returns false where none can be had
  // (the compressor then goes on with fewer). Unset: a plain std::thread.
  ThreadStart startThread;
};

// What the parallel compressor did, for measurements and tests.
struct ParallelDeflateStats {
  std::size_t segments = 0;
  std::size_t met = 0;                  // segment parses joined to the true one
  std::size_t unmet = 0;                // segments the true parse went through serially
  std::size_t joinPositionsMax = 0;     // the farthest into a segment a join was found
  std::size_t joinPositionsSum = 0;     // over the joins met
  std::size_t windowStartRestarts = 0;  // parses redone where the window's start decided
  std::size_t blocks = 0;
  std::size_t waits = 0;            // write() calls that waited for the threads
  std::size_t segmentsHeldMax = 0;  // the most segments held when write() returned
  std::size_t threads = 0;          // threads started
  bool serial = false;              // made by ZlibDeflater alone
};

// The stream ZlibDeflater writes for the same calls, made on several
// threads as the input arrives: write() and finish() are ZlibDeflater's.
// It holds the segments in flight, not the input: each segment's copy
// (segmentBytes, the one or two windows before it and joinReach after),
// its symbols (at most 4 bytes an input byte), its kept states (4 bytes a
// position of joinReach) and its hash chains (2^(memLevel + 10) bytes and
// sixteen windows), so about segmentsInFlight x (5 x segmentBytes + 930
// KiB) with the defaults, and the blocks being coded (a few to a segment,
// each its bits, at most 2 x 2^(memLevel + 6) bytes, and the symbols of the
// parses it has its own in, kept until it is coded), besides the bytes of
// one call and the output not yet taken; the defaults keep at most 20
// segments of 64 KiB, some 32 MiB, and on 2 to 4 threads, whose segments
// are larger, 4 to 6, some 11 MiB. write() waits for the threads when more
// would be held. Throws std::invalid_argument for settings that are not supported,
// and what the threads threw (std::bad_alloc) from write() or finish().
class ParallelZlibDeflater {
 public:
  ParallelZlibDeflater(const DeflateSettings& settings, const ParallelDeflateOptions& options);
  ~ParallelZlibDeflater();
  ParallelZlibDeflater(const ParallelZlibDeflater&) = delete;
  ParallelZlibDeflater& operator=(const ParallelZlibDeflater&) = delete;

  void write(const std::uint8_t* data, std::size_t size);
  void finish();
  bool finished() const;
  const std::vector<std::uint8_t>& output() const;
  void takeOutput(std::vector<std::uint8_t>& out);
  const ParallelDeflateStats& stats() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The adler32 of data, continued from adler (1 for a new stream).
std::uint32_t adler32Update(std::uint32_t adler, const std::uint8_t* data, std::size_t size);

}  // namespace normweave
