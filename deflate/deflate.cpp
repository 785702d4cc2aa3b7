// The matcher: zlib's lazy parse (deflate_slow) over zlib's sliding window,
// with its hash chains, its limits and the points where its blocks end.
// Everything that decides a bit is kept as zlib keeps it: the window of
// twice the window size, filled as input arrives and slid by half when the
// parse nears its end; the hash of three bytes inserted at every position
// the parse passes; the chain walk with its limits; the symbol buffer that
// ends a block when it holds one symbol less than its size.
#include "deflate/deflate.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "deflate/blocks.h"
#include "deflate/matcher.h"

namespace normweave {

using deflate_detail::BitWriter;
using deflate_detail::Geometry;
using deflate_detail::kLevelLimits;
using deflate_detail::kMinLookahead;
using deflate_detail::kMinMatch;
using deflate_detail::LazyState;
using deflate_detail::lazyStep;
using deflate_detail::Limits;
using deflate_detail::Matcher;
using deflate_detail::Symbol;

namespace {

// Bytes after the window for the matcher's eight-byte reads past a match
// of 258 that starts at the last position the parse reaches.
constexpr unsigned kWindowSlack = 8;

}  // namespace

bool deflateSettingsSupported(const DeflateSettings& s) {
  return s.level >= 4 && s.level <= 9 && s.windowBits >= 8 && s.windowBits <= 15 &&
         s.memLevel >= 1 && s.memLevel <= 9;
}

std::uint32_t adler32Update(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
  constexpr std::uint32_t kBase = 65521;
  constexpr std::size_t kRun = 5552;  // the most bytes before the sums can overflow 32 bits
  std::uint32_t a = adler & 0xffff;
  std::uint32_t b = adler >> 16;
  while (size > 0) {
    std::size_t n = std::min(size, kRun);
    size -= n;
    // Sixteen bytes at a time: a grows by their sum, b by sixteen times a
    // and each byte weighted by how many sums it is in, the byte loop's
    // values exactly (and no larger before the end of the run).
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      std::uint32_t sum = 0, weighted = 0;
      for (unsigned j = 0; j < 16; ++j) {
        sum += data[i + j];
        weighted += (16 - j) * data[i + j];
      }
      b += 16 * a + weighted;
      a += sum;
    }
    for (; i < n; ++i) {
      a += data[i];
      b += a;
    }
    data += n;
    a %= kBase;
    b %= kBase;
  }
  return (b << 16) | a;
}

struct ZlibDeflater::State {
  explicit State(const DeflateSettings& settings);

  void write(const std::uint8_t* data, std::size_t size);
  void finish();

  // The parse, as deflate_slow; returns when it needs more input (or, at
  // the end, when the input is done).
  void parse(bool finishing);
  // The parse while the window holds kMinLookahead bytes ahead, which is
  // all of it but the stream's last few hundred bytes and each call's end.
  void parseAhead();
  // One position of the parse, anywhere.
  void step();
  void fillWindow();
  void insertLeftOut();
  void flushBlock(bool last);
  void emit(std::uint16_t dist, std::uint8_t lc) {
    Symbol& s = symbols[symbolCount++];
    s.dist = dist;
    s.lc = lc;
  }
  Matcher matcher() const {
    return Matcher(window.data(), prev.data(), limits, g.maxDist, filtered);
  }
  void insertString(unsigned str, unsigned& matchHead) {
    insH = ((insH << g.hashShift) ^ window[str + kMinMatch - 1]) & g.hashMask;
    matchHead =
        deflate_detail::lane(deflate_detail::insertAt(head.data(), prev.data(), insH, str), 0);
  }

  Geometry g;
  Limits limits;
  bool filtered;
  unsigned windowSize;
  std::vector<std::uint8_t> window;
  // The chain links by position in the window, not by position modulo the
  // window size as zlib keeps them: the walk then needs no mask on its
  // critical path. A walk reads only links of positions less than the
  // window size back, which zlib has not yet overwritten either; the slide
  // moves the upper half's links down. Each entry holds the next four
  // positions of the chain (matcher.h, LinkEntry).
  std::vector<deflate_detail::LinkLane> prev;
  std::vector<deflate_detail::LinkLane> head;

  std::vector<Symbol> symbols;
  std::size_t symbolCount = 0;

  unsigned strstart = 0;
  long blockStart = 0;
  unsigned lookahead = 0;
  unsigned insert = 0;
  unsigned insH = 0;
  LazyState<unsigned> lazy;

  const std::uint8_t* nextIn = nullptr;
  std::size_t availIn = 0;
  std::uint32_t adler = 1;

  std::vector<std::uint8_t> out;
  BitWriter bits{out};
  bool done = false;
};

ZlibDeflater::State::State(const DeflateSettings& settings)
    : g(settings), limits(kLevelLimits[settings.level]), filtered(settings.filtered) {
  windowSize = 2 * g.wSize;
  window.assign(windowSize + kWindowSlack, 0);
  prev.assign(deflate_detail::kLinkLanes * std::size_t{windowSize}, 0);
  head.assign(deflate_detail::kLinkLanes * (std::size_t{1} << g.hashBits), 0);
  symbols.resize(g.symbolLimit);
  deflate_detail::putZlibHeader(bits, settings);
}

void ZlibDeflater::State::fillWindow() {
  do {
    unsigned more = windowSize - lookahead - strstart;
    // Near the end of the window: the upper half moves down.
    if (strstart >= g.wSize + g.maxDist) {
      std::memcpy(window.data(), window.data() + g.wSize, g.wSize - more);
      lazy.matchStart -= g.wSize;
      strstart -= g.wSize;
      blockStart -= static_cast<long>(g.wSize);
      if (insert > strstart) insert = strstart;
      deflate_detail::slideChains(head.data(), head.size() / deflate_detail::kLinkLanes,
                                  prev.data(), g.wSize);
      more += g.wSize;
    }
    if (availIn == 0) break;
    unsigned n = static_cast<unsigned>(std::min<std::size_t>(availIn, more));
    std::memcpy(window.data() + strstart + lookahead, nextIn, n);
    nextIn += n;
    availIn -= n;
    lookahead += n;
    insertLeftOut();
  } while (lookahead < kMinLookahead && availIn != 0);
}

// The hash of the strings left out at the end of the last input.
void ZlibDeflater::State::insertLeftOut() {
  if (lookahead + insert < kMinMatch) return;
  unsigned str = strstart - insert;
  insH = window[str];
  insH = ((insH << g.hashShift) ^ window[str + 1]) & g.hashMask;
  while (insert) {
    insH = ((insH << g.hashShift) ^ window[str + kMinMatch - 1]) & g.hashMask;
    deflate_detail::insertAt(head.data(), prev.data(), insH, str);
    ++str;
    --insert;
    if (lookahead + insert < kMinMatch) break;
  }
}

void ZlibDeflater::State::flushBlock(bool last) {
  const std::uint8_t* stored = blockStart >= 0 ? window.data() + blockStart : nullptr;
  auto storedLen = static_cast<std::size_t>(static_cast<long>(strstart) - blockStart);
  deflate_detail::writeBlock(bits, symbols.data(), symbolCount, stored, storedLen, last);
  symbolCount = 0;
  blockStart = strstart;
}

void ZlibDeflater::State::parse(bool finishing) {
  for (;;) {
    parseAhead();
    fillWindow();
    if (lookahead < kMinLookahead && !finishing) return;
    if (lookahead == 0) break;
    if (lookahead < kMinLookahead) step();
  }
  if (lazy.matchAvailable) {
    emit(0, window[strstart - 1]);
    lazy.matchAvailable = false;
  }
  insert = strstart < kMinMatch - 1 ? strstart : kMinMatch - 1;
  flushBlock(true);
}

namespace {

// step()'s part of the lazy step: every insertion tested against the
// bytes ahead, every match cut to them.
struct StepLoop {
  ZlibDeflater::State& z;
  Matcher m;

  unsigned find(unsigned s, unsigned cand, LazyState<unsigned>& st) const {
    if (cand == 0) return kMinMatch - 1;
    return m.within<true>(s, cand, st.matchLength, z.lookahead, st.matchStart);
  }
  void match(unsigned s, unsigned dist, unsigned length) {
    unsigned maxInsert = s + z.lookahead - kMinMatch;
    z.emit(static_cast<std::uint16_t>(dist), static_cast<std::uint8_t>(length - kMinMatch));
    bool full = z.symbolCount == z.g.symbolLimit;
    unsigned hashHead = 0;
    for (unsigned p = s + 1; p < s + length - 1; ++p)
      if (p <= maxInsert) z.insertString(p, hashHead);
    z.strstart = s + length - 1;
    if (full) z.flushBlock(false);
  }
  void literal(unsigned s) {
    z.emit(0, z.window[s - 1]);
    if (z.symbolCount == z.g.symbolLimit) z.flushBlock(false);
  }
};

// parseAhead()'s: the state in locals (the symbol stores would otherwise
// make the compiler reload every member), no tests (the bytes ahead make
// every insertion happen and every match whole).
struct AheadLoop {
  ZlibDeflater::State& z;
  Matcher m;
  std::uint8_t* win;
  deflate_detail::LinkLane* links;
  deflate_detail::LinkLane* heads;
  Symbol* syms;
  unsigned hMask, shift;
  unsigned h;
  std::size_t count;
  std::size_t full;  // symbols held when a block ends

  NORMWEAVE_ALWAYS_INLINE deflate_detail::LinkEntry insert(unsigned p) {
    h = ((h << shift) ^ win[p + kMinMatch - 1]) & hMask;
    return deflate_detail::insertAt(heads, links, h, p);
  }
  NORMWEAVE_ALWAYS_INLINE unsigned find(unsigned s, deflate_detail::LinkEntry chain,
                                        LazyState<unsigned>& st) const {
    return m.ahead(s, chain, st.matchLength, st.matchStart);
  }
  NORMWEAVE_ALWAYS_INLINE void match(unsigned s, unsigned dist, unsigned length) {
    syms[count].dist = static_cast<std::uint16_t>(dist);
    syms[count].lc = static_cast<std::uint8_t>(length - kMinMatch);
    ++count;
    const unsigned end = s + length - 1;
    for (unsigned p = s + 1; p < end; ++p) insert(p);
    if (count == full) flush(end);
  }
  NORMWEAVE_ALWAYS_INLINE void literal(unsigned s) {
    syms[count].dist = 0;
    syms[count].lc = win[s - 1];
    ++count;
    if (count == full) flush(s);
  }
  void flush(unsigned at) {
    z.strstart = at;
    z.symbolCount = count;
    z.flushBlock(false);
    count = 0;
  }
};

}  // namespace

void ZlibDeflater::State::step() {
  unsigned hashHead = 0;
  if (lookahead >= kMinMatch) insertString(strstart, hashHead);
  StepLoop loop{*this, matcher()};
  const unsigned s = strstart;  // the loop moves strstart on where it ends a block
  const unsigned next = lazyStep(loop, lazy, s, hashHead, filtered);
  lookahead -= next - s;
  strstart = next;
}

void ZlibDeflater::State::parseAhead() {
  if (lookahead < kMinLookahead) return;
  AheadLoop loop{*this,      matcher(),   window.data(), prev.data(), head.data(),  symbols.data(),
                 g.hashMask, g.hashShift, insH,          symbolCount, g.symbolLimit};
  LazyState<unsigned> st = lazy;
  const bool dropShort = filtered;
  const unsigned end = strstart + lookahead;
  // The tops with kMinLookahead bytes ahead are those below stop.
  const unsigned stop = end - kMinLookahead + 1;
  unsigned s = strstart;
  do {
    const deflate_detail::LinkEntry chain = loop.insert(s);
    s = lazyStep(loop, st, s, chain, dropShort);
  } while (s < stop);
  strstart = s;
  lookahead = end - s;
  insH = loop.h;
  lazy = st;
  symbolCount = loop.count;
}

void ZlibDeflater::State::write(const std::uint8_t* data, std::size_t size) {
  if (done) throw std::logic_error("ZlibDeflater: write after finish");
  if (size == 0) return;  // zlib does nothing for a call with no input and no flush
  adler = adler32Update(adler, data, size);
  nextIn = data;
  availIn = size;
  parse(false);
}

void ZlibDeflater::State::finish() {
  if (done) return;
  parse(true);
  for (int shift = 24; shift >= 0; shift -= 8)
    bits.putByte(static_cast<std::uint8_t>(adler >> shift));
  done = true;
}

ZlibDeflater::ZlibDeflater(const DeflateSettings& settings) {
  if (!deflateSettingsSupported(settings))
    throw std::invalid_argument("ZlibDeflater: unsupported settings");
  state_ = std::make_unique<State>(settings);
}

ZlibDeflater::~ZlibDeflater() = default;

void ZlibDeflater::write(const std::uint8_t* data, std::size_t size) { state_->write(data, size); }
void ZlibDeflater::finish() { state_->finish(); }
bool ZlibDeflater::finished() const { return state_->done; }
const std::vector<std::uint8_t>& ZlibDeflater::output() const { return state_->out; }
void ZlibDeflater::takeOutput(std::vector<std::uint8_t>& out) {
  out.swap(state_->out);
  state_->out.clear();
}

}  // namespace normweave
