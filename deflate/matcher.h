// What zlib's lazy matcher is made of, shared by the serial compressor and
// the parallel one: its sizes and limits, the zlib header, the comparison
// of strings, the chain walk and the lazy step itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cpu/bits.h"
#include "cpu/isa.h"
#include "deflate/blocks.h"
#include "deflate/deflate.h"

namespace normweave::deflate_detail {

constexpr unsigned kMinLookahead = kMaxMatch + kMinMatch + 1;
constexpr unsigned kTooFar = 4096;  // a match of 3 farther than this is dropped

struct Limits {
  unsigned good, lazy, nice, chain;
};
// zlib's table for its lazy levels, 4 to 9.
constexpr Limits kLevelLimits[10] = {{0, 0, 0, 0},        {0, 0, 0, 0},      {0, 0, 0, 0},
                                     {0, 0, 0, 0},        {4, 4, 16, 16},    {8, 16, 32, 32},
                                     {8, 16, 128, 128},   {8, 32, 128, 256}, {32, 128, 258, 1024},
                                     {32, 258, 258, 4096}};

// The sizes zlib derives from the settings.
struct Geometry {
  explicit Geometry(const DeflateSettings& s)
      : wBits(static_cast<unsigned>(s.windowBits == 8 ? 9 : s.windowBits)),  // 8 is written as 9
        wSize(1U << wBits),
        maxDist(wSize - kMinLookahead),
        hashBits(static_cast<unsigned>(s.memLevel) + 7),
        hashMask((1U << hashBits) - 1),
        hashShift((hashBits + kMinMatch - 1) / kMinMatch),
        symbolLimit((std::size_t{1} << (s.memLevel + 6)) - 1) {}

  unsigned wBits, wSize;
  unsigned maxDist;  // the farthest a match may reach back
  unsigned hashBits, hashMask, hashShift;
  std::size_t symbolLimit;  // a block ends when this many symbols are held
};

// The zlib header: deflate, the window size, the level's flags.
inline void putZlibHeader(BitWriter& bits, const DeflateSettings& s) {
  unsigned levelFlags = s.level < 6 ? 1 : s.level == 6 ? 2 : 3;
  unsigned header = (8 + ((Geometry(s).wBits - 8) << 4)) << 8;
  header |= levelFlags << 6;
  header += 31 - (header % 31);
  bits.putByte(static_cast<std::uint8_t>(header >> 8));
  bits.putByte(static_cast<std::uint8_t>(header));
}

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// How many leading bytes two strings share, up to kMaxMatch, eight bytes at
// a time: both must have kMaxMatch + 8 bytes readable.
inline unsigned commonLength(const std::uint8_t* a, const std::uint8_t* b) {
  unsigned len = 0;
  while (len < kMaxMatch) {
    std::uint64_t diff = load64(a + len) ^ load64(b + len);
    if (diff != 0) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      len += leadingZeroBits(diff) / 8;
#else
      len += trailingZeroBits(diff) / 8;
#endif
      return len < kMaxMatch ? len : kMaxMatch;
    }
    len += 8;
  }
  return kMaxMatch;
}

// The same, one byte at a time, up to limit (<= kMaxMatch) bytes.
inline unsigned commonLengthUpTo(const std::uint8_t* a, const std::uint8_t* b, unsigned limit) {
  unsigned len = 0;
  while (len < limit && a[len] == b[len]) ++len;
  return len;
}

// The first n bytes of an eight-byte load, in either byte order.
inline std::uint64_t firstBytesMask(unsigned n) {
  std::uint8_t bytes[8] = {};
  for (unsigned i = 0; i < n && i < 8; ++i) bytes[i] = 0xff;
  return load64(bytes);
}

// The first three bytes of a four-byte load, in either byte order.
inline std::uint32_t firstThreeBytesMask() {
  const std::uint8_t bytes[4] = {0xff, 0xff, 0xff, 0};
  return load32(bytes);
}

// A position's link entry: the next kLinkLanes positions of its chain,
// 16 bits each, the nearest in the lowest bits (0 for none). A walk then
// waits on one load for kLinkLanes candidates, not on one for each. The
// lanes fall while they are not 0 and are 0 from the first that is (the
// positions come in order, and position 0 joins a chain only while all are
// empty); the slide keeps this.
// The tables hold them as lanes, kLinkLanes to an entry, for the slide
// (which does the same to every lane, in whatever order the bytes are).
using LinkEntry = std::uint64_t;
using LinkLane = std::uint16_t;
constexpr unsigned kLinkLanes = 4;
constexpr unsigned kLaneBits = 16;

inline unsigned lane(LinkEntry e, unsigned k) {
  return static_cast<unsigned>(e >> (k * kLaneBits)) & 0xffffU;
}

inline LinkEntry entryAt(const LinkLane* table, std::size_t i) {
  LinkEntry e;
  std::memcpy(&e, table + kLinkLanes * i, sizeof e);
  return e;
}

inline void setEntry(LinkLane* table, std::size_t i, LinkEntry e) {
  std::memcpy(table + kLinkLanes * i, &e, sizeof e);
}

// The head of a hash chain is kept as the entry that the next position
// inserted into it gets: its last kLinkLanes positions. Inserts position r
// into chain h; returns r's entry, the chain before r (so that its first
// candidates need no load of the links).
NORMWEAVE_ALWAYS_INLINE LinkEntry insertAt(LinkLane* heads, LinkLane* links, unsigned h,
                                           unsigned r) {
  const LinkEntry chain = entryAt(heads, h);
  setEntry(links, r, chain);
  setEntry(heads, h, chain << kLaneBits | r);
  return chain;
}

// A chain walk's window and limits. Both compressors keep a link entry for
// each position of twice the window, indexed by the position itself.
struct MatchWalk {
  const std::uint8_t* window;
  const LinkLane* links;
  unsigned limit;  // candidates must stay above it (0 is none, so below it too)
  unsigned chain;  // at most this many candidates
  unsigned nice;   // a match this long ends the walk
  unsigned upTo;   // the bytes after the string that are the input's (at most kMaxMatch)
};

// A walk's best match so far, and what a candidate must share to beat it:
// the four bytes at the start and the four ending at the best length's
// end (three while the best length is 2, where mask keeps three).
struct WalkBest {
  const std::uint8_t* scan;   // the string matched
  const std::uint8_t* atEnd;  // where a candidate's four bytes at the end are, less it
  unsigned length, start;
  std::uint32_t mask, scanStart, scanEnd;
};

// Candidate cur against the best so far, which it replaces where longer;
// true where it ends the walk (a match of the nice length). Without
// kMasked the best is 3 or longer, and the mask all ones.
template <bool kWhole, bool kMasked>
NORMWEAVE_ALWAYS_INLINE bool tryCandidate(const MatchWalk& w, WalkBest& b, unsigned cur) {
  const std::uint8_t* match = w.window + cur;
  const std::uint32_t mask = kMasked ? b.mask : ~std::uint32_t{0};
  if ((load32(b.atEnd + cur) & mask) != b.scanEnd || (load32(match) & mask) != b.scanStart)
    return false;
  const unsigned len =
      kWhole ? commonLength(b.scan, match) : commonLengthUpTo(b.scan, match, w.upTo);
  if (len <= b.length) return false;
  b.start = cur;
  b.length = len;
  if (len >= w.nice) return true;
  b.mask = ~std::uint32_t{0};
  b.atEnd = w.window + (len - 3);
  b.scanStart = load32(b.scan);
  b.scanEnd = load32(b.scan + (len - 3));
  return false;
}

// The walk from entry on, the candidate at its lane 0 one the caller has
// tested and among the `chain` left; the rest must be above the limit.
// Returns true where the walk has ended; with kMasked, false where the
// best has become 3 or longer, at the start of an entry, for the walk to go
// on without the mask. The candidates come four to an entry, the next entry
// being the fourth candidate's; the four steps are written out, so that
// each takes its lane by a constant shift.
template <bool kWhole, bool kMasked>
NORMWEAVE_ALWAYS_INLINE bool walkEntries(const MatchWalk& w, WalkBest& b, LinkEntry& entry,
                                         unsigned& chain) {
  static_assert(kLinkLanes == 4, "the walk takes four lanes an entry");
  unsigned cur = 0;
  // Moves on to candidate next; false where the walk ends before it.
  auto goOn = [&w, &chain, &cur](unsigned next) {
    cur = next;
    return cur > w.limit && --chain != 0;
  };
  auto ends = [&w, &b](unsigned cand) { return tryCandidate<kWhole, kMasked>(w, b, cand); };
  for (;;) {
    if (lane(entry, 3) > w.limit && chain > 3) {
      // All four lanes are candidates (lanes fall while they are not 0), and
      // the walk is not ended by its count among them.
      if (ends(lane(entry, 0)) || ends(lane(entry, 1)) || ends(lane(entry, 2)) ||
          ends(lane(entry, 3)))
        return true;
      chain -= 3;
      cur = lane(entry, 3);
    } else {
      cur = lane(entry, 0);
      if (ends(cur) || !goOn(lane(entry, 1))) return true;
      if (ends(cur) || !goOn(lane(entry, 2))) return true;
      if (ends(cur) || !goOn(lane(entry, 3))) return true;
      if (ends(cur)) return true;
    }
    entry = entryAt(w.links, cur);  // the walk waits on this load
    if (!goOn(lane(entry, 0))) return true;
    if (kMasked && b.length >= kMinMatch) return false;
  }
}

// zlib's longest_match for the string at strstart, whose chain is entry:
// its first candidate (lane 0) is one the caller has tested, the rest must
// be above the limit. Returns the best length, at least bestLen (the
// previous match's), and sets matchStart where a longer one was found.
// With kWhole, kMaxMatch + 8 bytes can be read after the string and upTo
// is kMaxMatch; without, the strings are compared one byte at a time up to
// upTo, and four bytes after the string can still be read (for the test in
// tryCandidate).
//
// A candidate counts only when it shares more than bestLen bytes, so the
// test skips only candidates that cannot count, and the length is the
// shared prefix's, capped at upTo.
template <bool kWhole>
NORMWEAVE_ALWAYS_INLINE unsigned longestMatch(const MatchWalk& w, unsigned strstart,
                                              LinkEntry entry, unsigned bestLen,
                                              unsigned& matchStart) {
  const std::uint8_t* scan = w.window + strstart;
  const bool masked = bestLen < kMinMatch;
  const std::uint32_t mask = masked ? firstThreeBytesMask() : ~std::uint32_t{0};
  const unsigned endAt = masked ? 0 : bestLen - 3;
  WalkBest b{scan,
             w.window + endAt,
             bestLen,
             matchStart,
             mask,
             load32(scan) & mask,
             load32(scan + endAt) & mask};
  unsigned chain = w.chain;  // the candidates left, the one at lane 0 of entry among them
  if (!masked || !walkEntries<kWhole, true>(w, b, entry, chain))
    walkEntries<kWhole, false>(w, b, entry, chain);
  matchStart = b.start;
  return b.length;
}

// The slide of the hash chains by the window size wSize: each lane of
// every head and of the links of the window's upper half less wSize, or 0
// below it, the links moved to the lower half (they are kept for twice the
// window; the upper half's entries are written again before a walk reads
// them). Written in 16-bit arithmetic, so that the compiler makes it wide
// (eight lanes a step on plain x86-64).
inline void slideChains(LinkLane* heads, std::size_t headCount, LinkLane* links, unsigned wSize) {
  const auto w = static_cast<std::uint16_t>(wSize);
  auto less = [w](LinkLane* to, const LinkLane* from, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint16_t v = from[i];
      auto slid = static_cast<std::uint16_t>(v - w);
      to[i] = v >= w ? slid : 0;
    }
  };
  less(heads, heads, kLinkLanes * headCount);
  less(links, links + kLinkLanes * std::size_t{wSize}, kLinkLanes * std::size_t{wSize});
}

// The chain walk as both parses start it, over a window whose positions
// count from `window` and whose links are indexed by position.
struct Matcher {
  const std::uint8_t* window;
  const LinkLane* links;
  Limits limits;
  unsigned maxDist;
  // The bytes a match with none before must share to be kept (mayMatch()).
  std::uint64_t keyMask;

  Matcher(const std::uint8_t* w, const LinkLane* l, const Limits& lim, unsigned dMax, bool filtered)
      : window(w),
        links(l),
        limits(lim),
        maxDist(dMax),
        // With no match before, a candidate counts only if it shares three
        // bytes, and a match of 5 or less is dropped where filtered: a walk
        // whose candidates all share fewer than six bytes then keeps none
        // (the nice length, which ends a walk early, is more than 5).
        keyMask(firstBytesMask(filtered ? 6 : kMinMatch)) {}

  unsigned chainFor(unsigned prevLength) const {
    return prevLength >= limits.good ? limits.chain >> 2 : limits.chain;
  }

  // Whether longestMatch along entry (the chain, cand first) with no match
  // before (bestLen 2) may find a match that is kept: false only where its
  // walk surely ends on the first two candidates and neither shares with
  // the string the bytes keyMask selects (the first three, or up to eight
  // where shorter matches are dropped). It is the common case on data with
  // few matches, where the walk's own tests go either way at random; here
  // they are computed without a branch, for the caller to branch once. The
  // loads are inside the window anyway (the window readable at any position
  // a lane holds, plus eight bytes). firstValid is the caller's test of
  // cand (not none, not too far); later candidates must be above limit, as
  // in the walk. The walk's count of candidates needs no test: a walk cut
  // shorter only visits fewer of the candidates tested here.
  NORMWEAVE_ALWAYS_INLINE bool mayMatch(unsigned s, LinkEntry entry, bool firstValid,
                                        unsigned limit) const {
    const unsigned cand = lane(entry, 0);
    const unsigned second = lane(entry, 1);
    const unsigned third = lane(entry, 2);
    std::uint64_t key = load64(window + s) & keyMask;
    bool firstHit = firstValid & ((load64(window + cand) & keyMask) == key);
    bool secondValid = firstValid & (second > limit);
    bool secondHit = secondValid & ((load64(window + second) & keyMask) == key);
    bool thirdValid = secondValid & (third > limit);
    return firstHit | secondHit | thirdValid;
  }

  // The match at s, whose chain is entry (its head first, 0 for none), the
  // previous match prevLength long, where a whole match, eight bytes more and
  // zlib's lookahead can be read after s. Where no match is pending, one
  // test of the walk's first candidates (nearly always "none kept" on
  // noise) instead of its branches.
  NORMWEAVE_ALWAYS_INLINE unsigned ahead(unsigned s, LinkEntry entry, unsigned prevLength,
                                         unsigned& matchStart) const {
    const unsigned cand = lane(entry, 0);
    const unsigned limit = s > maxDist ? s - maxDist : 0;
    const bool firstValid = (cand != 0) & (s - cand <= maxDist);
    const bool walk = prevLength < kMinMatch ? mayMatch(s, entry, firstValid, limit)
                                             : firstValid && prevLength < limits.lazy;
    unsigned length = kMinMatch - 1;
    if (walk) {
      const MatchWalk w{window, links, limit, chainFor(prevLength), limits.nice, kMaxMatch};
      length = longestMatch<true>(w, s, entry, prevLength, matchStart);
    }
    return length;
  }

  // The same anywhere, lookahead bytes of input after s (zlib compares
  // what its window holds past the input, but cuts the length to it, and
  // one at least as long as the input left is not kept), cand a candidate
  // (the caller tells none, which may be at 0 here). With kWhole, a whole
  // match and eight bytes more can be read after s; without, four.
  template <bool kWhole>
  unsigned within(unsigned s, unsigned cand, unsigned prevLength, unsigned lookahead,
                  unsigned& matchStart) const {
    if (prevLength >= limits.lazy || s - cand > maxDist) return kMinMatch - 1;
    if (prevLength >= lookahead) return lookahead;
    const unsigned nice = limits.nice < lookahead ? limits.nice : lookahead;
    const unsigned upTo = lookahead < kMaxMatch ? lookahead : kMaxMatch;
    const MatchWalk w{window, links, s > maxDist ? s - maxDist : 0, chainFor(prevLength),
                      nice,   upTo};
    // The entry a position would get with cand as its chain's head.
    const LinkEntry entry = entryAt(links, cand) << kLaneBits | cand;
    const unsigned best = longestMatch<kWhole>(w, s, entry, prevLength, matchStart);
    return best <= lookahead ? best : lookahead;
  }
};

// The state zlib's lazy parse carries from one top of its loop to the
// next, positions of type Pos.
template <class Pos>
struct LazyState {
  unsigned matchLength = kMinMatch - 1;  // found at the position before; 2 for none
  Pos matchStart = 0;                    // where that match starts
  bool matchAvailable = false;           // the byte before is a literal not yet emitted
};

// zlib's rule for a match it keeps: one of 5 or less is dropped where short
// matches are (Z_FILTERED), one of 3 where it is too far back.
inline bool dropsMatch(unsigned length, std::size_t distance, bool filtered) {
  return length <= 5 && (filtered || (length == kMinMatch && distance > kTooFar));
}

// One top of zlib's lazy loop (deflate_slow) at position s, whose string is
// inserted, its chain before it cand (the head as a position, 0 for none,
// or the position's entry, as the loop keeps it). The loop, l, does what
// differs between the parses:
//   l.find(s, cand, st): the new match's length (kMinMatch - 1 for none),
//     st.matchStart set where one was found; st is the state at the top;
//   l.match(s, distance, length): emits the previous match, which covers
//     s - 1 to s + length - 2, and inserts the strings s + 1 to s + length - 2;
//   l.literal(s): emits the byte at s - 1.
// Returns the next top.
template <class Loop, class Pos, class Chain>
NORMWEAVE_ALWAYS_INLINE Pos lazyStep(Loop& l, LazyState<Pos>& st, Pos s, Chain cand,
                                     bool filtered) {
  const unsigned prevLength = st.matchLength;
  const Pos prevMatch = st.matchStart;
  unsigned length = l.find(s, cand, st);
  // Tested only where a match was found: the test is then no branch at all
  // on the common way, where no walk was made.
  if (length >= kMinMatch && dropsMatch(length, s - st.matchStart, filtered))
    length = kMinMatch - 1;
  st.matchLength = length;
  if (prevLength >= kMinMatch && length <= prevLength) {
    l.match(s, s - 1 - prevMatch, prevLength);
    st.matchAvailable = false;
    st.matchLength = kMinMatch - 1;
    return s + prevLength - 1;
  }
  if (st.matchAvailable) l.literal(s);
  st.matchAvailable = true;
  return s + 1;
}

}  // namespace normweave::deflate_detail
