#include "deflate/blocks.h"

#include <array>
#include <cstring>
#include <memory>

namespace normweave::deflate_detail {
namespace {

constexpr int kMaxBits = 15;
constexpr int kMaxBlBits = 7;
constexpr int kHeapSize = 2 * kLitCodes + 1;
constexpr int kRep3To6 = 16;
constexpr int kRepZero3To10 = 17;
constexpr int kRepZero11To138 = 18;

constexpr std::uint8_t kExtraLengthBits[kLengthCodes] = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint8_t kExtraDistBits[kDistCodes] = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                     4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                     9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint8_t kExtraBlBits[kBlCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 0, 0, 0, 2, 3, 7};
// The order in which the code-length code's lengths are sent.
constexpr std::uint8_t kBlOrder[kBlCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                             11, 4,  12, 3, 13, 2, 14, 1, 15};

// The fixed tables of deflate: length and distance codes, their bases, the
// fixed Huffman codes.
struct Tables {
  std::uint8_t lengthCode[256];  // by length - 3
  std::uint16_t baseLength[kLengthCodes];
  std::uint8_t distCode[512];  // by distance - 1, as zlib's d_code
  std::uint16_t baseDist[kDistCodes];
  std::uint16_t fixedLitCode[kLitCodes + 2];
  std::uint8_t fixedLitLen[kLitCodes + 2];
  std::uint16_t fixedDistCode[kDistCodes];
  std::uint8_t fixedDistLen[kDistCodes];
};

unsigned reverseBits(unsigned code, int len) {
  unsigned result = 0;
  for (int i = 0; i < len; ++i) {
    result = (result << 1) | (code & 1);
    code >>= 1;
  }
  return result;
}

// Canonical codes for the lengths, bit-reversed for sending.
void assignCodes(const std::uint16_t* lens, int maxCode, const std::uint16_t* countOfLength,
                 std::uint16_t* codes) {
  std::uint16_t next[kMaxBits + 1] = {};
  unsigned code = 0;
  for (int bits = 1; bits <= kMaxBits; ++bits) {
    code = (code + countOfLength[bits - 1]) << 1;
    next[bits] = static_cast<std::uint16_t>(code);
  }
  for (int n = 0; n <= maxCode; ++n) {
    int len = lens[n];
    if (len != 0) codes[n] = static_cast<std::uint16_t>(reverseBits(next[len]++, len));
  }
}

Tables makeTables() {
  Tables t{};
  int length = 0;
  for (int code = 0; code < kLengthCodes - 1; ++code) {
    t.baseLength[code] = static_cast<std::uint16_t>(length);
    for (int n = 0; n < (1 << kExtraLengthBits[code]); ++n)
      t.lengthCode[length++] = static_cast<std::uint8_t>(code);
  }
  // Length 258 (index 255) has a code of its own rather than 284's last value.
  t.lengthCode[255] = kLengthCodes - 1;
  t.baseLength[kLengthCodes - 1] = 0;
  int dist = 0;
  for (int code = 0; code < 16; ++code) {
    t.baseDist[code] = static_cast<std::uint16_t>(dist);
    for (int n = 0; n < (1 << kExtraDistBits[code]); ++n)
      t.distCode[dist++] = static_cast<std::uint8_t>(code);
  }
  dist >>= 7;  // from here distances are counted in steps of 128
  for (int code = 16; code < kDistCodes; ++code) {
    t.baseDist[code] = static_cast<std::uint16_t>(dist << 7);
    for (int n = 0; n < (1 << (kExtraDistBits[code] - 7)); ++n)
      t.distCode[256 + dist++] = static_cast<std::uint8_t>(code);
  }
  std::uint16_t lens[kLitCodes + 2];
  std::uint16_t count[kMaxBits + 1] = {};
  for (int n = 0; n < kLitCodes + 2; ++n) {
    lens[n] = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
    ++count[lens[n]];
    t.fixedLitLen[n] = static_cast<std::uint8_t>(lens[n]);
  }
  assignCodes(lens, kLitCodes + 1, count, t.fixedLitCode);
  for (int n = 0; n < kDistCodes; ++n) {
    t.fixedDistLen[n] = 5;
    t.fixedDistCode[n] = static_cast<std::uint16_t>(reverseBits(static_cast<unsigned>(n), 5));
  }
  return t;
}

const Tables& tables() {
  static const Tables t = makeTables();
  return t;
}

unsigned distCodeOf(unsigned distMinusOne) {
  const Tables& t = tables();
  return distMinusOne < 256 ? t.distCode[distMinusOne] : t.distCode[256 + (distMinusOne >> 7)];
}

// What a tree's construction needs to know of its kind.
struct TreeKind {
  int elems;
  const std::uint8_t* fixedLens;  // null for the code-length code
  const std::uint8_t* extraBits;
  int extraBase;
  int maxLength;
};

// A Huffman tree under construction, with zlib's heap of nodes: leaves
// 0..elems-1, inner nodes after them.
struct Tree {
  std::uint16_t freq[kHeapSize];
  std::uint16_t dad[kHeapSize];
  std::uint16_t len[kHeapSize + 1];
  std::uint16_t code[kHeapSize];
  int maxCode = -1;
};

struct Builder {
  // zlib's heap, its entries 1..heapLen, each a node with its order key
  // (below) in the upper half; the nodes taken off it are kept in order in
  // heap[heapMax..], as zlib keeps them at the top of the same array.
  std::uint64_t queue[kHeapSize] = {};
  int heap[kHeapSize];
  int heapLen = 0;
  int heapMax = 0;
  std::uint8_t depth[kHeapSize];
  std::uint16_t countOfLength[kMaxBits + 1];
  std::uint64_t optLen = 0;     // bits of the block with the dynamic trees
  std::uint64_t staticLen = 0;  // bits of the block with the fixed trees

  // Frequency first, then the depth: of equal frequencies the shallower
  // subtree counts as smaller, which keeps the worst code short. Nodes of
  // equal frequency and depth are each smaller than the other, as in zlib,
  // so the key holds only the two and the node stays out of the comparison.
  static std::uint64_t entry(int node, unsigned freq, unsigned depth) {
    return (static_cast<std::uint64_t>(freq << 8 | depth) << 32) | static_cast<unsigned>(node);
  }
  static bool smaller(std::uint64_t a, std::uint64_t b) { return (a >> 32) <= (b >> 32); }
  static int nodeOf(std::uint64_t e) { return static_cast<int>(e & 0xffffffffu); }

  void siftDown(int k) {
    std::uint64_t v = queue[k];
    int j = k << 1;
    while (j <= heapLen) {
      // The smaller child, chosen without a branch (either way as often);
      // queue[heapLen + 1] is within the array, and not chosen.
      j += static_cast<int>((j < heapLen) & smaller(queue[j + 1], queue[j]));
      if (smaller(v, queue[j])) break;
      queue[k] = queue[j];
      k = j;
      j <<= 1;
    }
    queue[k] = v;
  }

  // The lengths from the tree's shape, limited to maxLength the way zlib
  // limits them (overflowing leaves moved up in pairs, then the lengths
  // dealt out again in order of frequency).
  void lengths(Tree& t, const TreeKind& kind) {
    std::memset(countOfLength, 0, sizeof countOfLength);
    t.len[heap[heapMax]] = 0;
    int overflow = 0;
    int h;
    for (h = heapMax + 1; h < kHeapSize; ++h) {
      int n = heap[h];
      int bits = t.len[t.dad[n]] + 1;
      if (bits > kind.maxLength) {
        bits = kind.maxLength;
        ++overflow;
      }
      t.len[n] = static_cast<std::uint16_t>(bits);
      if (n > t.maxCode) continue;  // an inner node
      ++countOfLength[bits];
      int extra = n >= kind.extraBase ? kind.extraBits[n - kind.extraBase] : 0;
      std::uint64_t f = t.freq[n];
      optLen += f * static_cast<unsigned>(bits + extra);
      if (kind.fixedLens) staticLen += f * static_cast<unsigned>(kind.fixedLens[n] + extra);
    }
    if (overflow == 0) return;
    do {
      int bits = kind.maxLength - 1;
      while (countOfLength[bits] == 0) --bits;
      --countOfLength[bits];
      countOfLength[bits + 1] = static_cast<std::uint16_t>(countOfLength[bits + 1] + 2);
      --countOfLength[kind.maxLength];
      overflow -= 2;
    } while (overflow > 0);
    for (int bits = kind.maxLength; bits != 0; --bits) {
      int n = countOfLength[bits];
      while (n != 0) {
        int m = heap[--h];
        if (m > t.maxCode) continue;
        if (t.len[m] != bits) {
          optLen += (static_cast<std::uint64_t>(bits) - t.len[m]) * t.freq[m];
          t.len[m] = static_cast<std::uint16_t>(bits);
        }
        --n;
      }
    }
  }

  void build(Tree& t, const TreeKind& kind) {
    heapLen = 0;
    heapMax = kHeapSize;
    int maxCode = -1;
    for (int n = 0; n < kind.elems; ++n) {
      if (t.freq[n] != 0) {
        queue[++heapLen] = entry(maxCode = n, t.freq[n], 0);
        depth[n] = 0;
      } else {
        t.len[n] = 0;
      }
    }
    // At least two codes, so that every tree sends at least one bit.
    while (heapLen < 2) {
      int node = maxCode < 2 ? ++maxCode : 0;
      queue[++heapLen] = entry(node, 1, 0);
      t.freq[node] = 1;
      depth[node] = 0;
      --optLen;
      if (kind.fixedLens) staticLen -= kind.fixedLens[node];
    }
    t.maxCode = maxCode;
    for (int n = heapLen / 2; n >= 1; --n) siftDown(n);
    int node = kind.elems;
    do {
      int n = nodeOf(queue[1]);
      queue[1] = queue[heapLen--];
      siftDown(1);
      int m = nodeOf(queue[1]);
      heap[--heapMax] = n;
      heap[--heapMax] = m;
      t.freq[node] = static_cast<std::uint16_t>(t.freq[n] + t.freq[m]);
      depth[node] = static_cast<std::uint8_t>((depth[n] >= depth[m] ? depth[n] : depth[m]) + 1);
      t.dad[n] = t.dad[m] = static_cast<std::uint16_t>(node);
      queue[1] = entry(node, t.freq[node], depth[node]);
      ++node;
      siftDown(1);
    } while (heapLen >= 2);
    heap[--heapMax] = nodeOf(queue[1]);
    lengths(t, kind);
    assignCodes(t.len, maxCode, countOfLength, t.code);
  }
};

// Walks a tree's lengths as zlib's scan_tree and send_tree do (runs of
// repeats coded with 16, 17 and 18), calling emit(symbol, extraBits, extraValue).
template <typename Emit>
void walkLengths(Tree& t, int maxCode, Emit emit) {
  int prevLen = -1;
  int nextLen = t.len[0];
  int count = 0;
  int maxCount = 7;
  int minCount = 4;
  if (nextLen == 0) {
    maxCount = 138;
    minCount = 3;
  }
  t.len[maxCode + 1] = 0xffff;  // a guard that ends the last run
  for (int n = 0; n <= maxCode; ++n) {
    int curLen = nextLen;
    nextLen = t.len[n + 1];
    if (++count < maxCount && curLen == nextLen) continue;
    if (count < minCount) {
      do emit(curLen, 0, 0);
      while (--count != 0);
    } else if (curLen != 0) {
      if (curLen != prevLen) {
        emit(curLen, 0, 0);
        --count;
      }
      emit(kRep3To6, 2, count - 3);
    } else if (count <= 10) {
      emit(kRepZero3To10, 3, count - 3);
    } else {
      emit(kRepZero11To138, 7, count - 11);
    }
    count = 0;
    prevLen = curLen;
    if (nextLen == 0) {
      maxCount = 138;
      minCount = 3;
    } else if (curLen == nextLen) {
      maxCount = 6;
      minCount = 3;
    } else {
      maxCount = 7;
      minCount = 4;
    }
  }
}

// The codes a block's symbols are sent with.
struct Codes {
  const std::uint16_t* litCode;
  const std::uint8_t* litLen;
  const std::uint16_t* distCode;
  const std::uint8_t* distLen;
};

void sendSymbols(BitWriter& bits, const Symbol* symbols, std::size_t count, const Codes& codes) {
  const Tables& t = tables();
  const std::uint16_t* const litCode = codes.litCode;
  const std::uint8_t* const litLen = codes.litLen;
  const std::uint16_t* const distCode = codes.distCode;
  const std::uint8_t* const distLen = codes.distLen;
  for (std::size_t i = 0; i < count; ++i) {
    unsigned dist = symbols[i].dist;
    unsigned lc = symbols[i].lc;
    if (dist == 0) {
      bits.put(litCode[lc], litLen[lc]);
      continue;
    }
    unsigned code = t.lengthCode[lc];
    bits.put(litCode[code + kLiterals + 1], litLen[code + kLiterals + 1]);
    if (kExtraLengthBits[code] != 0) bits.put(lc - t.baseLength[code], kExtraLengthBits[code]);
    --dist;
    code = distCodeOf(dist);
    bits.put(distCode[code], distLen[code]);
    if (kExtraDistBits[code] != 0) bits.put(dist - t.baseDist[code], kExtraDistBits[code]);
  }
  bits.put(litCode[kEndBlock], litLen[kEndBlock]);
}

// The dynamic block's trees: the code-length code, then the two trees'
// lengths in it.
void sendTrees(BitWriter& bits, Tree& litTree, Tree& distTree, const Tree& blTree, int maxBlIndex) {
  int lcodes = litTree.maxCode + 1;
  int dcodes = distTree.maxCode + 1;
  int blcodes = maxBlIndex + 1;
  bits.put(static_cast<unsigned>(lcodes - 257), 5);
  bits.put(static_cast<unsigned>(dcodes - 1), 5);
  bits.put(static_cast<unsigned>(blcodes - 4), 4);
  for (int rank = 0; rank < blcodes; ++rank) bits.put(blTree.len[kBlOrder[rank]], 3);
  auto send = [&](int sym, int extraBits, int extraValue) {
    bits.put(blTree.code[sym], blTree.len[sym]);
    if (extraBits) bits.put(static_cast<unsigned>(extraValue), static_cast<unsigned>(extraBits));
  };
  walkLengths(litTree, lcodes - 1, send);
  walkLengths(distTree, dcodes - 1, send);
}

// A dynamic block's symbols, in its trees' codes.
void sendDynamicSymbols(BitWriter& bits, const Symbol* symbols, std::size_t count,
                        const Tree& litTree, const Tree& distTree) {
  std::uint8_t litLen[kLitCodes];
  std::uint8_t distLen[kDistCodes];
  for (int n = 0; n < kLitCodes; ++n)
    litLen[n] = n <= litTree.maxCode ? static_cast<std::uint8_t>(litTree.len[n]) : 0;
  for (int n = 0; n < kDistCodes; ++n)
    distLen[n] = n <= distTree.maxCode ? static_cast<std::uint8_t>(distTree.len[n]) : 0;
  sendSymbols(bits, symbols, count, Codes{litTree.code, litLen, distTree.code, distLen});
}

void countSymbols(const Symbol* symbols, std::size_t count, Tree& litTree, Tree& distTree) {
  const Tables& tab = tables();
  for (std::size_t i = 0; i < count; ++i) {
    if (symbols[i].dist == 0) {
      ++litTree.freq[symbols[i].lc];
    } else {
      ++litTree.freq[tab.lengthCode[symbols[i].lc] + kLiterals + 1];
      ++distTree.freq[distCodeOf(symbols[i].dist - 1u)];
    }
  }
  litTree.freq[kEndBlock] = 1;
}

}  // namespace

// A block's trees and their builder: some 20 KiB, kept off the stack, which
// may be a small thread's (a block is thousands of symbols, so the
// allocation costs nothing measurable).
struct BlockTrees {
  Tree lit{};
  Tree dist{};
  Tree bl{};
  Builder builder;
};

bool writeCodedBlock(BitWriter& bits, const Symbol* symbols, std::size_t count, bool storedPossible,
                     std::size_t storedLen, bool last) {
  const Tables& tab = tables();
  const std::unique_ptr<BlockTrees> trees = std::make_unique<BlockTrees>();
  Tree& litTree = trees->lit;
  Tree& distTree = trees->dist;
  Tree& blTree = trees->bl;
  countSymbols(symbols, count, litTree, distTree);

  Builder& b = trees->builder;
  const TreeKind litKind{kLitCodes, tab.fixedLitLen, kExtraLengthBits, kLiterals + 1, kMaxBits};
  const TreeKind distKind{kDistCodes, tab.fixedDistLen, kExtraDistBits, 0, kMaxBits};
  const TreeKind blKind{kBlCodes, nullptr, kExtraBlBits, 0, kMaxBlBits};
  b.build(litTree, litKind);
  b.build(distTree, distKind);
  walkLengths(litTree, litTree.maxCode, [&](int sym, int, int) { ++blTree.freq[sym]; });
  walkLengths(distTree, distTree.maxCode, [&](int sym, int, int) { ++blTree.freq[sym]; });
  b.build(blTree, blKind);
  int maxBlIndex;
  for (maxBlIndex = kBlCodes - 1; maxBlIndex >= 3; --maxBlIndex)
    if (blTree.len[kBlOrder[maxBlIndex]] != 0) break;
  b.optLen += 3 * (static_cast<std::uint64_t>(maxBlIndex) + 1) + 5 + 5 + 4;

  std::uint64_t optBytes = (b.optLen + 3 + 7) >> 3;
  std::uint64_t staticBytes = (b.staticLen + 3 + 7) >> 3;
  if (staticBytes <= optBytes) optBytes = staticBytes;

  if (storedLen + 4 <= optBytes && storedPossible) return true;
  if (staticBytes == optBytes) {
    bits.put((1u << 1) + (last ? 1u : 0u), 3);
    sendSymbols(bits, symbols, count,
                Codes{tab.fixedLitCode, tab.fixedLitLen, tab.fixedDistCode, tab.fixedDistLen});
  } else {
    bits.put((2u << 1) + (last ? 1u : 0u), 3);
    sendTrees(bits, litTree, distTree, blTree, maxBlIndex);
    sendDynamicSymbols(bits, symbols, count, litTree, distTree);
  }
  return false;
}

void writeStoredBlock(BitWriter& bits, const std::uint8_t* stored, std::size_t storedLen,
                      bool last) {
  writeStoredHeader(bits, storedLen, last);
  bits.putBytes(stored, storedLen);
}

void writeStoredHeader(BitWriter& bits, std::size_t storedLen, bool last) {
  bits.put(last ? 1u : 0u, 3);
  bits.alignToByte();
  auto len = static_cast<std::uint16_t>(storedLen);
  auto nlen = static_cast<std::uint16_t>(~len);
  bits.putByte(static_cast<std::uint8_t>(len));
  bits.putByte(static_cast<std::uint8_t>(len >> 8));
  bits.putByte(static_cast<std::uint8_t>(nlen));
  bits.putByte(static_cast<std::uint8_t>(nlen >> 8));
}

void writeBlock(BitWriter& bits, const Symbol* symbols, std::size_t count,
                const std::uint8_t* stored, std::size_t storedLen, bool last) {
  if (writeCodedBlock(bits, symbols, count, stored != nullptr, storedLen, last))
    writeStoredBlock(bits, stored, storedLen, last);
  if (last) bits.alignToByte();
}

}  // namespace normweave::deflate_detail
