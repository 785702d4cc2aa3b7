/*
 * Decompresses a zlib stream piece by piece, as far as the caller asks, holding unread input and
 * recent output in buffers of its own. start() allocates these and comes first; the caller then
 * puts bytes where inputSpace() points and calls inflateTo(), which repeats step() until the
 * target is reached, input runs short, the stream ends or an error sticks. The unit a step handles
 * is chosen by state_, and the function that reads the unit sets the state after it. Codes are
 * looked up in tables from buildTable(), made once for the fixed code and anew for a dynamic
 * block. The Adler-32 lags behind the output and is caught up before bytes are dropped or the
 * check is compared.
 */
#include "image/png_inflate.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "image/png_adler_forms.h"
#include "image/png_inflate_tables.h"

namespace pnginflate {

namespace {

// The most input one unit can take (a dynamic block header is below 570
// bytes): with this much unread, a unit never runs out in the middle.
constexpr std::size_t kLookahead = 1024;
// Output room kept free before each step.
constexpr std::size_t kRoom = 1024;

// Huffman codes arrive first bit first while the reader takes bits from the low end, so a table is
// indexed by the reversed code: 110 of length 3 becomes 011, index 3.
std::uint32_t reverseBits(std::uint32_t code, int length) {
  std::uint32_t reversed = 0;
  for (int i = 0; i < length; ++i) reversed |= ((code >> i) & 1) << (length - 1 - i);
  return reversed;
}

}  // namespace

// Entries are made with a code length of zero, which buildTable() fills in by OR. Length symbol
// 265 (index 8) has base 11 and 1 extra bit, so it covers 11 to 12; distance symbol 10 has 10 / 2
// - 1 = 4 extra bits on base 33, so 33 to 48.
Values::Values() {
  static const std::uint16_t lengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                               15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                               67, 83, 99, 115, 131, 163, 195, 227, 258};
  static const std::uint8_t lengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  static const std::uint16_t distanceBase[30] = {
      1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
      193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  for (std::uint32_t s = 0; s < 256; ++s) literals[s] = entry(kLiteral, 0, s);
  literals[256] = entry(kEnd, 0, 0);
  for (int s = 0; s < 29; ++s) literals[257 + s] = entry(kBase, lengthExtra[s], lengthBase[s]);
  // These symbols have codes in the fixed code but no meaning, so decoding one must fail.
  literals[286] = literals[287] = entry(kInvalid, 0, 0);
  for (int s = 0; s < 30; ++s) {
    distances[s] = entry(kBase, s < 4 ? 0 : static_cast<std::uint32_t>(s / 2 - 1), distanceBase[s]);
  }
  distances[30] = distances[31] = entry(kInvalid, 0, 0);
  for (std::uint32_t s = 0; s < 19; ++s) codeLengths[s] = entry(kLiteral, 0, s);
}

const Values& values() {
  // Built on the first call, so fixedTables() can use it whatever the order of static
  // initialization.
  static const Values v;
  return v;
}

// All 288 and 32 symbols get a length, even the invalid ones: without them the codes would be
// incomplete and buildTable() would refuse them.
FixedTables::FixedTables() {
  unsigned char lengths[288];
  std::memset(lengths, 8, 144);
  std::memset(lengths + 144, 9, 112);
  std::memset(lengths + 256, 7, 24);
  std::memset(lengths + 280, 8, 8);
  buildTable(lengths, 288, values().literals, kLiteralRootBits, true, &literals);
  std::memset(lengths, 5, 32);
  buildTable(lengths, 32, values().distances, kDistanceRootBits, true, &distances);
}

const FixedTables& fixedTables() {
  static const FixedTables tables;
  return tables;
}

// Both sets of lengths lie in one array, the distances straight after the literals.
bool buildDynamicTables(const DynamicLengths& lengths, HuffmanTable* literals,
                        HuffmanTable* distances) {
  return buildTable(lengths.all, lengths.literalCount, values().literals, kLiteralRootBits, true,
                    literals) &&
         buildTable(lengths.all + lengths.literalCount, lengths.distanceCount, values().distances,
                    kDistanceRootBits, true, distances);
}

// Assigns canonical codes: shorter lengths first, and by symbol within a length. Lengths {2, 1, 2}
// give symbol 1 the code 0, symbol 0 the code 10 and symbol 2 the code 11. Returns false for
// lengths that form no acceptable code, or when the table would overflow.
bool buildTable(const unsigned char* lengths, int count, const std::uint32_t* symbolValues,
                int rootBits, bool oneCodeAllowed, HuffmanTable* table) {
  int counts[16] = {0};
  for (int s = 0; s < count; ++s) ++counts[lengths[s]];
  counts[0] = 0;
  int maxLength = 15;
  while (maxLength > 0 && counts[maxLength] == 0) --maxLength;
  // Counts the codes still unassigned at each length. For {2, 1, 2} it goes 1, 2 - 1 = 1, 2 - 2 =
  // 0, a complete code; below zero, more codes are asked for than exist.
  int left = 1;
  for (int len = 1; len <= 15; ++len) {
    left = (left << 1) - counts[len];
    if (left < 0) return false;  // over-subscribed
  }
  // An incomplete code passes only as a single one-bit code, and only if the caller allows it.
  // With the same permission a set with no codes at all passes too, and its table stays wholly
  // invalid, so any lookup fails.
  if (left > 0 && maxLength != 0 && !(oneCodeAllowed && maxLength == 1)) return false;
  if (maxLength == 0 && !oneCodeAllowed) return false;

  const std::uint32_t invalid = entry(kInvalid, 0, 0);
  const int rootSize = 1 << rootBits;
  std::fill(table->entries, table->entries + rootSize, invalid);
  table->rootBits = rootBits;
  // Every subtable is sized for the longest code: a 10-bit root and a longest code of 15 bits give
  // 32 entries each.
  const int subBits = maxLength > rootBits ? maxLength - rootBits : 0;
  int next = rootSize;
  std::uint32_t code = 0;
  for (int len = 1; len <= maxLength; ++len) {
    for (int s = 0; s < count; ++s) {
      if (lengths[s] != len) continue;
      std::uint32_t reversed = reverseBits(code++, len);
      if (len <= rootBits) {
        // The index bits above a short code belong to whatever follows it, so each of their values
        // needs a copy: a 3-bit code in a 9-bit root fills 64 slots, 8 apart.
        for (int i = static_cast<int>(reversed); i < rootSize; i += 1 << len) {
          table->entries[i] = symbolValues[s] | static_cast<std::uint32_t>(len);
        }
        continue;
      }
      // Long codes that share their first rootBits bits share one subtable, created when the first
      // of them turns up.
      std::uint32_t& root = table->entries[reversed & (rootSize - 1)];
      if (kindOf(root) != kSubtable) {
        if (next + (1 << subBits) > HuffmanTable::kMaxEntries) return false;
        std::fill(table->entries + next, table->entries + next + (1 << subBits), invalid);
        root = entry(kSubtable, static_cast<std::uint32_t>(subBits),
                     static_cast<std::uint32_t>(next)) |
               static_cast<std::uint32_t>(rootBits);
        next += 1 << subBits;
      }
      std::uint32_t* sub = table->entries + valueOf(root);
      for (int i = static_cast<int>(reversed >> rootBits); i < (1 << subBits);
           i += 1 << (len - rootBits)) {
        // Holds only the bits beyond the root, since the root entry already counts rootBits;
        // together they make len.
        sub[i] = symbolValues[s] | static_cast<std::uint32_t>(len - rootBits);
      }
    }
    code <<= 1;
  }
  return true;
}

void adler32Update(std::uint32_t* a, std::uint32_t* b, const unsigned char* data,
                   std::size_t length) {
  // The choice is made once, on the first call, and kept.
  static const Isa best = normweave::widestSupported(kAdlerIsas);
  adler32With(best, a, b, data, length);
}

void adler32With(Isa isa, std::uint32_t* a, std::uint32_t* b, const unsigned char* data,
                 std::size_t length) {
#if NORMWEAVE_X86
  if (isa == Isa::kSse2) {
    adler32Sse2(a, b, data, length);
    return;
  }
#endif
  (void)isa;
  adler32Plain(a, b, data, length);
}

void adler32Plain(std::uint32_t* a, std::uint32_t* b, const unsigned char* data,
                  std::size_t length) {
  constexpr std::uint32_t kBase = 65521;
  std::uint32_t s1 = *a;
  std::uint32_t s2 = *b;
  while (length > 0) {
    // 5552 is the most bytes that can be added before s2 could overflow 32 bits, given that both
    // sums start below 65521; hence the modulo once per run rather than per byte.
    std::size_t n = std::min<std::size_t>(length, 5552);
    length -= n;
    for (; n >= 8; n -= 8, data += 8) {
      s1 += data[0];
      s2 += s1;
      s1 += data[1];
      s2 += s1;
      s1 += data[2];
      s2 += s1;
      s1 += data[3];
      s2 += s1;
      s1 += data[4];
      s2 += s1;
      s1 += data[5];
      s2 += s1;
      s1 += data[6];
      s2 += s1;
      s1 += data[7];
      s2 += s1;
    }
    for (; n > 0; --n) {
      s1 += *data++;
      s2 += s1;
    }
    s1 %= kBase;
    s2 %= kBase;
  }
  *a = s1;
  *b = s2;
}

// The bit reader over the unread input: bits come least significant first.
// `count` goes below zero when a unit read past the end of truncated input.
struct Inflater::Bits : BitBuffer {
  const unsigned char* in;
  const unsigned char* end;

  void refill() {
    // Stops at 57 to 64 bits, or with fewer when the input ends.
    while (count <= 56 && in < end) {
      buffer |= std::uint64_t{*in++} << count;
      count += 8;
    }
  }
  // At least 56 bits, with 8 bytes readable at `in`.
  void refillFast() {
    // Bits above `count` may already be set by an earlier load, but they came from the same bytes
    // at the same place, so the OR changes nothing. `count` must be below 64 for the shift to be
    // defined.
    buffer |= load64(in) << count;
    in += (63 - count) >> 3;
    // Adds the whole bytes just taken: from 13 bits, (63 - 13) >> 3 = 6 bytes make 61, which is
    // also 13 | 56.
    count |= 56;
  }
  // Drops bits read ahead past `count`, so that a slow refill adds to zeros.
  void clean() {
    // A full buffer has nothing above its count, and a shift by 64 would be undefined.
    if (count < 64) buffer &= (std::uint64_t{1} << count) - 1;
  }
};

bool Inflater::start(std::size_t windowBytes) {
  // At least 36 KiB, doubled, so that the 32 KiB of history kept by a slide leaves room for new
  // output.
  outCapacity_ = std::max<std::size_t>(windowBytes, 32768 + 4096) * 2 + kRoom + kCopySlack;
  out_.reset(new (std::nothrow) unsigned char[outCapacity_]);
  dynamic_.reset(new (std::nothrow) HuffmanTable[2]);
  inCapacity_ = 0;
  return out_ && dynamic_ && inputSpace(std::size_t{1} << 16);
}

// Returns where the caller may write `length` more bytes, after the unread ones. Unread input may
// move, so earlier pointers into the buffer no longer hold. When memory runs out it returns null
// and the unread input is kept.
unsigned char* Inflater::inputSpace(std::size_t length) {
  if (inPos_ > 0) {
    std::memmove(in_.get(), in_.get() + inPos_, inEnd_ - inPos_);
    inEnd_ -= inPos_;
    inPos_ = 0;
  }
  // 16 bytes past the end for the fast refill's whole-word loads.
  if (inEnd_ + length + 16 > inCapacity_) {
    std::size_t capacity = std::max(inCapacity_ * 2, inEnd_ + length + 16);
    std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[capacity]);
    if (!grown) return nullptr;
    if (inEnd_ > 0) std::memcpy(grown.get(), in_.get(), inEnd_);
    in_ = std::move(grown);
    inCapacity_ = capacity;
  }
  return in_.get() + inEnd_;
}

void Inflater::updateAdler() {
  adler32Update(&adlerA_, &adlerB_, out_.get() + adlerPos_, outPos_ - adlerPos_);
  adlerPos_ = outPos_;
}

// Slides the output kept (what the caller still reads, and the 32 KiB a
// distance may reach) to the front when the room after it runs short.
bool Inflater::makeRoom() {
  if (outCapacity_ - outPos_ >= kRoom + 258 + kCopySlack) return true;
  // Must come before the move, which discards bytes not yet summed; it also brings adlerPos_ level
  // with outPos_, so the subtraction below cannot wrap.
  updateAdler();
  std::uint64_t total = produced();
  // With 100000 bytes produced and keepFrom_ at 90000, history decides: 100000 - 32768 = 67232. If
  // outBase_ is 40000, 27232 bytes are dropped.
  std::uint64_t keep = std::min(keepFrom_, total - std::min<std::uint64_t>(total, 32768));
  auto drop = static_cast<std::size_t>(keep - outBase_);
  // Nothing can go until the caller moves keepFrom_ on; inflateTo() makes this an error.
  if (drop == 0) return false;
  std::memmove(out_.get(), out_.get() + drop, outPos_ - drop);
  outBase_ += drop;
  outPos_ -= drop;
  adlerPos_ -= drop;
  return outCapacity_ - outPos_ >= kRoom + 258 + kCopySlack;
}

Inflater::Status Inflater::inflateTo(std::uint64_t target) {
  for (;;) {
    if (state_ == State::kError) return Status::kError;
    // Tested before the end, so a target equal to the full size gives kReached, possibly with the
    // checksum still unread; asking for more makes it be verified.
    if (produced() >= target) return Status::kReached;
    if (state_ == State::kDone) return Status::kEnd;
    // Once the input has ended, units run on what is left, and a negative bit count reveals
    // truncation.
    if (!inputEnded_ && unreadInput() < kLookahead) return Status::kNeedInput;
    if (!makeRoom()) {
      state_ = State::kError;
      return Status::kError;
    }
    if (step(target) == Status::kError) return Status::kError;
  }
}

// One unit: a header, a block header, some stored bytes or some codes.
Inflater::Status Inflater::step(std::uint64_t target) {
  // Works on a copy of the reader's position, which is stored back only if the unit succeeds.
  Bits bits{{bitBuffer_, static_cast<int>(bitCount_)}, in_.get() + inPos_, in_.get() + inEnd_};
  bool ok = false;
  switch (state_) {
    case State::kHeader:
      ok = readHeader(bits);
      break;
    case State::kBlock:
      ok = readBlockHeader(bits);
      break;
    case State::kStored:
      ok = copyStored(bits);
      break;
    case State::kCodes:
      ok = decodeCodes(bits, target);
      break;
    case State::kCheck:
      ok = readCheck(bits);
      break;
    default:
      break;
  }
  if (ok && bits.count < 0) ok = fail();  // read past the end of the input
  if (!ok) {
    state_ = State::kError;
    return Status::kError;
  }
  inPos_ = static_cast<std::size_t>(bits.in - in_.get());
  bits.clean();
  bitBuffer_ = bits.buffer;
  bitCount_ = static_cast<unsigned>(bits.count);
  return Status::kReached;
}

bool Inflater::readHeader(Bits& bits) {
  bits.refill();
  std::uint32_t cmf = bits.take(8);
  std::uint32_t flg = bits.take(8);
  // The two bytes, read as one big-endian number, must be a multiple of 31; the method must be 8,
  // the window at most 32 KiB and no preset dictionary asked for. 0x78 0x9C is 30876 = 31 * 996,
  // with a window of 1 << 15.
  if (bits.count < 0 || (cmf << 8 | flg) % 31 != 0 || (cmf & 15) != 8 || (cmf >> 4) > 7 ||
      (flg & 0x20) != 0) {
    return fail();
  }
  window_ = std::uint64_t{1} << ((cmf >> 4) + 8);
  state_ = State::kBlock;
  return true;
}

bool Inflater::readBlockHeader(Bits& bits) {
  bits.refill();
  finalBlock_ = bits.take(1) != 0;
  std::uint32_t type = bits.take(2);
  if (type == 0) {
    // Stored data starts on a byte boundary. Input enters in whole bytes, so the count modulo 8 is
    // what remains of the current byte: with 61 bits left, 5 are dropped.
    bits.drop(static_cast<unsigned>(bits.count) & 7);
    bits.refill();
    std::uint32_t length = bits.take(16);
    std::uint32_t inverse = bits.take(16);
    // The length is followed by its complement: 5 goes with 0xfffa. Zero is valid, and
    // copyStored() then just moves to the next state.
    if (bits.count < 0 || length != (~inverse & 0xffff)) return fail();
    storedLeft_ = length;
    state_ = State::kStored;
    return true;
  }
  if (type == 1) {
    literals_ = &fixedTables().literals;
    distances_ = &fixedTables().distances;
    state_ = State::kCodes;
    return true;
  }
  if (type == 2) return readDynamicTables(bits);
  return fail();
}

bool Inflater::readDynamicTables(Bits& bits) {
  DynamicLengths lengths;
  // dynamic_[0] is lent to the reading of the lengths first, then overwritten with the literal
  // table.
  if (!readDynamicLengths(bits, &dynamic_[0], &lengths) ||
      !buildDynamicTables(lengths, &dynamic_[0], &dynamic_[1])) {
    return fail();
  }
  literals_ = &dynamic_[0];
  distances_ = &dynamic_[1];
  state_ = State::kCodes;
  return true;
}

bool Inflater::copyStored(Bits& bits) {
  unsigned char* out = out_.get();
  std::size_t room = outCapacity_ - kCopySlack - outPos_;
  // Bytes already in the bit buffer precede those at `in`, so they must go out first.
  while (storedLeft_ > 0 && bits.count >= 8 && room > 0) {
    out[outPos_++] = static_cast<unsigned char>(bits.take(8));
    --storedLeft_;
    --room;
  }
  auto n = static_cast<std::size_t>(
      std::min<std::uint64_t>({storedLeft_, static_cast<std::uint64_t>(bits.end - bits.in), room}));
  std::memcpy(out + outPos_, bits.in, n);
  bits.in += n;
  outPos_ += n;
  storedLeft_ -= static_cast<std::uint32_t>(n);
  // If bytes are still due, room or input ran short, and the state stays for the next step to
  // continue.
  if (storedLeft_ == 0) {
    state_ = finalBlock_ ? State::kCheck : State::kBlock;
  } else if (bits.in == bits.end && inputEnded_) {
    return fail();  // truncated
  }
  return true;
}

// One code at a time, each bit counted, near the end of the input or the
// output room.
bool Inflater::decodeOne(Bits& bits) {
  bits.refill();
  std::uint32_t e = bits.decode<kLiteralRootBits>(*literals_);
  std::uint32_t kind = kindOf(e);
  if (kind == kLiteral) {
    out_[outPos_++] = static_cast<unsigned char>(valueOf(e));
    return true;
  }
  if (kind == kEnd) {
    state_ = finalBlock_ ? State::kCheck : State::kBlock;
    return true;
  }
  if (kind != kBase) return fail();
  std::size_t length = valueOf(e) + bits.take(extraOf(e));
  bits.refill();
  std::uint32_t d = bits.decode<kDistanceRootBits>(*distances_);
  if (kindOf(d) != kBase) return fail();
  std::size_t distance = valueOf(d) + bits.take(extraOf(d));
  // Checked before the copy, since a distance past the first byte produced would read outside the
  // output: after 100 bytes, 101 fails.
  if (bits.count < 0 || distance > produced() || distance > window_) return fail();
  copyMatch(out_.get() + outPos_, distance, length);
  outPos_ += length;
  return true;
}

// The bulk: whole words of input at a time, with no bounds checks inside,
// while 16 input bytes and a longest match's room remain.
bool Inflater::decodeCodes(Bits& bits, std::uint64_t target) {
  unsigned char* const out = out_.get();
  std::size_t pos = outPos_;
  const std::size_t posLimit = outCapacity_ - kRoom;
  // The target as a position in the buffer: 50000 with outBase_ at 40000 is 10000, and a target
  // before the buffer gives 0.
  const std::uint64_t wanted = target - std::min(target, outBase_);
  const std::size_t posTarget = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, posLimit));
  const HuffmanTable& lit = *literals_;
  const HuffmanTable& dist = *distances_;
  bool fast = bits.end - bits.in >= 16 && pos < posTarget;
  if (!fast) return decodeOne(bits);
  // 16 bytes allow two fast refills in a round: the first advances by at most 7, leaving the 8
  // that the second loads.
  while (bits.end - bits.in >= 16 && pos < posTarget) {
    bits.refillFast();
    std::uint32_t e = bits.decode<kLiteralRootBits>(lit);
    std::uint32_t kind = kindOf(e);
    if (kind == kLiteral) {
      // A second code fits in the bits left (41 or more); a match after it
      // may not, so the bits are topped up first.
      out[pos++] = static_cast<unsigned char>(valueOf(e));
      e = bits.decode<kLiteralRootBits>(lit);
      kind = kindOf(e);
      if (kind == kLiteral) {
        out[pos++] = static_cast<unsigned char>(valueOf(e));
        continue;
      }
      // After two 15-bit codes only 26 of 56 bits are certain, while the rest of a match can take
      // 5 + 15 + 13 = 33.
      bits.refillFast();
    }
    if (kind != kBase) {
      if (kind != kEnd) return fail();
      state_ = finalBlock_ ? State::kCheck : State::kBlock;
      break;
    }
    std::size_t length = valueOf(e) + bits.take(extraOf(e));
    std::uint32_t d = bits.decode<kDistanceRootBits>(dist);
    if (kindOf(d) != kBase) return fail();
    std::size_t distance = valueOf(d) + bits.take(extraOf(d));
    // Uses `pos` because outPos_ is not brought up to date until the loop ends.
    if (distance > outBase_ + pos || distance > window_) return fail();
    copyMatch(out + pos, distance, length);
    pos += length;
  }
  outPos_ = pos;
  return true;
}

bool Inflater::readCheck(Bits& bits) {
  bits.drop(static_cast<unsigned>(bits.count) & 7);
  bits.refill();
  std::uint32_t check = 0;
  // The checksum is stored most significant byte first, unlike the block fields.
  for (int i = 0; i < 4; ++i) check = check << 8 | bits.take(8);
  if (bits.count < 0) return fail();
  // Output since the last slide has not been summed yet.
  updateAdler();
  if (check != (adlerB_ << 16 | adlerA_)) return fail();
  state_ = State::kDone;
  return true;
}

}  // namespace pnginflate
