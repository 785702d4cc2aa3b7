#include "deflate/parser.h"

#include <algorithm>
#include <stdexcept>

namespace normweave::deflate_detail {

// Starts at position s with a fresh state, the window before it hashed:
// a walk from s on never reaches a position older than that.
void Parser::begin(std::size_t s) {
  start = pos = s;
  base = s > g.wSize ? (s - g.wSize) & ~std::size_t{g.wSize - 1} : 0;
  const std::size_t from = std::max(base, s > g.wSize ? s - g.wSize : 0);
  const std::size_t to = std::min(s, n >= kMinMatch ? n - (kMinMatch - 1) : 0);
  if (from >= to) return;
  // insert() for each position, on locals: the hash rolls on throughout.
  const std::uint8_t* const win = window();
  LinkLane* const links = prev.data();
  LinkLane* const heads = head.data();
  const unsigned shift = g.hashShift, hMask = g.hashMask;
  const auto end = static_cast<unsigned>(to - base);
  auto r = static_cast<unsigned>(from - base);
  unsigned h = ((unsigned{win[r]} << shift) ^ win[r + 1]) & hMask;
  for (; r < end; ++r) {
    h = ((h << shift) ^ win[r + 2]) & hMask;
    insertAt(heads, links, h, r);
  }
  rolled = h;
  rollAt = to;
}

// Starts at top t in the given state, with zlib's window starting at
// windowStart: the chains rebuilt from the window.
void Parser::resume(const WindowTop& at, std::size_t windowStart) {
  start = pos = at.top;
  base = windowStart;
  for (std::size_t p = base; p < at.top && p + kMinMatch <= n; ++p) insert(p);
  lazy = at.state;
  trueBaseAt = at.top;
}

bool Parser::run(std::size_t until, const KeptStates& kept) {
  while (pos < until) {
    runAhead(until, kept);
    if (pos >= until) break;
    const std::size_t t = pos;
    const std::size_t lookahead = n - t;
    if (!last && lookahead < kMinLookahead)
      throw std::logic_error("ParallelZlibDeflater: a parse ran out of its bytes");
    if (t - kept.from < kept.count) {  // t below from wraps past every count
      if (kept.record) {
        kept.record[t - kept.from] = state();
      } else if (kept.meet[t - kept.from] == state()) {
        return true;
      }
    }
    if (lookahead == 0) {
      if (lazy.matchAvailable) symbols.push(0, byte(t - 1));
      lazy.matchAvailable = false;
      done = true;
      return false;
    }
    if (t - base >= g.wSize + g.maxDist) slide();
    stepAnywhere(t, lookahead);
  }
  return false;
}

namespace {

// The lazy step of Parser::run: every insertion tested against the input's
// end, every match cut to it, and the tops where the window's start may
// decide noted.
struct AnywhereLoop {
  Parser& p;
  std::size_t lookahead;

  unsigned find(std::size_t t, std::size_t cand, LazyState<std::size_t>& st) {
    if (cand == 0) return kMinMatch - 1;
    const unsigned prevLength = st.matchLength;
    if (prevLength < p.limits.lazy && t - cand == p.g.maxDist && cand % p.g.wSize == 0)
      p.windowTops.push_back(WindowTop{t, st});
    // In positions less the base (a multiple of the window size, so a
    // position's link is at the same index); the bytes of a whole match and
    // eight more are held but at the input's end.
    const auto at = static_cast<unsigned>(t - p.base);
    const auto from = static_cast<unsigned>(cand - p.base);
    const auto ahead = static_cast<unsigned>(std::min<std::size_t>(lookahead, kMinLookahead));
    const Matcher m = p.matcher();
    unsigned found = 0;
    unsigned length = lookahead >= kMaxMatch + 8
                          ? m.within<true>(at, from, prevLength, ahead, found)
                          : m.within<false>(at, from, prevLength, ahead, found);
    if (length > prevLength) st.matchStart = p.base + found;
    return length;
  }
  void match(std::size_t t, std::size_t dist, unsigned length) {
    const std::size_t maxInsert = t + lookahead - kMinMatch;
    p.symbols.push(static_cast<std::uint16_t>(dist), static_cast<std::uint8_t>(length - kMinMatch));
    for (std::size_t q = t + 1; q <= t + length - 2; ++q)
      if (q <= maxInsert) p.insert(q);
  }
  void literal(std::size_t t) { p.symbols.push(0, p.byte(t - 1)); }
};

}  // namespace

void Parser::stepAnywhere(std::size_t t, std::size_t lookahead) {
  std::size_t hashHead = 0;
  if (lookahead >= kMinMatch) {
    hashHead = insert(t);
    // The table cannot hold `base` itself; zlib's window may.
    if (hashHead == 0 && base != 0 && t - base == g.maxDist && t != trueBaseAt &&
        hashAt(base) == hashAt(t))
      hashHead = base;
  }
  AnywhereLoop loop{*this, lookahead};
  pos = lazyStep(loop, lazy, t, hashHead, filtered);
}

namespace {

// The lazy step of Parser::runAhead, on locals (a symbol's byte store could
// otherwise be any member's), in positions less the base.
struct AheadLoop {
  Matcher m;
  const std::uint8_t* win;
  LinkLane* links;
  LinkLane* heads;
  unsigned shift, hMask;
  unsigned h;
  Symbol* out;
  bool filtered;

  // Parser::insert, relative to the base: the chain before r, its entry.
  NORMWEAVE_ALWAYS_INLINE LinkEntry insert(unsigned r) {
    h = ((h << shift) ^ win[r + 2]) & hMask;
    return insertAt(heads, links, h, r);
  }
  // A head at the window's start, as far as a match may reach, would be at
  // r == maxDist or wSize + maxDist: neither is in runAhead's range.
  NORMWEAVE_ALWAYS_INLINE unsigned find(unsigned r, LinkEntry chain,
                                        LazyState<unsigned>& st) const {
    return m.ahead(r, chain, st.matchLength, st.matchStart);
  }
  NORMWEAVE_ALWAYS_INLINE void match(unsigned r, unsigned dist, unsigned length) {
    out->dist = static_cast<std::uint16_t>(dist);
    out->lc = static_cast<std::uint8_t>(length - kMinMatch);
    ++out;
    const unsigned end = r + length - 1;
    for (unsigned q = r + 1; q < end; ++q) insert(q);
  }
  NORMWEAVE_ALWAYS_INLINE void literal(unsigned r) {
    out->dist = 0;
    out->lc = win[r - 1];
    ++out;
  }
};

// runAhead's loop from r to upTo, storing each top's state (at its
// position less kept, which wraps as the positions do) when kKeep.
template <bool kKeep>
NORMWEAVE_ALWAYS_INLINE void parseAhead(AheadLoop& loop, LazyState<unsigned>& st, unsigned& r,
                                        unsigned upTo, std::uint32_t* record, unsigned kept) {
  while (r < upTo) {
    if (kKeep) record[r - kept] = packState(st.matchAvailable, st.matchLength, r - st.matchStart);
    const LinkEntry chain = loop.insert(r);
    r = lazyStep(loop, st, r, chain, loop.filtered);
  }
}

}  // namespace

// run()'s loop for the tops where nothing but the parse can happen: the
// bytes of a 258-byte match, the comparison's eight more and zlib's
// lookahead held past it, no slide due, not the window start's own
// position, no state to compare before `until`. The same steps as run(),
// the states recorded where run() records them; it stops at the first top
// that is not such.
void Parser::runAhead(std::size_t until, const KeptStates& kept) {
  constexpr std::size_t kAhead = kMaxMatch + 8 + kMinLookahead;
  if (n < kAhead) return;
  const std::size_t from = kept.from, checked = kept.count;
  std::size_t hi = std::min({until, n - kAhead, base + g.wSize + g.maxDist});
  if (pos <= base + g.maxDist) hi = std::min(hi, base + g.maxDist);
  if (checked != 0 && pos < from) hi = std::min(hi, from);
  const bool keeping = checked != 0 && pos >= from && pos - from < checked;
  if (keeping && !kept.record) return;
  if (pos >= hi) return;
  symbols.makeRoom(hi - pos + 1);
  const std::size_t b = base;
  const std::uint8_t* const win = window();
  auto r = static_cast<unsigned>(pos - b);
  // Every position from r on is inserted in turn, so the hash rolls on
  // from the first one's two bytes where it is not already at r.
  unsigned h =
      rollAt == pos ? rolled : ((unsigned{win[r]} << g.hashShift) ^ win[r + 1]) & g.hashMask;
  AheadLoop loop{matcher(),  win, prev.data(),   head.data(), g.hashShift,
                 g.hashMask, h,   symbols.end(), filtered};
  // The match's start less the base, wrapping as the positions do.
  LazyState<unsigned> st{lazy.matchLength, static_cast<unsigned>(lazy.matchStart - b),
                         lazy.matchAvailable};
  const auto keptAt = static_cast<unsigned>(from - b);
  if (keeping)
    parseAhead<true>(loop, st, r, static_cast<unsigned>(std::min(hi, from + checked) - b),
                     kept.record, keptAt);
  parseAhead<false>(loop, st, r, static_cast<unsigned>(hi - b), nullptr, 0);
  symbols.grewTo(loop.out);
  pos = b + r;
  lazy.matchAvailable = st.matchAvailable;
  lazy.matchLength = st.matchLength;
  lazy.matchStart = pos - (r - st.matchStart);
  rolled = loop.h;
  rollAt = pos;
}

}  // namespace normweave::deflate_detail
