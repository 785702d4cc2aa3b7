// A deflate compressor that writes, bit for bit, the zlib stream zlib's own
// deflate writes at one of its lazy-matching levels (4 to 9), fed the same
// calls: write() is one deflate(Z_NO_FLUSH) with the given input, finish()
// is deflate(Z_FINISH). The stream does not depend on the size of the
// caller's output buffer, so the bytes are collected here and taken by the
// caller as it pleases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace normweave {

struct DeflateSettings {
  int level = 6;         // 4..9: zlib's lazy matcher and its table of limits
  int windowBits = 15;   // 8..15; 8 is written as 9, as zlib does
  int memLevel = 8;      // 1..9: the hash table and the symbol buffer
  bool filtered = true;  // Z_FILTERED (short matches dropped), else Z_DEFAULT_STRATEGY
};

// Whether the settings are ones this compressor writes.
bool deflateSettingsSupported(const DeflateSettings& settings);

// The window bits libpng asks zlib for when it compresses an image of
// imageBytes filtered bytes, starting from windowBits.
int libpngWindowBits(std::size_t imageBytes, int windowBits = 15);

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

struct ParallelDeflateOptions {
  unsigned threads = 1;
  std::size_t segmentBytes = 0;                  // each thread's share of the input; 0 chooses
  std::size_t joinReach = std::size_t{1} << 16;  // positions of a segment where a join is sought
};

// What the parallel compressor did, for measurements and tests.
struct ParallelDeflateStats {
  std::size_t segments = 0;
  std::size_t met = 0;           // segment parses joined to the one before
  std::size_t unmet = 0;         // parses that went on serially past a segment
  std::size_t joinBytesMax = 0;  // the farthest into a segment a join was found
  std::size_t blocks = 0;
  bool serial = false;  // made by ZlibDeflater alone
};

// The stream ZlibDeflater writes when fed data in calls of these sizes
// (then finished), made on options.threads threads. The whole input is in
// memory. Throws std::invalid_argument for settings that are not supported.
std::vector<std::uint8_t> deflateInParallel(const std::uint8_t* data,
                                            const std::vector<std::size_t>& calls,
                                            const DeflateSettings& settings,
                                            const ParallelDeflateOptions& options,
                                            ParallelDeflateStats* stats = nullptr);

// The adler32 of data, continued from adler (1 for a new stream).
std::uint32_t adler32Update(std::uint32_t adler, const std::uint8_t* data, std::size_t size);

}  // namespace normweave
