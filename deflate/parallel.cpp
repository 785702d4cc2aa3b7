// The same stream as ZlibDeflater, made on several threads as the input
// arrives.
//
// zlib's lazy parse at a position depends only on the bytes before it (the
// hash chains hold every position of the last window, and a chain walk
// never goes back farther than the window), on the bytes after it, and on a
// small state: whether a literal is pending, the length of the match found
// at the position before, and, when that match counts, its start. In the
// middle of the input zlib parses only with 262 bytes ahead, so how the
// input arrived does not matter to the parse. So:
//
//  1. The input is cut into segments as it arrives. Each is copied, with
//     the window before it and a margin after it, and parsed on a worker
//     from a fresh state, its hash chains first filled from the window; the
//     parse states at its first positions are kept.
//  2. In order, the true parse is carried on past a segment's end until it
//     reaches a position where the next segment's parse was in the same
//     state: from there the two parses are the same, so the true parse is
//     the one up to that point and the next segment's after it. Where they
//     do not meet within the states kept, the true parse goes on serially
//     through the next segment (on its copy) and tries the one after.
//  3. zlib's control flow is replayed over the joined parse as it grows,
//     without matching: when the window is filled and slid (which depends
//     on how the input arrived), where each block ends (the symbol buffer
//     full), and whether its bytes are still in the window, so could be
//     stored. Each finished block goes to a worker for its trees and bits,
//     and the bits are appended to the output in order; a stored block
//     (which pads to a byte, so depends on where it starts) is written
//     there.
//
// One decision of zlib's depends on where the window was slid: a hash
// chain's head exactly at the window's start counts as none. The parses
// note every position where that could apply, with their state there; where
// the replay finds that it applies, the parse is redone from that position
// with the true window's start, that state and the chains rebuilt from the
// window, and goes on serially until it meets a later segment's parse.
//
// Memory: the segments in flight (each its copy, its symbols, at most one
// 4-byte symbol a byte, its kept states and its chains), the blocks being
// coded (each at most a symbol buffer and its bits), the bytes of the
// segment not yet complete, and the output not yet taken. None of it grows
// with the input's length, only with the segment size and the calls' size.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>

#include "deflate/blocks.h"
#include "deflate/deflate.h"
#include "deflate/matcher.h"

namespace normweave {

using namespace deflate_detail;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// Bytes kept after the farthest top a parse is run to: a match may take it
// 257 positions on, and zlib fills its window at that top until 262 bytes
// are ahead; and the matcher reads 8 bytes past a match.
constexpr std::size_t kMargin = kMaxMatch + kMinLookahead + 64;
// The segment size: on many threads small enough that the segments in
// flight stay a few MiB and the first ones start early; on few, larger,
// so that the window hashed before each segment, its kept states and its
// join are a smaller share of its parse. Some 512 KiB of segments a
// thread's share, in powers of two, from 64 KiB.
constexpr std::size_t kSegmentBytes = std::size_t{64} << 10;
constexpr std::size_t kSegmentsBytes = std::size_t{512} << 10;

std::size_t segmentBytesFor(std::size_t threads) {
  std::size_t size = kSegmentBytes;
  while (2 * size * threads <= kSegmentsBytes) size *= 2;
  return size;
}
// Enough segments in flight to keep the threads busy, and no more than this
// many however many threads there are: the memory is bounded by it.
constexpr std::size_t kMostInFlight = 20;

// A parse state at the top of zlib's loop, packed; 0 is no state (the
// position is inside a match of the parse). The match's start is kept as
// its distance from the position (at most 32768).
std::uint32_t packState(bool matchAvailable, unsigned matchLength, std::size_t matchDistance) {
  return std::uint32_t{1} << 31 | std::uint32_t{matchAvailable} << 30 |
         static_cast<std::uint32_t>(matchLength) << 16 |
         (matchLength >= kMinMatch ? static_cast<std::uint32_t>(matchDistance) : 0);
}

// A parse's symbols: a vector's, with the push kept to a store and a count
// (the parse pushes one at nearly every position).
class Symbols {
 public:
  std::size_t size() const { return count_; }
  const Symbol* data() const { return data_.get(); }
  const Symbol& operator[](std::size_t i) const { return data_[i]; }
  void reserve(std::size_t room) {
    if (room <= room_) return;
    std::unique_ptr<Symbol[]> more(new Symbol[room]);
    if (count_) std::memcpy(more.get(), data_.get(), count_ * sizeof(Symbol));
    data_ = std::move(more);
    room_ = room;
  }
  void push(std::uint16_t dist, std::uint8_t lc) {
    if (count_ == room_) reserve(std::max<std::size_t>(4096, 2 * room_));
    Symbol& s = data_[count_++];
    s.dist = dist;
    s.lc = lc;
  }
  // Room for `more` symbols written at end() by a loop that checks none.
  void makeRoom(std::size_t more) {
    if (more > room_ - count_) reserve(std::max(count_ + more, 2 * room_));
  }
  // Where the next push goes, for a loop that writes its room itself, and
  // the end it wrote to.
  Symbol* end() { return data_.get() + count_; }
  void grewTo(const Symbol* to) { count_ = static_cast<std::size_t>(to - data_.get()); }

 private:
  std::unique_ptr<Symbol[]> data_;
  std::size_t count_ = 0, room_ = 0;
};

// A top of the loop where the window's start may decide, with the state
// there.
struct WindowTop {
  std::size_t top;
  bool matchAvailable;
  unsigned matchLength;
  std::size_t matchStart;
};

// zlib's lazy parse over bytes held in a buffer that starts at memStart and
// ends at n, positions counted from the stream's start. Aligned to a cache
// line: each worker writes its parser's fields at every position.
struct alignas(64) Parser {
  std::shared_ptr<const Bytes> held;  // keeps the bytes
  const std::uint8_t* mem = nullptr;
  std::size_t memStart = 0;
  std::size_t n = 0;  // the end of the bytes held
  bool last = false;  // n is the input's end
  Limits limits;
  bool filtered;
  unsigned wSize, wMask, maxDist, hashShift, hashMask;
  // The hash chains: positions less `base`, 0 for none, slid by the window
  // size as the parse goes on, as zlib keeps them; but the links are kept
  // by position less `base` in twice the window, as the serial compressor
  // keeps them (a walk's step is one load, no mask; the slide moves the
  // upper half down).
  std::vector<std::uint16_t> head, prev;
  std::size_t base = 0;
  unsigned rolled = 0;  // the hash of position rollAt - 1
  std::size_t rollAt = kNone;

  std::size_t pos = 0;  // the next top of the loop
  bool matchAvailable = false;
  unsigned matchLength = kMinMatch - 1;
  std::size_t matchStart = 0;
  bool done = false;
  // A top where base is known to be zlib's window start (a redone parse).
  std::size_t trueBaseAt = kNone;

  std::size_t start = 0;  // where this parse began
  Symbols symbols;
  std::vector<WindowTop> windowTops;

  explicit Parser(const DeflateSettings& s) : limits(kLevelLimits[s.level]), filtered(s.filtered) {
    unsigned wBits = static_cast<unsigned>(s.windowBits == 8 ? 9 : s.windowBits);
    wSize = 1U << wBits;
    wMask = wSize - 1;
    maxDist = wSize - kMinLookahead;
    unsigned hashBits = static_cast<unsigned>(s.memLevel) + 7;
    hashMask = (1U << hashBits) - 1;
    hashShift = (hashBits + kMinMatch - 1) / kMinMatch;
    head.assign(std::size_t{1} << hashBits, 0);
    prev.assign(2 * std::size_t{wSize}, 0);
  }

  void hold(std::shared_ptr<const Bytes> bytes, std::size_t from, std::size_t end, bool isLast) {
    held = std::move(bytes);
    mem = held->data();
    memStart = from;
    n = end;
    last = isLast;
  }

  std::uint8_t byte(std::size_t p) const { return mem[p - memStart]; }

  unsigned hashAt(std::size_t p) const {
    const std::uint8_t* b = mem + (p - memStart);
    return ((static_cast<unsigned>(b[0]) << (2 * hashShift)) ^
            (static_cast<unsigned>(b[1]) << hashShift) ^ b[2]) &
           hashMask;
  }

  // Inserts p; returns the chain's head before it, 0 for none. Positions
  // come in order, so the hash rolls on by a byte, as zlib's does.
  std::size_t insert(std::size_t p) {
    unsigned h = p == rollAt ? ((rolled << hashShift) ^ byte(p + 2)) & hashMask : hashAt(p);
    rolled = h;
    rollAt = p + 1;
    unsigned old = head[h];
    prev[p - base] = static_cast<std::uint16_t>(old);
    head[h] = static_cast<std::uint16_t>(p - base);
    return old ? base + old : 0;
  }

  void slide() {
    base += wSize;
    slideChains(head.data(), head.size(), prev.data(), wSize);
  }

  // Starts at position s with a fresh state, the window before it hashed:
  // a walk from s on never reaches a position older than that.
  void begin(std::size_t s) {
    start = pos = s;
    base = s > wSize ? (s - wSize) & ~std::size_t{wMask} : 0;
    const std::size_t from = std::max(base, s > wSize ? s - wSize : 0);
    const std::size_t to = std::min(s, n >= kMinMatch ? n - (kMinMatch - 1) : 0);
    if (from >= to) return;
    // insert() for each position, on locals: the hash rolls on throughout.
    const std::uint8_t* const win = mem + (base - memStart);
    std::uint16_t* const links = prev.data();
    std::uint16_t* const heads = head.data();
    const unsigned shift = hashShift, hMask = hashMask;
    const auto end = static_cast<unsigned>(to - base);
    auto r = static_cast<unsigned>(from - base);
    unsigned h = ((unsigned{win[r]} << shift) ^ win[r + 1]) & hMask;
    for (; r < end; ++r) {
      h = ((h << shift) ^ win[r + 2]) & hMask;
      links[r] = heads[h];
      heads[h] = static_cast<std::uint16_t>(r);
    }
    rolled = h;
    rollAt = to;
  }

  // Starts at top t in the given state, with zlib's window starting at
  // windowStart: the chains rebuilt from the window.
  void resume(const WindowTop& at, std::size_t windowStart) {
    start = pos = at.top;
    base = windowStart;
    for (std::size_t p = base; p < at.top && p + kMinMatch <= n; ++p) insert(p);
    matchAvailable = at.matchAvailable;
    matchLength = at.matchLength;
    matchStart = at.matchStart;
    trueBaseAt = at.top;
  }

  void emit(std::uint16_t dist, std::uint8_t lc) { symbols.push(dist, lc); }

  std::uint32_t state() const { return packState(matchAvailable, matchLength, pos - matchStart); }

  // zlib's longest_match in positions less `base` (a multiple of the
  // window size, so a position's chain link is at the same index), a byte
  // at a time: for the last bytes held, where fewer than 258 and the
  // comparison's eight more are.
  unsigned longestMatchFrom(unsigned t, unsigned cur, unsigned prevLength, unsigned lookahead) {
    const std::uint8_t* window = mem + (base - memStart);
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
      unsigned next = links[cur];  // loaded early: the walk waits on it
      if (load16(match + bestLen - 1) == scanEnd && load16(match) == scanStart) {
        unsigned len = commonLengthUpTo(scan, match, upTo);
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
    if (lookahead >= kMaxMatch + 8) {
      // The serial compressor's matcher, which tests four bytes at each end.
      unsigned chain = prevLength >= limits.good ? limits.chain >> 2 : limits.chain;
      unsigned found = 0;
      unsigned best =
          longestMatchAhead(mem + (base - memStart), prev.data(), ~0U, at, from,
                            at > maxDist ? at - maxDist : 0, chain, prevLength, limits.nice, found);
      if (best > prevLength) matchStart = base + found;
      return best;
    }
    return longestMatchFrom(at, from, prevLength, static_cast<unsigned>(lookahead));
  }

  // run()'s loop for the tops where nothing but the parse can happen: the
  // bytes of a 258-byte match, the comparison's eight more and zlib's
  // lookahead held past it, no slide due, not the window start's own
  // position, no state to compare before `until`. The same steps as run(),
  // on locals (a symbol's byte store could otherwise be any member's), the
  // states in [from, from + checked) kept when `record`; it stops at the
  // first top that is not such.
  void runAhead(std::size_t until, std::vector<std::uint32_t>* states, std::size_t from,
                bool record) {
    constexpr std::size_t kAhead = kMaxMatch + 8 + kMinLookahead;
    if (n < kAhead) return;
    const std::size_t checked = states ? states->size() : 0;
    std::size_t hi = std::min({until, n - kAhead, base + wSize + maxDist});
    if (pos <= base + maxDist) hi = std::min(hi, base + maxDist);
    if (checked != 0 && pos < from) hi = std::min(hi, from);
    const bool keeping = checked != 0 && pos >= from && pos - from < checked;
    if (keeping && !record) return;
    if (pos >= hi) return;
    symbols.makeRoom(hi - pos + 1);
    const std::size_t b = base;
    const std::uint8_t* const win = mem + (b - memStart);
    std::uint16_t* const links = prev.data();
    std::uint16_t* const heads = head.data();
    const unsigned shift = hashShift, hMask = hashMask, dMax = maxDist;
    const unsigned lazy = limits.lazy, good = limits.good, nice = limits.nice;
    const unsigned fullChain = limits.chain;
    const bool dropShort = filtered;
    // The serial parse's one test before a walk with no match pending.
    const std::uint64_t keyMask = firstBytesMask(dropShort ? 6 : kMinMatch);
    Symbol* out = symbols.end();
    std::size_t t = pos;
    bool available = matchAvailable;
    unsigned length = matchLength;
    std::size_t startAt = matchStart;
    // Every position from t on is inserted in turn, so the hash rolls on
    // from the first one's two bytes where it is not already at t.
    unsigned h = rollAt == t ? rolled : ((unsigned{win[t - b]} << shift) ^ win[t - b + 1]) & hMask;
    // insert(), relative to the base: the chain's head before r, 0 for none.
    auto put = [&](unsigned r) {
      h = ((h << shift) ^ win[r + 2]) & hMask;
      unsigned old = heads[h];
      links[r] = static_cast<std::uint16_t>(old);
      heads[h] = static_cast<std::uint16_t>(r);
      return old;
    };
    // The loop from t to upTo, keeping each top's state when kKeep.
    auto loop = [&](auto keep, std::size_t upTo) {
      constexpr bool kKeep = decltype(keep)::value;
      std::uint32_t* const kept = kKeep ? states->data() : nullptr;
      while (t < upTo) {
        if (kKeep) kept[t - from] = packState(available, length, t - startAt);
        const auto at = static_cast<unsigned>(t - b);
        const unsigned old = put(at);
        const unsigned prevLength = length;
        const std::size_t prevMatch = startAt;
        length = kMinMatch - 1;
        const unsigned limit = at > dMax ? at - dMax : 0;
        const bool firstValid = (old != 0) & (at - old <= dMax);
        const bool walk = prevLength < kMinMatch
                              ? mayMatchAhead(win, links, ~0U, at, old, firstValid, limit, keyMask)
                              : firstValid && prevLength < lazy;
        if (walk) {
          // A head at the window's start, as far as a match may reach, would
          // be at t - base == maxDist or wSize + maxDist: neither is in range.
          unsigned chain = prevLength >= good ? fullChain >> 2 : fullChain;
          unsigned found = 0;
          length =
              longestMatchAhead(win, links, ~0U, at, old, limit, chain, prevLength, nice, found);
          if (length > prevLength) startAt = b + found;
          if (length <= 5 && (dropShort || (length == kMinMatch && t - startAt > kTooFar)))
            length = kMinMatch - 1;
        }
        if (prevLength >= kMinMatch && length <= prevLength) {
          out->dist = static_cast<std::uint16_t>(t - 1 - prevMatch);
          out->lc = static_cast<std::uint8_t>(prevLength - kMinMatch);
          ++out;
          const unsigned end = at + prevLength - 1;
          for (unsigned q = at + 1; q < end; ++q) put(q);
          available = false;
          length = kMinMatch - 1;
          t = b + end;
        } else {
          if (available) {
            out->dist = 0;
            out->lc = win[at - 1];
            ++out;
          }
          available = true;
          ++t;
        }
      }
    };
    if (keeping) loop(std::true_type{}, std::min(hi, from + checked));
    loop(std::false_type{}, hi);
    symbols.grewTo(out);
    pos = t;
    matchAvailable = available;
    matchLength = length;
    matchStart = startAt;
    rolled = h;
    rollAt = t;
  }

  // Parses until the loop's top reaches `until` or passes it, or the input
  // ends. When `states` is given, the state at each top t in [from, from +
  // states.size()) is compared with states[t - from] (and, when `record`,
  // stored there instead); a parse that meets a state there stops at it
  // and returns true.
  bool run(std::size_t until, std::vector<std::uint32_t>* states, std::size_t from, bool record) {
    const std::size_t checked = states ? states->size() : 0;
    while (pos < until) {
      runAhead(until, states, from, record);
      if (pos >= until) break;
      std::size_t t = pos;
      std::size_t lookahead = n - t;
      if (!last && lookahead < kMinLookahead)
        throw std::logic_error("ParallelZlibDeflater: a parse ran out of its bytes");
      if (t - from < checked) {  // t below from wraps past every count
        std::uint32_t& kept = (*states)[t - from];
        if (record) {
          kept = state();
        } else if (kept == state()) {
          return true;
        }
      }
      if (lookahead == 0) {
        if (matchAvailable) emit(0, byte(t - 1));
        matchAvailable = false;
        done = true;
        return false;
      }
      if (t - base >= wSize + maxDist) slide();
      std::size_t hashHead = 0;
      if (lookahead >= kMinMatch) {
        hashHead = insert(t);
        // The table cannot hold `base` itself; zlib's window may.
        if (hashHead == 0 && base != 0 && t - base == maxDist && t != trueBaseAt &&
            hashAt(base) == hashAt(t))
          hashHead = base;
      }
      unsigned prevLength = matchLength;
      std::size_t prevMatch = matchStart;
      matchLength = kMinMatch - 1;
      if (hashHead != 0 && prevLength < limits.lazy && t - hashHead <= maxDist) {
        if (t - hashHead == maxDist && hashHead % wSize == 0)
          windowTops.push_back(WindowTop{t, matchAvailable, prevLength, prevMatch});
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
        if (matchAvailable) emit(0, byte(t - 1));
        matchAvailable = true;
        pos = t + 1;
      }
    }
    return false;
  }
};

unsigned symbolLength(const Symbol& s) { return s.dist == 0 ? 1u : s.lc + kMinMatch; }

// A segment of the input: [start, end), its bytes from memStart to
// heldEnd, its parse and the parse states at its first positions.
struct Segment {
  std::size_t start = 0, end = 0;
  std::shared_ptr<const Bytes> bytes;
  std::size_t memStart = 0, heldEnd = 0;
  bool last = false;  // heldEnd is the input's end
  std::unique_ptr<Parser> parser;
  std::vector<std::uint32_t> states;
  std::uint32_t adler = 1;  // of [start, end)
  bool parsed = false;      // under the pool's lock
  std::exception_ptr failure;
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

// A block to write: its symbols, its input, how zlib may write it.
struct Block {
  std::vector<Symbol> symbols;
  std::size_t inputStart = 0, inputEnd = 0;
  bool storedPossible = false;
  bool last = false;
  // Where the block's bytes are, while a stored block is possible: the
  // copies of the segments it spans, and the bytes once it is to be stored.
  struct Source {
    std::shared_ptr<const Bytes> bytes;
    std::size_t memStart, start, end;
  };
  std::vector<Source> sources;
  Bytes input;
  bool stored = false;
  Bytes bytes;  // the coded block's bits
  std::uint64_t bits = 0;
  bool coded = false;  // under the pool's lock
  std::exception_ptr failure;
};

}  // namespace

struct ParallelZlibDeflater::State {
  State(const DeflateSettings& s, const ParallelDeflateOptions& o);
  ~State();

  void write(const std::uint8_t* data, std::size_t size);
  void finish();

  // Workers.
  void startWorkers(unsigned count, const ParallelDeflateOptions& o);
  void submit(std::function<void()> task);
  void work();
  bool waitForWork(std::uint64_t seen);

  // Segments.
  void launchReady();
  void launch(std::size_t end, bool isLast);
  // Segments the true parse has not passed, and blocks being coded (a few
  // to a segment).
  std::size_t inFlight() const {
    return launched - std::min(launched, target - 1) + blocks.size() / 4;
  }

  // The true parse and its replay.
  bool advance();
  bool segmentParsed(std::size_t k);
  Segment& segment(std::size_t k) { return segments[k - firstSegment]; }
  std::size_t targetAfter(std::size_t p) const;
  void pointAt(Parser& p, std::size_t k);
  bool replay(Parser& p, std::size_t to);
  void restartAt(const WindowTop& at);
  void switchTo(Parser& q, std::size_t symbol, std::size_t join);
  void endStream();
  void retire();

  // The replay of zlib's control flow.
  bool top(std::size_t t) {
    return (read - t < kMinLookahead || t >= nextWindowTopAt) ? topSlowly(t) : true;
  }
  bool topSlowly(std::size_t t);
  void nextCall();
  void endBlock(bool last);
  void submitBlocks();
  void code(Block& block);
  bool emitBlocks();

  DeflateSettings settings;
  std::unique_ptr<ZlibDeflater> serial;  // on one thread
  ParallelDeflateStats stats;
  unsigned wSize, maxDist;
  std::size_t segmentBytes, reach, maxInFlight;
  std::size_t symbolLimit;

  // The input not yet in a segment's copy, from heldStart.
  Bytes pending;
  std::size_t pendingStart = 0;
  std::size_t arrived = 0;
  bool finishing = false;
  bool done = false;
  std::uint32_t adler = 1;  // of the segments retired

  std::deque<Segment> segments;  // launched, from firstSegment
  std::size_t firstSegment = 0, launched = 0;

  // The true parse: cur, from its symbol replayed on; the next segment
  // whose states it is to meet.
  Parser* cur = nullptr;
  std::unique_ptr<Parser> redone;  // cur, when it is a parse redone serially
  std::size_t replayed = 0;
  std::size_t target = 1;
  std::size_t windowTop = 0;  // cur's next WindowTop to check
  bool parseEnded = false;

  // zlib's control flow.
  std::deque<std::size_t> calls;
  std::size_t windowStart = 0, read = 0, provided = 0;
  bool callsEnded = false;
  std::size_t nextWindowTopAt = kNone;
  const WindowTop* decided = nullptr;  // where the window's start decided
  std::size_t at = 0, held = 0;
  Block current;

  // Blocks being coded, in order, and the output.
  std::deque<Block> blocks;
  std::vector<Block*> unsubmitted;
  Bytes out;
  BitWriter bits{out};

  // The pool.
  std::vector<std::thread> workers;
  std::mutex mutex;
  std::condition_variable wake, doneOne;
  std::deque<std::function<void()>> queue;
  std::uint64_t completed = 0;
  std::size_t running = 0;
  bool stopping = false;
};

ParallelZlibDeflater::State::State(const DeflateSettings& s, const ParallelDeflateOptions& o)
    : settings(s) {
  unsigned wBits = static_cast<unsigned>(s.windowBits == 8 ? 9 : s.windowBits);
  wSize = 1U << wBits;
  maxDist = wSize - kMinLookahead;
  symbolLimit = (std::size_t{1} << (s.memLevel + 6)) - 1;
  std::size_t threads = std::max(1u, o.threads);
  std::size_t segmentSize = o.segmentBytes ? o.segmentBytes : segmentBytesFor(threads);
  if (o.inputBytes) threads = std::min(threads, o.inputBytes / segmentSize + 1);
  if (threads > 1) startWorkers(static_cast<unsigned>(threads), o);
  stats.threads = workers.size();
  if (workers.empty()) {
    serial = std::make_unique<ZlibDeflater>(s);
    stats.serial = true;
    return;
  }
  // Fewer threads granted than asked: the segments they would have had.
  segmentBytes = o.segmentBytes ? o.segmentBytes : segmentBytesFor(workers.size());

  reach = std::max<std::size_t>(1, o.joinReach);
  maxInFlight =
      o.segmentsInFlight ? o.segmentsInFlight : std::min(workers.size() + 2, kMostInFlight);
  maxInFlight = std::max<std::size_t>(2, maxInFlight);

  unsigned header = (8 + ((wBits - 8) << 4)) << 8;
  header |= static_cast<unsigned>(s.level < 6 ? 1 : s.level == 6 ? 2 : 3) << 6;
  header += 31 - (header % 31);
  bits.putByte(static_cast<std::uint8_t>(header >> 8));
  bits.putByte(static_cast<std::uint8_t>(header));
}

ParallelZlibDeflater::State::~State() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    queue.clear();
  }
  wake.notify_all();
  for (auto& t : workers) t.join();
}

void ParallelZlibDeflater::State::startWorkers(unsigned count, const ParallelDeflateOptions& o) {
  workers.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    std::thread t;
    bool started = false;
    try {
      if (o.startThread) {
        started = o.startThread(t, [this] { work(); });
      } else {
        t = std::thread([this] { work(); });
        started = true;
      }
    } catch (const std::system_error&) {
      started = false;
    } catch (const std::bad_alloc&) {
      started = false;
    }
    if (!started || !t.joinable()) break;
    workers.push_back(std::move(t));
  }
}

void ParallelZlibDeflater::State::submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(std::move(task));
  }
  wake.notify_one();
}

void ParallelZlibDeflater::State::work() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return stopping || !queue.empty(); });
    if (stopping) return;
    std::function<void()> task = std::move(queue.front());
    queue.pop_front();
    ++running;
    lock.unlock();
    task();  // catches what it throws
    lock.lock();
    --running;
    ++completed;
    doneOne.notify_all();
  }
}

// Waits until a task is done after `seen` were; false when none is left.
bool ParallelZlibDeflater::State::waitForWork(std::uint64_t seen) {
  std::unique_lock<std::mutex> lock(mutex);
  if (completed == seen && queue.empty() && running == 0) return false;
  doneOne.wait(lock, [&] { return completed != seen; });
  return true;
}

// Segment k is [k x segmentBytes, ...), copied with the window before it
// and what its join and zlib's lookahead read after it.
void ParallelZlibDeflater::State::launch(std::size_t end, bool isLast) {
  std::size_t k = launched++;
  std::size_t start = k * segmentBytes;
  segments.emplace_back();
  Segment& seg = segments.back();
  seg.start = start;
  seg.end = std::min(start + segmentBytes, end);
  seg.memStart = start > wSize ? (start - wSize) & ~std::size_t{wSize - 1} : 0;
  seg.heldEnd = end;
  seg.last = isLast;
  auto copy = std::make_shared<Bytes>(pending.begin() + (seg.memStart - pendingStart),
                                      pending.begin() + (end - pendingStart));
  seg.bytes = copy;
  seg.parser = std::make_unique<Parser>(settings);
  seg.parser->hold(copy, seg.memStart, end, isLast);
  seg.parser->symbols.reserve(seg.end - seg.start + 1024);
  seg.states.assign(std::min(reach, seg.end - seg.start), 0);
  ++stats.segments;
  Segment* s = &seg;  // a deque's elements stay where they are as it grows at the back
  bool lastSegment = isLast && seg.end == end;
  submit([this, s, lastSegment] {
    try {
      s->adler = adler32Update(1, s->bytes->data() + (s->start - s->memStart), s->end - s->start);
      Parser& p = *s->parser;
      p.begin(s->start);
      p.run(lastSegment ? kNone : s->end, &s->states, s->start, true);
    } catch (...) {
      s->failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex);
    s->parsed = true;
  });
  // Keep what the next segment's copy starts with.
  std::size_t next = launched * segmentBytes;
  std::size_t keep = next > wSize ? (next - wSize) & ~std::size_t{wSize - 1} : 0;
  if (keep > pendingStart && keep - pendingStart >= pending.size() / 2) {
    std::size_t drop = std::min(keep - pendingStart, pending.size());
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(drop));
    pendingStart += drop;
  }
}

void ParallelZlibDeflater::State::launchReady() {
  for (;;) {
    std::size_t start = launched * segmentBytes;
    std::size_t end = start + segmentBytes + reach + kMargin;
    if (arrived >= end) {
      launch(end, false);
    } else if (finishing && start < arrived) {
      launch(arrived, true);
    } else {
      return;
    }
  }
}

bool ParallelZlibDeflater::State::segmentParsed(std::size_t k) {
  Segment& seg = segment(k);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!seg.parsed) return false;
  }
  if (seg.failure) std::rethrow_exception(seg.failure);
  return true;
}

// The first segment after p whose kept states a parse at p can still meet.
std::size_t ParallelZlibDeflater::State::targetAfter(std::size_t p) const {
  std::size_t k = p / segmentBytes + 1;
  return k;
}

// Makes p read segment k's copy (p is at or past the segment's start).
void ParallelZlibDeflater::State::pointAt(Parser& p, std::size_t k) {
  Segment& seg = segment(k);
  if (p.held != seg.bytes) p.hold(seg.bytes, seg.memStart, seg.heldEnd, seg.last);
}

bool ParallelZlibDeflater::State::advance() {
  bool progress = emitBlocks();
  while (!parseEnded) {
    if (!cur) {
      if (launched == 0) {
        if (!finishing) break;
        endStream();  // no input at all
        progress = true;
        break;
      }
      if (!segmentParsed(0)) break;
      cur = segment(0).parser.get();
      replayed = 0;
      target = 1;
      windowTop = 0;
      top(0);
    }
    Parser& p = *cur;
    // What the true parse has so far is replayed at once, so that the
    // segments behind it can go.
    if (replayed < p.symbols.size()) {
      if (!replay(p, p.symbols.size())) restartAt(*decided);
      progress = true;
      continue;
    }
    if (target < launched) {
      if (!segmentParsed(target)) break;
      Segment& next = segment(target);
      pointAt(p, target - 1);
      p.run(next.start, nullptr, 0, false);
      bool met = p.run(next.start + next.states.size(), &next.states, next.start, false);
      if (!met) {
        if (!replay(p, p.symbols.size())) {
          restartAt(*decided);
        } else {
          ++stats.unmet;
          ++target;
          // The parse goes on serially: it is no longer its segment's, which
          // can go once passed.
          if (cur != redone.get()) {
            for (Segment& seg : segments)
              if (seg.parser.get() == cur) redone = std::move(seg.parser);
          }
        }
        progress = true;
        continue;
      }
      // Cut at the top where the two parses met: symbols that start before
      // the pending position are this parse's, the rest the next one's.
      std::size_t join = p.pos;
      std::size_t cut = join - 1;  // a pending symbol starts at join - 1, else one at join
      std::size_t pAt = at, i = replayed;
      for (; i < p.symbols.size() && pAt < cut; ++i) pAt += symbolLength(p.symbols[i]);
      if (pAt > join) throw std::logic_error("ParallelZlibDeflater: join inside a symbol");
      if (!replay(p, i)) {
        restartAt(*decided);
        progress = true;
        continue;
      }
      Parser& q = *next.parser;
      std::size_t qAt = q.start, j = 0;
      for (; j < q.symbols.size() && qAt < pAt; ++j) qAt += symbolLength(q.symbols[j]);
      if (qAt != pAt)
        throw std::logic_error("ParallelZlibDeflater: parses meet at no common symbol");
      ++stats.met;
      stats.joinPositionsMax = std::max(stats.joinPositionsMax, join - q.start);
      stats.joinPositionsSum += join - q.start;
      switchTo(q, j, join);
      ++target;
      progress = true;
      continue;
    }
    if (!finishing) break;
    // No segment after: the parse runs to the input's end.
    pointAt(p, launched - 1);
    p.run(kNone, nullptr, 0, false);
    if (!replay(p, p.symbols.size())) {
      restartAt(*decided);
      progress = true;
      continue;
    }
    endStream();
    progress = true;
  }
  submitBlocks();
  retire();
  return emitBlocks() || progress;
}

void ParallelZlibDeflater::State::switchTo(Parser& q, std::size_t symbol, std::size_t join) {
  Parser* old = cur;
  cur = &q;
  replayed = symbol;
  windowTop = 0;
  while (windowTop < q.windowTops.size() && q.windowTops[windowTop].top < join) ++windowTop;
  if (old == redone.get()) {
    redone.reset();
  } else {
    // A segment's parse that is done with: its symbols and chains go.
    for (Segment& seg : segments)
      if (seg.parser.get() == old) seg.parser.reset();
  }
}

// Where zlib's window start decides at a top: the parse is redone from
// there, serially, until it meets a later segment's.
void ParallelZlibDeflater::State::restartAt(const WindowTop& where) {
  WindowTop at0 = where;
  ++stats.windowStartRestarts;
  auto p = std::make_unique<Parser>(settings);
  std::size_t k = at0.top / segmentBytes;
  Segment& seg = segment(k);
  p->hold(seg.bytes, seg.memStart, seg.heldEnd, seg.last);
  p->resume(at0, windowStart);
  Parser* old = cur;
  cur = p.get();
  replayed = 0;
  windowTop = 0;
  target = targetAfter(at0.top);
  decided = nullptr;
  if (old != redone.get()) {
    for (Segment& s : segments)
      if (s.parser.get() == old) s.parser.reset();
  }
  redone = std::move(p);
}

// Replays p's symbols [replayed, to); false where the window's start
// decides at a top (decided then says where), the symbols before it
// replayed.
bool ParallelZlibDeflater::State::replay(Parser& p, std::size_t to) {
  const std::vector<WindowTop>& tops = p.windowTops;
  auto nextTop = [&] { nextWindowTopAt = windowTop < tops.size() ? tops[windowTop].top : kNone; };
  nextTop();
  const std::size_t n = finishing ? arrived : kNone;
  const Symbol* symbols = p.symbols.data();
  std::size_t i = replayed;
  bool ok = true;
  for (; i < to; ++i) {
    // Symbols whose tops are short of the next fill or check, in a block
    // that does not end with them, only move the position on.
    std::size_t quiet =
        std::min(read >= kMinLookahead ? read - (kMinLookahead - 1) : 0, nextWindowTopAt);
    std::size_t j = i;
    const std::size_t quietEnd = i + std::min(to - i, symbolLimit - 1 - held);
    std::size_t a = at;
    for (; j < quietEnd; ++j) {
      unsigned len = symbolLength(symbols[j]);
      if (a + len >= quiet) break;
      a += len;
    }
    current.symbols.insert(current.symbols.end(), symbols + i, symbols + j);
    held += j - i;
    at = a;
    i = j;
    if (i == to) break;
    const Symbol& s = symbols[i];
    unsigned len = symbolLength(s);
    if (!top(at + 1)) {  // where zlib emits the symbol that starts at `at`
      ok = false;
      break;
    }
    current.symbols.push_back(s);
    ++held;
    bool afterLoop = s.dist == 0 && at + 1 == n;  // the pending literal at the end
    at += len;
    if (!afterLoop && held == symbolLimit) endBlock(false);
    if (len > 1 && !top(at)) {  // the top after a match
      ++i;
      ok = false;
      break;
    }
    nextTop();
  }
  replayed = i;
  return ok;
}

bool ParallelZlibDeflater::State::topSlowly(std::size_t t) {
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
    if (read - t >= kMinLookahead || callsEnded) break;
    nextCall();
  }
  if (!cur) return true;  // no input
  const std::vector<WindowTop>& tops = cur->windowTops;
  while (windowTop < tops.size() && tops[windowTop].top < t) ++windowTop;
  if (windowTop < tops.size() && tops[windowTop].top == t && t - maxDist == windowStart) {
    decided = &tops[windowTop];
    return false;
  }
  nextWindowTopAt = windowTop < tops.size() ? tops[windowTop].top : kNone;
  return true;
}

void ParallelZlibDeflater::State::nextCall() {
  if (!calls.empty()) {
    provided += calls.front();
    calls.pop_front();
  } else if (finishing) {
    callsEnded = true;
  } else {
    throw std::logic_error("ParallelZlibDeflater: the replay ran ahead of the input");
  }
}

void ParallelZlibDeflater::State::endBlock(bool last) {
  Block block;
  block.symbols = std::move(current.symbols);
  block.inputStart = current.inputStart;
  block.inputEnd = at;
  block.storedPossible = block.inputStart >= windowStart;
  block.last = last;
  if (block.storedPossible) {
    for (Segment& seg : segments)
      if (seg.start < block.inputEnd && seg.end > block.inputStart)
        block.sources.push_back(Block::Source{seg.bytes, seg.memStart, seg.start, seg.end});
  }
  current = Block{};
  current.inputStart = at;
  current.symbols.reserve(symbolLimit);
  held = 0;
  blocks.push_back(std::move(block));
  ++stats.blocks;
  unsubmitted.push_back(&blocks.back());
}

// The blocks ended since the last call go to the workers, a few to a task:
// a task for each block would wake a worker for each.
void ParallelZlibDeflater::State::submitBlocks() {
  constexpr std::size_t kBlocksATask = 4;
  for (std::size_t i = 0; i < unsubmitted.size(); i += kBlocksATask) {
    std::vector<Block*> some(unsubmitted.begin() + static_cast<std::ptrdiff_t>(i),
                             unsubmitted.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                       unsubmitted.size(), i + kBlocksATask)));
    submit([this, some] {
      for (Block* b : some) code(*b);
    });
  }
  unsubmitted.clear();
}

// A block's trees and bits, on a worker.
void ParallelZlibDeflater::State::code(Block& block) {
  Block* b = &block;
  try {
    BitWriter writer(b->bytes);
    b->stored = writeCodedBlock(writer, b->symbols.data(), b->symbols.size(), b->storedPossible,
                                b->inputEnd - b->inputStart, b->last);
    b->bits = writer.bitsWritten();
    writer.alignToByte();
    std::vector<Symbol>().swap(b->symbols);
    if (b->stored) {
      b->input.resize(b->inputEnd - b->inputStart);
      for (const Block::Source& from : b->sources) {
        std::size_t x = std::max(b->inputStart, from.start), y = std::min(b->inputEnd, from.end);
        std::memcpy(b->input.data() + (x - b->inputStart), from.bytes->data() + (x - from.memStart),
                    y - x);
      }
    }
    std::vector<Block::Source>().swap(b->sources);
  } catch (...) {
    b->failure = std::current_exception();
  }
  std::lock_guard<std::mutex> lock(mutex);
  b->coded = true;
}

bool ParallelZlibDeflater::State::emitBlocks() {
  bool any = false;
  while (!blocks.empty()) {
    Block& b = blocks.front();
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!b.coded) break;
    }
    if (b.failure) std::rethrow_exception(b.failure);
    if (b.stored)
      writeStoredBlock(bits, b.input.data(), b.input.size(), b.last);
    else
      bits.putBits(b.bytes.data(), b.bits);
    bool last = b.last;
    blocks.pop_front();
    any = true;
    if (last) {
      for (Segment& seg : segments) {  // every one parsed, the parse being done
        adler = adler32Combine(adler, seg.adler, seg.end - seg.start);
      }
      segments.clear();
      bits.alignToByte();
      for (int shift = 24; shift >= 0; shift -= 8)
        bits.putByte(static_cast<std::uint8_t>(adler >> shift));
      done = true;
    }
  }
  return any;
}

void ParallelZlibDeflater::State::endStream() {
  if (!top(at)) throw std::logic_error("ParallelZlibDeflater: the window decides at the end");
  if (at != provided) throw std::logic_error("ParallelZlibDeflater: the parse missed the end");
  endBlock(true);
  parseEnded = true;
}

// Segments the true parse and the replay are done with.
void ParallelZlibDeflater::State::retire() {
  while (!segments.empty()) {
    Segment& seg = segments.front();
    std::size_t k = firstSegment;
    if (k + 1 >= target || seg.end + 2 * std::size_t{wSize} + kMargin > at) break;
    if (cur == seg.parser.get()) break;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!seg.parsed) break;
    }
    adler = adler32Combine(adler, seg.adler, seg.end - seg.start);
    segments.pop_front();
    ++firstSegment;
  }
}

void ParallelZlibDeflater::State::write(const std::uint8_t* data, std::size_t size) {
  if (finishing) throw std::logic_error("ParallelZlibDeflater: write after finish");
  if (serial) {
    serial->write(data, size);
    return;
  }
  if (size == 0) return;  // zlib does nothing for a call with no input and no flush
  calls.push_back(size);
  // The bytes go in pieces, so that segments are launched as they fill.
  while (size > 0) {
    std::size_t piece = std::min(size, segmentBytes);
    pending.insert(pending.end(), data, data + piece);
    arrived += piece;
    data += piece;
    size -= piece;
    launchReady();
    advance();
    if (inFlight() > maxInFlight) ++stats.waits;
    while (inFlight() > maxInFlight) {
      std::uint64_t seen;
      {
        std::lock_guard<std::mutex> lock(mutex);
        seen = completed;
      }
      if (advance()) continue;
      if (!waitForWork(seen)) break;  // nothing more can go before more input
    }
  }
  stats.segmentsHeldMax = std::max(stats.segmentsHeldMax, segments.size());
}

void ParallelZlibDeflater::State::finish() {
  if (serial) {
    serial->finish();
    finishing = true;
    return;
  }
  if (finishing) return;
  finishing = true;
  launchReady();
  while (!done) {
    std::uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen = completed;
    }
    if (advance()) continue;
    if (!waitForWork(seen)) throw std::logic_error("ParallelZlibDeflater: the stream stalled");
  }
}

ParallelZlibDeflater::ParallelZlibDeflater(const DeflateSettings& settings,
                                           const ParallelDeflateOptions& options) {
  if (!deflateSettingsSupported(settings))
    throw std::invalid_argument("ParallelZlibDeflater: unsupported settings");
  state_ = std::make_unique<State>(settings, options);
}

ParallelZlibDeflater::~ParallelZlibDeflater() = default;

void ParallelZlibDeflater::write(const std::uint8_t* data, std::size_t size) {
  state_->write(data, size);
}
void ParallelZlibDeflater::finish() { state_->finish(); }
bool ParallelZlibDeflater::finished() const {
  return state_->serial ? state_->serial->finished() : state_->done;
}
const std::vector<std::uint8_t>& ParallelZlibDeflater::output() const {
  return state_->serial ? state_->serial->output() : state_->out;
}
void ParallelZlibDeflater::takeOutput(std::vector<std::uint8_t>& out) {
  if (state_->serial) {
    state_->serial->takeOutput(out);
    return;
  }
  out.swap(state_->out);
  state_->out.clear();
}
const ParallelDeflateStats& ParallelZlibDeflater::stats() const { return state_->stats; }

}  // namespace normweave
