// The same stream as ZlibDeflater, made on several threads.
//
// zlib's lazy parse at a position depends only on the bytes before it (the
// hash chains hold every position of the last window, and a chain walk
// never goes back farther than the window), on the bytes after it, and on a
// small state: whether a literal is pending, the length of the match found
// at the position before, and, when that match counts, its start. So:
//
//  1. The input is cut into segments. Each is parsed on a thread of its own
//     from a fresh state, its hash chains first filled from the window
//     before it; the parse states at the first positions of each segment
//     are kept.
//  2. Each segment's parse goes on past its end until it reaches a position
//     where the next segment's parse was in the same state: from there the
//     two parses are the same, so the true parse is the first segment's up
//     to that point and the next one's after it. Where they do not meet
//     within the states kept, the parse goes on alone, serially, and tries
//     the segment after.
//  3. zlib's control flow is replayed over the joined parse, without
//     matching: when the window is filled and slid (which depends on how the
//     input arrived), where each block ends (the symbol buffer full), and
//     whether its bytes are still in the window, so could be stored.
//  4. The blocks' trees and bits are made on the threads; the stored blocks
//     (which pad to a byte, so depend on where they start) and the joining
//     of the bits are done in order.
//
// One decision of zlib's depends on where the window was slid: a hash
// chain's head exactly at the window's start counts as none. The segment
// parses note every position where that could apply, and the replay
// checks them; where one applies the whole stream is made serially.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "blocks.h"
#include "deflate.h"
#include "matcher.h"

namespace normweave {

using namespace deflate_detail;

namespace {

// A parse state at the top of zlib's loop, packed; 0 is no state (the
// position is inside a match of the parse). The match's start is kept as
// its distance from the position, which fits in 32 bits however long the
// input.
std::uint64_t packState(bool matchAvailable, unsigned matchLength, std::uint32_t matchDistance) {
  return std::uint64_t{1} << 63 | std::uint64_t{matchAvailable} << 62 |
         std::uint64_t{matchLength} << 32 | (matchLength >= kMinMatch ? matchDistance : 0);
}

// The lazy parse over the whole input in memory, positions counted from
// the stream's start. Aligned to a cache line: each thread writes its
// parser's fields at every position.
struct alignas(64) FlatParser {
  const std::uint8_t* data;
  std::size_t n;
  Limits limits;
  bool filtered;
  unsigned wSize, wMask, maxDist, hashShift, hashMask;
  // The hash chains as zlib keeps them: positions less `base`, 0 for none,
  // slid by the window size as the parse goes on.
  std::vector<std::uint16_t> head, prev;
  std::size_t base = 0;

  std::size_t pos = 0;  // the next top of the loop
  bool matchAvailable = false;
  unsigned matchLength = kMinMatch - 1;
  std::size_t matchStart = 0;
  bool done = false;

  std::size_t start = 0;  // where this parse began
  // The symbols, the first symbolCount of symbolRoom; not zeroed when made.
  std::unique_ptr<Symbol[]> symbols;
  std::size_t symbolRoom = 0;
  std::size_t symbolCount = 0;
  std::vector<std::size_t> ambiguous;  // positions where the window's start decides
  // A symbol's index and where it starts, noted at the segment's end, from
  // where the join's cut is looked for.
  std::size_t markSymbol = 0, markPos = 0;

  FlatParser(const std::uint8_t* d, std::size_t size, const DeflateSettings& s)
      : data(d), n(size), limits(kLevelLimits[s.level]), filtered(s.filtered) {
    unsigned wBits = static_cast<unsigned>(s.windowBits == 8 ? 9 : s.windowBits);
    wSize = 1U << wBits;
    wMask = wSize - 1;
    maxDist = wSize - kMinLookahead;
    unsigned hashBits = static_cast<unsigned>(s.memLevel) + 7;
    hashMask = (1U << hashBits) - 1;
    hashShift = (hashBits + kMinMatch - 1) / kMinMatch;
    head.assign(std::size_t{1} << hashBits, 0);
    prev.assign(wSize, 0);
  }

  unsigned hashAt(std::size_t p) const {
    return ((static_cast<unsigned>(data[p]) << (2 * hashShift)) ^
            (static_cast<unsigned>(data[p + 1]) << hashShift) ^ data[p + 2]) &
           hashMask;
  }

  // Inserts p; returns the chain's head before it, 0 for none.
  std::size_t insert(std::size_t p) {
    unsigned h = hashAt(p);
    unsigned old = head[h];
    prev[p & wMask] = static_cast<std::uint16_t>(old);
    head[h] = static_cast<std::uint16_t>(p - base);
    return old ? base + old : 0;
  }

  void slide() {
    base += wSize;
    for (auto& h : head) h = static_cast<std::uint16_t>(h >= wSize ? h - wSize : 0);
    for (auto& q : prev) q = static_cast<std::uint16_t>(q >= wSize ? q - wSize : 0);
  }

  // Starts at position s with a fresh state, the window before it hashed.
  void begin(std::size_t s) {
    start = pos = s;
    base = s > wSize ? (s - wSize) & ~std::size_t{wMask} : 0;
    for (std::size_t p = base; p < s && p + kMinMatch <= n; ++p) insert(p);
  }

  void reserveSymbols(std::size_t room) {
    if (room <= symbolRoom) return;
    std::unique_ptr<Symbol[]> more(new Symbol[room]);
    if (symbolCount) std::memcpy(more.get(), symbols.get(), symbolCount * sizeof(Symbol));
    symbols = std::move(more);
    symbolRoom = room;
  }

  void emit(std::uint16_t dist, std::uint8_t lc) {
    if (symbolCount == symbolRoom) reserveSymbols(std::max<std::size_t>(4096, 2 * symbolRoom));
    Symbol& s = symbols[symbolCount++];
    s.dist = dist;
    s.lc = lc;
  }

  std::uint64_t state() const {
    return packState(matchAvailable, matchLength, static_cast<std::uint32_t>(pos - matchStart));
  }

  // zlib's longest_match in positions less `base` (a multiple of the
  // window size, so a position's chain link is at the same index); `wide`
  // when 258 bytes and the comparison's eight more are in the input.
  template <bool wide>
  unsigned longestMatchFrom(unsigned t, unsigned cur, unsigned prevLength, unsigned lookahead) {
    const std::uint8_t* window = data + base;
    const std::uint16_t* links = prev.data();
    unsigned chain = limits.chain;
    const std::uint8_t* scan = window + t;
    unsigned bestLen = prevLength;
    unsigned nice = limits.nice;
    unsigned limit = t > maxDist ? t - maxDist : 0;
    if (prevLength >= limits.good) chain >>= 2;
    if (nice > lookahead) nice = lookahead;
    unsigned upTo = lookahead < kMaxMatch ? lookahead : kMaxMatch;
    std::uint16_t scanStart = load16(scan);
    std::uint16_t scanEnd = load16(scan + bestLen - 1);
    for (;;) {
      const std::uint8_t* match = window + cur;
      unsigned next = links[cur & wMask];  // loaded early: the walk waits on it
      if (load16(match + bestLen - 1) == scanEnd && load16(match) == scanStart) {
        unsigned len = wide ? commonLength(scan, match) : commonLengthUpTo(scan, match, upTo);
        if (len > bestLen) {
          matchStart = base + cur;
          bestLen = len;
          if (len >= nice) break;
          scanEnd = load16(scan + bestLen - 1);
        }
      }
      if (next <= limit || --chain == 0) break;  // 0 is none, and below the limit
      cur = next;
    }
    return bestLen <= lookahead ? bestLen : lookahead;
  }

  unsigned longestMatch(std::size_t t, std::size_t cur, unsigned prevLength,
                        std::size_t lookahead) {
    // Past the input's end zlib compares what its window holds there, but
    // the result is cut to the input and the match found then not kept.
    if (prevLength >= lookahead) return static_cast<unsigned>(lookahead);
    auto at = static_cast<unsigned>(t - base);
    auto from = static_cast<unsigned>(cur - base);
    if (lookahead >= kMaxMatch + 8)
      return longestMatchFrom<true>(at, from, prevLength, kMaxMatch + 8);
    return longestMatchFrom<false>(at, from, prevLength, static_cast<unsigned>(lookahead));
  }

  // Parses until the loop's top reaches `until` or passes it, or the input
  // ends. When `states` is given, the state at each top t in [from, from +
  // states.size()) is compared with states[t - from] (and, when `record`,
  // stored there instead); a parse that meets a state there stops at it
  // and returns true.
  bool run(std::size_t until, std::vector<std::uint64_t>* states, std::size_t from, bool record) {
    while (pos < until) {
      std::size_t t = pos;
      if (states && t >= from && t - from < states->size()) {
        std::uint64_t& kept = (*states)[t - from];
        if (record) {
          kept = state();
        } else if (kept == state()) {
          return true;
        }
      }
      std::size_t lookahead = n - t;
      if (lookahead == 0) {
        if (matchAvailable) emit(0, data[t - 1]);
        matchAvailable = false;
        done = true;
        return false;
      }
      if (t - base >= wSize + maxDist) slide();
      std::size_t hashHead = 0;
      if (lookahead >= kMinMatch) {
        hashHead = insert(t);
        // The table cannot hold `base` itself; zlib's window may.
        if (hashHead == 0 && base != 0 && t - base == maxDist && hashAt(base) == hashAt(t))
          hashHead = base;
      }
      unsigned prevLength = matchLength;
      std::size_t prevMatch = matchStart;
      matchLength = kMinMatch - 1;
      if (hashHead != 0 && prevLength < limits.lazy && t - hashHead <= maxDist) {
        if (t - hashHead == maxDist && hashHead % wSize == 0) ambiguous.push_back(t);
        matchLength = longestMatch(t, hashHead, prevLength, lookahead);
        if (matchLength <= 5 &&
            (filtered || (matchLength == kMinMatch && t - matchStart > kTooFar)))
          matchLength = kMinMatch - 1;
      }
      if (prevLength >= kMinMatch && matchLength <= prevLength) {
        std::size_t maxInsert = t + lookahead - kMinMatch;
        emit(static_cast<std::uint16_t>(t - 1 - prevMatch),
             static_cast<std::uint8_t>(prevLength - kMinMatch));
        for (std::size_t q = t + 1; q <= t + prevLength - 2; ++q)
          if (q <= maxInsert) insert(q);
        matchAvailable = false;
        matchLength = kMinMatch - 1;
        pos = t - 1 + prevLength;
      } else {
        if (matchAvailable) emit(0, data[t - 1]);
        matchAvailable = true;
        pos = t + 1;
      }
    }
    return false;
  }
};

unsigned symbolLength(const Symbol& s) { return s.dist == 0 ? 1u : s.lc + kMinMatch; }

// A stretch of the true parse: symbols [first, last) of a segment's parse.
struct Piece {
  const FlatParser* parser;
  std::size_t first, last;
};

// A block to write: its symbols, its input, how zlib may write it.
struct Block {
  const Symbol* symbols = nullptr;  // in a segment's parse, or in own
  std::size_t count = 0;
  std::vector<Symbol> own;  // a block that spans a join
  std::size_t inputStart, inputEnd;
  bool storedPossible;
  bool last;
  bool stored = false;
  std::vector<std::uint8_t> bytes;  // the coded block's bits
  std::uint64_t bits = 0;
};

std::uint32_t adler32Combine(std::uint32_t first, std::uint32_t second, std::size_t secondBytes) {
  constexpr std::uint64_t kBase = 65521;
  std::uint64_t a1 = first & 0xffff, b1 = first >> 16;
  std::uint64_t a2 = second & 0xffff, b2 = second >> 16;
  std::uint64_t n = secondBytes % kBase;
  // The second part's sums, started from a1 rather than 1: every partial
  // sum a of it grows by a1 - 1, so b by n (a1 - 1).
  std::uint64_t a = (a1 + a2 + kBase - 1) % kBase;
  std::uint64_t b = (b1 + b2 + n * ((a1 + kBase - 1) % kBase)) % kBase;
  return static_cast<std::uint32_t>(b << 16 | a);
}

// f(i) for every i below count, on up to `threads` threads, each taking
// the next i when it is done with one.
template <typename F>
void forEach(unsigned threads, std::size_t count, F f) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) f(i);
  };
  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < std::min<std::size_t>(threads, count); ++i)
    helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();
}

std::vector<std::uint8_t> serially(const std::uint8_t* data, const std::vector<std::size_t>& calls,
                                   const DeflateSettings& settings) {
  ZlibDeflater d(settings);
  std::size_t at = 0;
  for (std::size_t size : calls) {
    d.write(data + at, size);
    at += size;
  }
  d.finish();
  std::vector<std::uint8_t> out;
  d.takeOutput(out);
  return out;
}

}  // namespace

std::vector<std::uint8_t> deflateInParallel(const std::uint8_t* data,
                                            const std::vector<std::size_t>& calls,
                                            const DeflateSettings& settings,
                                            const ParallelDeflateOptions& options,
                                            ParallelDeflateStats* stats) {
  if (!deflateSettingsSupported(settings))
    throw std::invalid_argument("deflateInParallel: unsupported settings");
  std::size_t n = 0;
  for (std::size_t size : calls) n += size;
  ParallelDeflateStats local;
  ParallelDeflateStats& st = stats ? *stats : local;
  st = ParallelDeflateStats{};

  unsigned threads = std::max(1u, options.threads);
  // A few segments a thread, so that a slow stretch of the input does not
  // leave the others waiting; each costs a window's hashing and a join.
  std::size_t segmentBytes =
      options.segmentBytes
          ? options.segmentBytes
          : std::max<std::size_t>(std::size_t{1} << 18, n / (std::size_t{4} * threads) + 1);
  std::size_t segments = std::max<std::size_t>(1, (n + segmentBytes - 1) / segmentBytes);
  st.segments = segments;
  if (segments == 1 || threads == 1) {
    st.segments = 1;
    st.serial = true;
    return serially(data, calls, settings);
  }
  auto segmentStart = [&](std::size_t k) { return std::min(n, k * segmentBytes); };

  // 1 and 2: each segment parsed, its first states kept, then on past its
  // end until it meets the next segment's parse.
  std::vector<FlatParser> parsers;
  parsers.reserve(segments);
  for (std::size_t k = 0; k < segments; ++k) parsers.emplace_back(data, n, settings);
  std::vector<std::vector<std::uint64_t>> states(segments);
  std::vector<char> met(segments, 0);
  std::vector<std::size_t> meetAt(segments, 0);
  std::size_t reach = options.joinReach;
  forEach(threads, segments, [&](std::size_t k) {
    FlatParser& p = parsers[k];
    std::size_t length = segmentStart(k + 1) - segmentStart(k);
    states[k].assign(std::min(reach, length), 0);
    p.reserveSymbols(length + std::min(reach, n - segmentStart(k + 1)) +
                     1024);  // a symbol a byte at most
    p.begin(segmentStart(k));
    p.run(k + 1 < segments ? segmentStart(k + 1) : n + 1, &states[k], segmentStart(k), true);
    p.markSymbol = p.symbolCount;
    p.markPos = p.pos - (p.matchAvailable ? 1 : 0);  // the pending symbol's start
  });
  forEach(threads, segments - 1, [&](std::size_t k) {
    FlatParser& p = parsers[k];
    std::size_t next = segmentStart(k + 1);
    met[k] = p.run(next + states[k + 1].size(), &states[k + 1], next, false);
    meetAt[k] = p.pos;
  });

  // The true parse, piece by piece; a parse that met none goes on alone.
  std::vector<Piece> pieces;
  std::size_t k = 0;
  std::size_t firstSymbol = 0;
  while (true) {
    FlatParser& p = parsers[k];
    if (k + 1 == segments || p.done) {
      pieces.push_back(Piece{&p, firstSymbol, p.symbolCount});
      break;
    }
    std::size_t join = meetAt[k];
    if (!met[k]) {
      // Serially through the next segment, then try the one after it.
      ++st.unmet;
      std::size_t m = k + 1;
      bool joined = false;
      while (m + 1 < segments) {
        std::size_t next = segmentStart(m + 1);
        p.run(next, nullptr, 0, false);
        if (p.run(next + states[m + 1].size(), &states[m + 1], next, false)) {
          joined = true;
          break;
        }
        ++m;
      }
      if (!joined) {
        p.run(n + 1, nullptr, 0, false);
        pieces.push_back(Piece{&p, firstSymbol, p.symbolCount});
        break;
      }
      join = p.pos;
      k = m;  // p met segment m + 1's parse
    }
    // Cut at the top where the two parses met: symbols that start before
    // the pending position are this parse's, the rest the next one's.
    std::size_t cut =
        join - 1;  // a pending literal or match starts at join - 1, else a symbol at join
    std::size_t at = p.start, i = 0;
    if (firstSymbol <= p.markSymbol && p.markPos <= cut) {
      at = p.markPos;
      i = p.markSymbol;
    }
    // The symbols of p up to the cut.
    for (; i < p.symbolCount && at < cut; ++i) at += symbolLength(p.symbols[i]);
    if (at > join) throw std::logic_error("deflateInParallel: join inside a symbol");
    pieces.push_back(Piece{&p, firstSymbol, i});
    FlatParser& q = parsers[k + 1];
    std::size_t qat = q.start, j = 0;
    for (; j < q.symbolCount && qat < at; ++j) qat += symbolLength(q.symbols[j]);
    if (qat != at) throw std::logic_error("deflateInParallel: parses meet at no common symbol");
    st.joinBytesMax = std::max(st.joinBytesMax, join - q.start);
    ++st.met;
    firstSymbol = j;
    k = k + 1;
  }

  // 3: zlib's control flow replayed over the parse: fills and slides of the
  // window, the blocks.
  const unsigned wSize = parsers[0].wSize;
  const std::size_t maxDist = parsers[0].maxDist;
  const std::size_t symbolLimit = (std::size_t{1} << (settings.memLevel + 6)) - 1;
  std::size_t windowStart = 0, read = 0, provided = 0, call = 0;
  bool finishing = false;
  auto nextCall = [&] {
    while (call < calls.size() && calls[call] == 0) ++call;
    if (call < calls.size())
      provided += calls[call++];
    else
      finishing = true;
  };
  nextCall();
  std::vector<std::size_t> ambiguous;
  for (const Piece& piece : pieces)
    for (std::size_t t : piece.parser->ambiguous) ambiguous.push_back(t);
  std::sort(ambiguous.begin(), ambiguous.end());
  std::size_t nextAmbiguous = 0;
  bool fallBack = false;
  std::size_t nextAmbiguousAt = ambiguous.empty() ? n + 1 : ambiguous[0];
  auto topSlowly = [&](std::size_t t) {
    for (;;) {
      if (read - t >= kMinLookahead) break;
      do {
        std::size_t more = 2 * std::size_t{wSize} - (read - windowStart);
        if (t - windowStart >= wSize + maxDist) {
          windowStart += wSize;
          more += wSize;
        }
        if (provided == read) break;
        read += std::min(provided - read, more);
      } while (read - t < kMinLookahead && provided != read);
      if (read - t >= kMinLookahead || finishing) break;
      nextCall();
    }
    while (nextAmbiguous < ambiguous.size() && ambiguous[nextAmbiguous] < t) ++nextAmbiguous;
    if (nextAmbiguous < ambiguous.size() && ambiguous[nextAmbiguous] == t &&
        t - maxDist == windowStart)
      fallBack = true;
    nextAmbiguousAt = nextAmbiguous < ambiguous.size() ? ambiguous[nextAmbiguous] : n + 1;
  };
  // Most tops have lookahead enough and nothing to check.
  auto top = [&](std::size_t t) {
    if (read - t < kMinLookahead || t >= nextAmbiguousAt) topSlowly(t);
  };
  std::vector<Block> blocks;
  Block current;
  current.inputStart = 0;
  // The current block's symbols: from (piece, index) to the present.
  std::size_t blockPiece = 0, blockFirst = pieces.empty() ? 0 : pieces[0].first;
  auto gather = [&](Block& block, std::size_t piece, std::size_t end) {
    if (piece == blockPiece) {
      block.symbols = pieces[piece].parser->symbols.get() + blockFirst;
      block.count = end - blockFirst;
    } else {
      for (std::size_t k2 = blockPiece; k2 <= piece; ++k2) {
        const Symbol* all = pieces[k2].parser->symbols.get();
        std::size_t from = k2 == blockPiece ? blockFirst : pieces[k2].first;
        std::size_t to = k2 == piece ? end : pieces[k2].last;
        block.own.insert(block.own.end(), all + from, all + to);
      }
      block.symbols = block.own.data();
      block.count = block.own.size();
    }
  };
  std::size_t at = 0, held = 0;
  top(0);
  for (std::size_t k2 = 0; k2 < pieces.size(); ++k2) {
    const Piece& piece = pieces[k2];
    const Symbol* symbols = piece.parser->symbols.get();
    for (std::size_t i = piece.first; i < piece.last; ++i) {
      // Symbols whose tops are short of the next fill or check, in a block
      // that does not end with them, only move the position on.
      std::size_t quiet =
          std::min(read >= kMinLookahead ? read - (kMinLookahead - 1) : 0, nextAmbiguousAt);
      for (; i < piece.last && held + 1 < symbolLimit; ++i) {
        unsigned len = symbolLength(symbols[i]);
        if (at + len >= quiet) break;
        at += len;
        ++held;
      }
      if (i == piece.last) break;
      const Symbol& s = symbols[i];
      unsigned len = symbolLength(s);
      top(at + 1);  // where zlib emits the symbol that starts at `at`
      ++held;
      bool afterLoop = s.dist == 0 && at + 1 == n;  // the pending literal at the end
      at += len;
      if (!afterLoop && held == symbolLimit) {
        gather(current, k2, i + 1);
        current.inputEnd = at;
        current.storedPossible = current.inputStart >= windowStart;
        current.last = false;
        blocks.push_back(std::move(current));
        current = Block{};
        current.inputStart = at;
        held = 0;
        blockPiece = k2;
        blockFirst = i + 1;
      }
      if (len > 1) top(at);  // the top after a match
    }
  }
  if (!pieces.empty()) gather(current, pieces.size() - 1, pieces.back().last);
  if (fallBack || at != n) {
    st.serial = true;
    return serially(data, calls, settings);
  }
  top(n);
  current.inputEnd = n;
  current.storedPossible = current.inputStart >= windowStart;
  current.last = true;
  blocks.push_back(std::move(current));
  st.blocks = blocks.size();

  // 4: the coded blocks written on the threads, the adler32 in pieces.
  std::vector<std::uint32_t> adlers(segments, 1);
  forEach(threads, blocks.size() + segments, [&](std::size_t i) {
    if (i >= blocks.size()) {
      std::size_t s = i - blocks.size();
      adlers[s] = adler32Update(1, data + segmentStart(s), segmentStart(s + 1) - segmentStart(s));
      return;
    }
    Block& block = blocks[i];
    BitWriter bits(block.bytes);
    block.stored = writeCodedBlock(bits, block.symbols, block.count, block.storedPossible,
                                   block.inputEnd - block.inputStart, block.last);
    block.bits = bits.bitsWritten();
    bits.alignToByte();
    std::vector<Symbol>().swap(block.own);
  });

  std::vector<std::uint8_t> out;
  out.reserve(n + n / 16 + 64);
  BitWriter bits(out);
  unsigned header =
      (8 + ((static_cast<unsigned>(settings.windowBits == 8 ? 9 : settings.windowBits) - 8) << 4))
      << 8;
  header |= static_cast<unsigned>(settings.level < 6 ? 1 : settings.level == 6 ? 2 : 3) << 6;
  header += 31 - (header % 31);
  bits.putByte(static_cast<std::uint8_t>(header >> 8));
  bits.putByte(static_cast<std::uint8_t>(header));
  for (Block& block : blocks) {
    if (block.stored)
      writeStoredBlock(bits, data + block.inputStart, block.inputEnd - block.inputStart,
                       block.last);
    else
      bits.putBits(block.bytes.data(), block.bits);
    std::vector<std::uint8_t>().swap(block.bytes);
  }
  bits.alignToByte();
  std::uint32_t adler = adlers[0];
  for (std::size_t s = 1; s < segments; ++s)
    adler = adler32Combine(adler, adlers[s], segmentStart(s + 1) - segmentStart(s));
  for (int shift = 24; shift >= 0; shift -= 8)
    bits.putByte(static_cast<std::uint8_t>(adler >> shift));
  return out;
}

}  // namespace normweave
