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
    written_ += bits;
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
    written_ = (written_ + 7) & ~std::uint64_t{7};
    while (count_ > 0) {
      out_->push_back(static_cast<std::uint8_t>(buffer_));
      buffer_ >>= 8;
      count_ = count_ > 8 ? count_ - 8 : 0;
    }
    buffer_ = 0;
  }
  // Whole bytes, only when aligned.
  void putByte(std::uint8_t b) {
    out_->push_back(b);
    written_ += 8;
  }
  void putBytes(const std::uint8_t* data, std::size_t size) {
    out_->insert(out_->end(), data, data + size);
    written_ += 8 * static_cast<std::uint64_t>(size);
  }
  // Appends the first `bits` bits of the bytes another writer wrote.
  void putBits(const std::uint8_t* bytes, std::uint64_t bits) {
    // Whole 64-bit words in one append: each takes the bits held (fewer
    // than 32) in front of it and leaves as many of its own held.
    if (const auto words = static_cast<std::size_t>(bits / 64)) {
      const std::size_t at = out_->size();
      out_->resize(at + 8 * words);
      std::uint8_t* to = out_->data() + at;
      const unsigned shift = count_;
      std::uint64_t held = buffer_;
      for (std::size_t i = 0; i < words; ++i, bytes += 8, to += 8) {
        const std::uint64_t word = load64(bytes);
        store64(to, held | word << shift);
        held = shift ? word >> (64 - shift) : 0;
      }
      buffer_ = held;
      written_ += 64 * static_cast<std::uint64_t>(words);
      bits -= 64 * static_cast<std::uint64_t>(words);
    }
    for (; bits >= 8; bits -= 8, ++bytes) put(bytes[0], 8);
    if (bits) put(bytes[0] & ((1u << bits) - 1), static_cast<unsigned>(bits));
  }
  std::uint64_t bitsWritten() const { return written_; }

 private:
  // Little-endian, whatever the host (compilers make each one move).
  static std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
  }
  static void store64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
  }

  std::vector<std::uint8_t>* out_;
  std::uint64_t buffer_ = 0;
  unsigned count_ = 0;
  std::uint64_t written_ = 0;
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

// The two halves of writeBlock. writeCodedBlock writes the block with fixed
// or dynamic codes and returns false, or writes nothing and returns true
// where zlib would store it (only if storedPossible). A stored block
// depends on the bit position it starts at (it pads to a byte); a coded
// block does not, so coded blocks can be written apart and joined.
bool writeCodedBlock(BitWriter& bits, const Symbol* symbols, std::size_t count, bool storedPossible,
                     std::size_t storedLen, bool last);
void writeStoredBlock(BitWriter& bits, const std::uint8_t* stored, std::size_t storedLen,
                      bool last);
// A stored block's header, up to its bytes (which the caller then puts).
void writeStoredHeader(BitWriter& bits, std::size_t storedLen, bool last);

}  // namespace normweave::deflate_detail
