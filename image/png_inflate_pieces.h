// A stretch of a deflate stream decoded on its own, from a block start in the
// middle of the stream: found by a search for a plausible dynamic block
// header, or known. References into the 32 KiB before the start, whose
// bytes may not be known yet, are kept as markers until they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "image/png_inflate.h"

namespace pnginflate {

/// The farthest a distance reaches back.
constexpr std::size_t kWindowBytes = 32768;
/// A marked symbol is a byte (below kMarker) or the byte k of the window
/// before the start (kMarker + k, k = 0 the oldest).
constexpr std::uint32_t kMarker = 256;
/// Readable bytes after a piece's input, for whole-word reads and a block
/// header read past its end (what is there does not matter).
constexpr std::size_t kPiecePadding = 1024;

/// Input bits [0, 8 * size), and kPiecePadding readable bytes after them.
struct PieceInput {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

/// Where a block starts: at a bit, or, for a stored block, at its length
/// field (a byte's first bit), its header being somewhere in the ten bits
/// before.
struct BlockStart {
  std::uint64_t bit = 0;
  bool stored = false;
};

/// The first start in [from, to) of a block that zlib would accept the
/// beginning of: a dynamic block header (its code-length code complete, its
/// literal and distance codes as zlib takes them), or a stored block's
/// length and its complement after two zero bits. Its bit is `to` where
/// there is none.
BlockStart findBlock(const PieceInput& input, std::uint64_t from, std::uint64_t to);

/// Whether a block that starts at `bit` is the one found at `start`: the
/// same bit, or, for a stored block, a header there (not the final block)
/// padded with zeros to its length field.
bool startsAt(const PieceInput& input, const BlockStart& start, std::uint64_t bit);

/// Whether the two bytes at the start of `input` are a zlib header with a
/// 32 KiB window and no dictionary.
bool zlibHeaderWithWholeWindow(const PieceInput& input);

class PieceDecoder {
 public:
  enum class End { kBoundary, kFinal, kError };

  /// Decodes the blocks from `start` on (a stored block's taken as not the
  /// final one) until one ends at or after `stopBit`
  /// (kBoundary) or the final one ends (kFinal); kError for a stream zlib
  /// refuses, input that runs out, or memory not to be had. With `window`
  /// null, the bytes before the start are unknown and kept as markers;
  /// else they are the `windowSize` (at most kWindowBytes) bytes there, the
  /// stream's whole output before the start when fewer. `outputHint`: the
  /// output expected, for the first allocation.
  End decode(const PieceInput& input, BlockStart start, std::uint64_t stopBit,
             const unsigned char* window, std::size_t windowSize, std::size_t outputHint);

  /// Where decoding ended: just after the last block decoded.
  std::uint64_t endBit() const { return endBit_; }
  /// The output: first markedCount() marked symbols, decoded while the
  /// window's bytes might matter, then byteCount() bytes.
  std::size_t markedCount() const { return markedCount_; }
  const std::uint16_t* marked() const { return marked_.data.get() + kWindowBytes; }
  std::size_t byteCount() const { return bytesUsed_ ? pos_ - kWindowBytes : 0; }
  const unsigned char* bytes() const { return bytes_.data.get() + kWindowBytes; }
  std::size_t outputSize() const { return markedCount_ + byteCount(); }

  /// Lets go of the marked symbols, once their bytes are had (their count
  /// stays).
  void dropMarked() { marked_ = Grown<std::uint16_t>(); }

  /// The bytes of `count` marked symbols, given the window before their
  /// start (kWindowBytes, of which the last `windowSize` are known); false
  /// where a marker names a byte not known.
  static bool resolve(const std::uint16_t* marked, std::size_t count, const unsigned char* window,
                      std::size_t windowSize, unsigned char* out);

  struct Bits;

 private:
  template <typename T>
  struct Grown {
    std::unique_ptr<T[]> data;
    std::size_t capacity = 0;
    // Room for `wanted` elements, the first `keep` kept; false without memory.
    bool reserve(std::size_t wanted, std::size_t keep);
  };
  enum class Step { kEndOfBlock, kSwitch, kGrow, kError };
  struct Loop;

  bool startMarked(std::size_t outputHint);
  bool startBytes(const unsigned char* window, std::size_t windowSize, std::size_t outputHint);
  bool switchToBytes();
  bool block(Bits& bits, bool* final);
  bool stored(Bits& bits);
  bool codes(Bits& bits);
  template <typename T>
  Step codesInto(Bits& bits, T* out);

  const PieceInput* input_ = nullptr;
  Grown<std::uint16_t> marked_;
  Grown<unsigned char> bytes_;
  bool bytesUsed_ = false;      // decoding into bytes_ (else into marked_)
  std::size_t pos_ = 0;         // the next output's index in the buffer in use
  std::size_t lowest_ = 0;      // bytes: the first index a distance may reach
  std::size_t lastMarker_ = 0;  // marked: no marker after this index
  std::size_t markedCount_ = 0;
  std::size_t hint_ = 0;
  std::uint64_t endBit_ = 0;
  const HuffmanTable* literals_ = nullptr;
  const HuffmanTable* distances_ = nullptr;
  std::unique_ptr<HuffmanTable[]> dynamic_;
};

}  // namespace pnginflate
