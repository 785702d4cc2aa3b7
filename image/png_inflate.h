// A streaming inflate of one zlib stream (RFC 1950 around RFC 1951), for the
// image data of a PNG file: input is appended as it arrives, output is asked
// for up to a count of bytes and read from a window the inflater keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pnginflate {

/// One decoding table's entries (a root table, then its subtables).
struct HuffmanTable {
  static constexpr int kMaxEntries = 1024 + 288 * 32;
  std::uint32_t entries[kMaxEntries];
  int rootBits = 0;
};

/// Builds the table of a canonical code from its `count` code lengths, with
/// `rootBits` bits looked up at once. `values` gives each symbol's entry
/// payload (kind and value, see png_inflate.cpp). Returns false for an
/// over-subscribed code, or an incomplete one other than a single code of one
/// bit when `oneCodeAllowed` (what zlib accepts).
bool buildTable(const unsigned char* lengths, int count, const std::uint32_t* values, int rootBits,
                bool oneCodeAllowed, HuffmanTable* table);

class Inflater {
 public:
  enum class Status { kNeedInput, kReached, kEnd, kError };

  /// `windowBytes`: room for the output kept readable, at least the 32 KiB a
  /// distance may reach back plus what the caller reads behind the newest
  /// byte, plus 512. Returns false when the memory is not to be had.
  bool start(std::size_t windowBytes);

  /// Room for up to `length` more input bytes (the unread ones moved to the
  /// front first); null when the memory is not to be had. commitInput(n)
  /// then adds the first n of them.
  unsigned char* inputSpace(std::size_t length);
  void commitInput(std::size_t length) { inEnd_ += length; }
  /// No more input will come: a stream that wants more is truncated.
  void endInput() { inputEnded_ = true; }
  /// Unread input bytes, those held in the bit buffer included.
  std::size_t unreadInput() const { return inEnd_ - inPos_ + bitCount_ / 8; }

  /// Decodes until `target` bytes have come out in all (or more: a match is
  /// written whole), the stream ends, more input is wanted (kNeedInput:
  /// fewer than a block header's worth is left and more may come) or the
  /// stream is found wrong. The adler32 at the end is checked.
  Status inflateTo(std::uint64_t target);

  /// Bytes out so far, and the one at absolute position `at`, which must be
  /// at or after the last position given to keepFrom() and below produced().
  std::uint64_t produced() const { return outBase_ + outPos_; }
  const unsigned char* outputAt(std::uint64_t at) const { return out_.get() + (at - outBase_); }
  /// Output before `at` may be dropped once no distance reaches it.
  void keepFrom(std::uint64_t at) { keepFrom_ = at; }

  /// Whether the stream has ended with its checksum.
  bool ended() const { return state_ == State::kDone; }

 private:
  enum class State { kHeader, kBlock, kStored, kCodes, kCheck, kDone, kError };

  struct Bits;
  bool makeRoom();
  void updateAdler();
  Status step(std::uint64_t target);
  bool readHeader(Bits& bits);
  bool readBlockHeader(Bits& bits);
  bool readDynamicTables(Bits& bits);
  bool copyStored(Bits& bits);
  bool decodeCodes(Bits& bits, std::uint64_t target);
  bool decodeOne(Bits& bits);
  bool readCheck(Bits& bits);
  bool fail() {
    state_ = State::kError;
    return false;
  }

  std::unique_ptr<unsigned char[]> in_;
  std::size_t inCapacity_ = 0;
  std::size_t inPos_ = 0;
  std::size_t inEnd_ = 0;
  bool inputEnded_ = false;
  std::uint64_t bitBuffer_ = 0;
  unsigned bitCount_ = 0;

  std::unique_ptr<unsigned char[]> out_;
  std::size_t outCapacity_ = 0;
  std::size_t outPos_ = 0;
  std::uint64_t outBase_ = 0;  // the absolute position of out_[0]
  std::uint64_t keepFrom_ = 0;
  std::uint64_t window_ = 32768;  // the farthest the stream's header lets a distance reach

  std::uint32_t adlerA_ = 1;
  std::uint32_t adlerB_ = 0;
  std::size_t adlerPos_ = 0;  // out_ offset up to which the checksum is taken

  State state_ = State::kHeader;
  bool finalBlock_ = false;
  std::uint32_t storedLeft_ = 0;
  const HuffmanTable* literals_ = nullptr;
  const HuffmanTable* distances_ = nullptr;
  std::unique_ptr<HuffmanTable[]> dynamic_;  // literal/length, then distance
};

/// The adler32 of `length` bytes continued from (a, b).
void adler32Update(std::uint32_t* a, std::uint32_t* b, const unsigned char* data,
                   std::size_t length);

}  // namespace pnginflate
