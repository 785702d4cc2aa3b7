#include "image/png_inflate_pieces.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "cpu/bits.h"
#include "image/png_inflate_tables.h"

namespace pnginflate {

// The bit reader over a piece's input, whose padding lets every read load a
// whole word: bits least significant first, at least 56 in the buffer after
// a refill.
struct PieceDecoder::Bits : BitBuffer {
  const unsigned char* data;
  const unsigned char* in;

  Bits(const unsigned char* start, std::uint64_t bit) : data(start), in(start + bit / 8) {
    refill();
    drop(static_cast<unsigned>(bit & 7));
  }
  std::uint64_t position() const {
    return static_cast<std::uint64_t>(in - data) * 8 - static_cast<std::uint64_t>(count);
  }
  void refill() {
    buffer |= load64(in) << count;
    in += (63 - count) >> 3;
    count |= 56;
  }
};

namespace {

// A match copied between marked symbols as copyMatch() copies bytes: whole
// blocks of 8 where the source is that far back, else the first repeats of
// the pattern one at a time and blocks of 8 from a whole number of them
// back. Writes up to 8 symbols past the end.
inline void copyMatch(std::uint16_t* dst, std::size_t distance, std::size_t length) {
  constexpr std::size_t kBlock = 8;
  const std::uint16_t* src = dst - distance;
  if (distance >= kBlock) {
    for (std::size_t i = 0; i < length; i += kBlock) {
      std::memcpy(dst + i, src + i, kBlock * sizeof(std::uint16_t));
    }
    return;
  }
  const std::size_t period = distance * ((kBlock + distance - 1) / distance);
  std::size_t i = 0;
  for (; i < period && i < length; ++i) dst[i] = src[i];
  for (; i < length; i += kBlock) {
    std::memcpy(dst + i, dst + i - period, kBlock * sizeof(std::uint16_t));
  }
}

}  // namespace

bool zlibHeaderWithWholeWindow(const PieceInput& input) {
  if (input.size < 2) return false;
  const std::uint32_t cmf = input.data[0];
  const std::uint32_t flg = input.data[1];
  return (cmf << 8 | flg) % 31 == 0 && (cmf & 15) == 8 && (cmf >> 4) == 7 && (flg & 0x20) == 0;
}

namespace {

// Kraft sums (in 128ths) of four 3-bit code lengths, 0 meaning unused.
struct KraftSums {
  std::uint16_t sums[4096];
  KraftSums() {
    for (unsigned fields = 0; fields < 4096; ++fields) {
      unsigned sum = 0;
      for (unsigned i = 0; i < 4; ++i) {
        const unsigned length = (fields >> (3 * i)) & 7;
        if (length != 0) sum += 128u >> length;
      }
      sums[fields] = static_cast<std::uint16_t>(sum);
    }
  }
};

// The bits found at once: six bytes' worth.
constexpr unsigned kScanBits = 48;

// The bits from byte `q` on (1 << offset, kScanBits of them) where a dynamic
// block header could start, by its type (2) and its code counts (at most
// 286 literal/length and 30 distance codes), all at once: most fail here.
std::uint64_t dynamicCandidates(const unsigned char* data, std::uint64_t q) {
  const std::uint64_t v = load64(data + q);
  std::uint64_t m = ~(v >> 1) & (v >> 2);                // type bits 0, 1
  m &= ~((v >> 4) & (v >> 5) & (v >> 6) & (v >> 7));     // not 30 or 31 literal counts
  m &= ~((v >> 9) & (v >> 10) & (v >> 11) & (v >> 12));  // nor distance counts
  return m & ((std::uint64_t{1} << kScanBits) - 1);
}

// Whether the dynamic block header at bit `b` has a complete code-length
// code, which most of those candidates lack.
bool completeCodeLengthCode(const unsigned char* data, std::uint64_t b) {
  static const KraftSums kraft;
  const std::uint64_t v = load64(data + b / 8) >> (b & 7);
  const unsigned count = static_cast<unsigned>((v >> 13) & 15) + 4;
  const std::uint64_t w =
      (load64(data + (b + 17) / 8) >> ((b + 17) & 7)) & ((std::uint64_t{1} << (3 * count)) - 1);
  const unsigned sum = kraft.sums[w & 4095] + kraft.sums[(w >> 12) & 4095] +
                       kraft.sums[(w >> 24) & 4095] + kraft.sums[(w >> 36) & 4095] +
                       kraft.sums[(w >> 48) & 4095];
  return sum == 128;
}

// A stored block's length field at byte `q`: the length, its complement,
// and two zero bits before it (the end of the block type or the padding).
bool plausibleStored(const unsigned char* data, std::uint64_t q) {
  if (q == 0 || (data[q - 1] & 0xc0) != 0) return false;
  const unsigned length = data[q] | unsigned{data[q + 1]} << 8;
  const unsigned inverse = data[q + 2] | unsigned{data[q + 3]} << 8;
  return length == (~inverse & 0xffff);
}

// Whether a dynamic block header at bit `b` is one zlib would read: its
// code lengths and the codes they make.
bool readableDynamic(const PieceInput& input, std::uint64_t b,
                     std::unique_ptr<HuffmanTable[]>* tables) {
  if (!*tables) tables->reset(new (std::nothrow) HuffmanTable[2]);
  if (!*tables) return false;
  PieceDecoder::Bits bits(input.data, b + 3);
  DynamicLengths lengths;
  return readDynamicLengths(bits, &(*tables)[0], &lengths) &&
         buildDynamicTables(lengths, &(*tables)[0], &(*tables)[1]) &&
         bits.position() <= std::uint64_t{input.size} * 8;
}

}  // namespace

BlockStart findBlock(const PieceInput& input, std::uint64_t from, std::uint64_t to) {
  to = std::min(to, std::uint64_t{input.size} * 8);
  std::unique_ptr<HuffmanTable[]> tables;  // for the few that pass the first looks
  for (std::uint64_t q = from / 8; q * 8 < to; q += kScanBits / 8) {
    std::uint64_t stored = 0;  // the length fields' first bits
    for (unsigned j = 0; j < kScanBits / 8; ++j) {
      if (plausibleStored(input.data, q + j)) stored |= std::uint64_t{1} << (8 * j);
    }
    std::uint64_t candidates = dynamicCandidates(input.data, q) | stored;
    if (q * 8 < from) candidates &= ~std::uint64_t{0} << (from - q * 8);
    while (candidates != 0) {
      const unsigned k = normweave::trailingZeroBits(candidates);
      candidates &= candidates - 1;
      const std::uint64_t b = q * 8 + k;
      if (b >= to) return BlockStart{to, false};
      if ((stored >> k) & 1) return BlockStart{b, true};
      if (completeCodeLengthCode(input.data, b) && readableDynamic(input, b, &tables)) {
        return BlockStart{b, false};
      }
    }
  }
  return BlockStart{to, false};
}

bool startsAt(const PieceInput& input, const BlockStart& start, std::uint64_t bit) {
  if (!start.stored) return start.bit == bit;
  if (bit + 3 > start.bit || (bit + 3 + 7) / 8 * 8 != start.bit) return false;
  const std::uint64_t v = load64(input.data + bit / 8) >> (bit & 7);
  return (v & ((std::uint64_t{1} << (start.bit - bit)) - 1)) == 0;
}

template <typename T>
bool PieceDecoder::Grown<T>::reserve(std::size_t wanted, std::size_t keep) {
  if (wanted <= capacity) return true;
  std::unique_ptr<T[]> grown(new (std::nothrow) T[wanted]);
  if (!grown) return false;
  if (keep > 0) std::memcpy(grown.get(), data.get(), keep * sizeof(T));
  data = std::move(grown);
  capacity = wanted;
  return true;
}

bool PieceDecoder::startMarked(std::size_t outputHint) {
  if (!marked_.reserve(kWindowBytes + outputHint + outputHint / 4 + 1024, 0)) return false;
  for (std::size_t k = 0; k < kWindowBytes; ++k) {
    marked_.data[k] = static_cast<std::uint16_t>(kMarker + k);
  }
  bytesUsed_ = false;
  pos_ = kWindowBytes;
  lowest_ = 0;
  lastMarker_ = kWindowBytes - 1;
  markedCount_ = 0;
  return true;
}

bool PieceDecoder::startBytes(const unsigned char* window, std::size_t windowSize,
                              std::size_t outputHint) {
  windowSize = std::min(windowSize, kWindowBytes);
  if (!bytes_.reserve(kWindowBytes + outputHint + 1024, 0)) return false;
  if (windowSize > 0)
    std::memcpy(bytes_.data.get() + kWindowBytes - windowSize, window, windowSize);
  bytesUsed_ = true;
  pos_ = kWindowBytes;
  lowest_ = kWindowBytes - windowSize;
  markedCount_ = 0;
  return true;
}

// The last kWindowBytes symbols are all bytes: decoding goes on in bytes,
// with those as the window.
bool PieceDecoder::switchToBytes() {
  markedCount_ = pos_ - kWindowBytes;
  const std::size_t left = hint_ > markedCount_ ? hint_ - markedCount_ : std::size_t{1} << 16;
  if (!bytes_.reserve(kWindowBytes + left + 1024, 0)) return false;
  const std::uint16_t* from = marked_.data.get() + pos_ - kWindowBytes;
  for (std::size_t i = 0; i < kWindowBytes; ++i) {
    bytes_.data[i] = static_cast<unsigned char>(from[i]);
  }
  bytesUsed_ = true;
  pos_ = kWindowBytes;
  lowest_ = 0;
  return true;
}

PieceDecoder::End PieceDecoder::decode(const PieceInput& input, BlockStart start,
                                       std::uint64_t stopBit, const unsigned char* window,
                                       std::size_t windowSize, std::size_t outputHint) {
  const std::uint64_t bit = start.bit;
  input_ = &input;
  hint_ = outputHint;
  endBit_ = bit;
  if (!dynamic_) dynamic_.reset(new (std::nothrow) HuffmanTable[2]);
  if (!dynamic_) return End::kError;
  const bool started =
      window ? startBytes(window, windowSize, outputHint) : startMarked(outputHint);
  if (!started || bit >= std::uint64_t{input.size} * 8) return End::kError;
  Bits bits(input.data, bit);
  for (bool first = true;; first = false) {
    bool final = false;
    bool ok = first && start.stored ? stored(bits) : block(bits, &final);
    // Stored blocks bring no markers.
    if (ok && !bytesUsed_ && pos_ - lastMarker_ > kWindowBytes) ok = switchToBytes();
    if (!bytesUsed_) markedCount_ = pos_ - kWindowBytes;
    endBit_ = bits.position();
    if (!ok) return End::kError;
    if (final) return End::kFinal;
    if (endBit_ >= stopBit) return End::kBoundary;
  }
}

// One whole block, its header first.
bool PieceDecoder::block(Bits& bits, bool* final) {
  const std::uint64_t end = std::uint64_t{input_->size} * 8;
  if (bits.position() + 3 > end) return false;
  bits.refill();
  *final = bits.take(1) != 0;
  const std::uint32_t type = bits.take(2);
  bool ok = false;
  if (type == 0) {
    ok = stored(bits);
  } else if (type == 1) {
    literals_ = &fixedTables().literals;
    distances_ = &fixedTables().distances;
    ok = codes(bits);
  } else if (type == 2) {
    DynamicLengths lengths;
    ok = readDynamicLengths(bits, &dynamic_[0], &lengths) &&
         buildDynamicTables(lengths, &dynamic_[0], &dynamic_[1]);
    literals_ = &dynamic_[0];
    distances_ = &dynamic_[1];
    ok = ok && codes(bits);
  }
  return ok && bits.position() <= end;
}

bool PieceDecoder::stored(Bits& bits) {
  bits.drop(static_cast<unsigned>(bits.count) & 7);
  bits.refill();
  const std::uint32_t length = bits.take(16);
  const std::uint32_t inverse = bits.take(16);
  if (length != (~inverse & 0xffff)) return false;
  const std::uint64_t at = bits.position() / 8;
  if (at + length > input_->size) return false;
  const unsigned char* from = input_->data + at;
  const std::size_t wanted = pos_ + length + 1024;
  if (bytesUsed_) {
    if (wanted > bytes_.capacity && !bytes_.reserve(std::max(bytes_.capacity * 2, wanted), pos_)) {
      return false;
    }
    std::memcpy(bytes_.data.get() + pos_, from, length);
  } else {
    if (wanted > marked_.capacity &&
        !marked_.reserve(std::max(marked_.capacity * 2, wanted), pos_)) {
      return false;
    }
    for (std::uint32_t i = 0; i < length; ++i) marked_.data[pos_ + i] = from[i];
  }
  pos_ += length;
  bits = Bits(input_->data, (at + length) * 8);
  return true;
}

// A block's codes, into the marked symbols or the bytes, to its end.
bool PieceDecoder::codes(Bits& bits) {
  for (;;) {
    const Step step =
        bytesUsed_ ? codesInto(bits, bytes_.data.get()) : codesInto(bits, marked_.data.get());
    if (step == Step::kEndOfBlock) return true;
    if (step == Step::kError) return false;
    if (step == Step::kSwitch) {
      if (!switchToBytes()) return false;
      continue;
    }
    const bool grown = bytesUsed_ ? bytes_.reserve(bytes_.capacity * 2, pos_)
                                  : marked_.reserve(marked_.capacity * 2, pos_);
    if (!grown) return false;
  }
}

// Codes until the block ends, the room runs short (kGrow), the marked
// symbols' window holds no marker (kSwitch) or the stream is found wrong.
template <typename T>
PieceDecoder::Step PieceDecoder::codesInto(Bits& bits, T* out) {
  constexpr bool kMarking = std::is_same<T, std::uint16_t>::value;
  const std::size_t capacity = kMarking ? marked_.capacity : bytes_.capacity;
  const std::size_t limit = capacity - 258 - kCopySlack;
  const unsigned char* inLimit = input_->data + input_->size + 8;
  const HuffmanTable& lit = *literals_;
  const HuffmanTable& dist = *distances_;
  std::size_t pos = pos_;
  Step step = Step::kGrow;
  while (pos < limit) {
    if (bits.in > inLimit) return Step::kError;  // read past the input
    if (kMarking && pos - lastMarker_ > kWindowBytes) {
      step = Step::kSwitch;
      break;
    }
    bits.refill();
    std::uint32_t e = bits.decode<kLiteralRootBits>(lit);
    std::uint32_t kind = kindOf(e);
    if (kind == kLiteral) {
      out[pos++] = static_cast<T>(valueOf(e));
      e = bits.decode<kLiteralRootBits>(lit);
      kind = kindOf(e);
      if (kind == kLiteral) {
        out[pos++] = static_cast<T>(valueOf(e));
        continue;
      }
      bits.refill();
    }
    if (kind != kBase) {
      if (kind != kEnd) return Step::kError;
      step = Step::kEndOfBlock;
      break;
    }
    const std::size_t length = valueOf(e) + bits.take(extraOf(e));
    const std::uint32_t d = bits.decode<kDistanceRootBits>(dist);
    if (kindOf(d) != kBase) return Step::kError;
    const std::size_t distance = valueOf(d) + bits.take(extraOf(d));
    if (distance > pos - lowest_) return Step::kError;
    copyMatch(out + pos, distance, length);
    if (kMarking && pos - distance <= lastMarker_) {
      for (std::size_t i = pos + length; i-- > pos;) {
        if (out[i] >= kMarker) {
          lastMarker_ = i;
          break;
        }
      }
    }
    pos += length;
  }
  pos_ = pos;
  return step;
}

bool PieceDecoder::resolve(const std::uint16_t* marked, std::size_t count,
                           const unsigned char* window, std::size_t windowSize,
                           unsigned char* out) {
  if (windowSize >= kWindowBytes) {
    // Every symbol names a known byte: one look-up each.
    unsigned char bytes[kMarker + kWindowBytes];
    for (std::uint32_t s = 0; s < kMarker; ++s) bytes[s] = static_cast<unsigned char>(s);
    std::memcpy(bytes + kMarker, window, kWindowBytes);
    for (std::size_t i = 0; i < count; ++i) out[i] = bytes[marked[i]];
    return true;
  }
  const std::size_t unknown = kWindowBytes - windowSize;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t s = marked[i];
    if (s < kMarker) {
      out[i] = static_cast<unsigned char>(s);
      continue;
    }
    const std::size_t k = s - kMarker;
    if (k < unknown) return false;
    out[i] = window[k];
  }
  return true;
}

}  // namespace pnginflate
