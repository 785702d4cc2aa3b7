// The block layer of the compressor: a block's symbols in, its bits out, as
// zlib's trees.c chooses and writes them (the stored, fixed or dynamic
// choice, the Huffman trees with zlib's heap order, tie-break and length
// limit, the code-length code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace normweave::deflate_detail {

constexpr int kLiterals = 256;
constexpr int kLengthCodes = 29;
constexpr int kLitCodes = kLiterals + 1 + kLengthCodes;  // 286
constexpr int kDistCodes = 30;
constexpr int kBlCodes = 19;
constexpr int kEndBlock = 256;
constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 258;

// Bits written least significant first, as deflate packs them.
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(&out) {}
  void put(std::uint32_t value, unsigned bits) {
    buffer_ |= static_cast<std::uint64_t>(value) << count_;
    count_ += bits;
    if (count_ >= 32) {
      std::uint8_t bytes[4] = {
          static_cast<std::uint8_t>(buffer_), static_cast<std::uint8_t>(buffer_ >> 8),
          static_cast<std::uint8_t>(buffer_ >> 16), static_cast<std::uint8_t>(buffer_ >> 24)};
      out_->insert(out_->end(), bytes, bytes + 4);
      buffer_ >>= 32;
      count_ -= 32;
    }
  }
  // Pads with zero bits to a whole byte and writes out everything held.
  void alignToByte() {
    while (count_ > 0) {
      out_->push_back(static_cast<std::uint8_t>(buffer_));
      buffer_ >>= 8;
      count_ = count_ > 8 ? count_ - 8 : 0;
    }
    buffer_ = 0;
  }
  void putByte(std::uint8_t b) { out_->push_back(b); }  // only when aligned
  void putBytes(const std::uint8_t* data, std::size_t size) {
    out_->insert(out_->end(), data, data + size);
  }
  std::vector<std::uint8_t>& bytes() { return *out_; }

 private:
  std::vector<std::uint8_t>* out_;
  std::uint64_t buffer_ = 0;
  unsigned count_ = 0;
};

// One symbol: a literal (dist 0, lc the byte) or a match (dist 1..32768,
// lc the length minus 3).
struct Symbol {
  std::uint16_t dist;
  std::uint8_t lc;
};

// Writes one block of symbols as zlib's _tr_flush_block does. stored points
// at the block's input bytes (storedLen of them) while they are still in
// the window, else it is null and a stored block is not possible.
void writeBlock(BitWriter& bits, const Symbol* symbols, std::size_t count,
                const std::uint8_t* stored, std::size_t storedLen, bool last);

}  // namespace normweave::deflate_detail
