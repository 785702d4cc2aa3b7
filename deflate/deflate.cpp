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
using deflate_detail::commonLength;
using deflate_detail::firstBytesMask;
using deflate_detail::kLevelLimits;
using deflate_detail::kMaxMatch;
using deflate_detail::kMinLookahead;
using deflate_detail::kMinMatch;
using deflate_detail::kTooFar;
using deflate_detail::Limits;
using deflate_detail::load16;
using deflate_detail::longestMatchAhead;
using deflate_detail::mayMatchAhead;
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

int libpngWindowBits(std::size_t imageBytes, int windowBits) {
  if (imageBytes <= 16384) {
    unsigned half = 1U << (windowBits - 1);
    while (imageBytes + 262 <= half) {
      half >>= 1;
      --windowBits;
    }
  }
  return windowBits;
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
  unsigned longestMatch(unsigned curMatch);
  void slideHash();
  void flushBlock(bool last);
  void emit(std::uint16_t dist, std::uint8_t lc) {
    Symbol& s = symbols[symbolCount++];
    s.dist = dist;
    s.lc = lc;
  }
  unsigned maxDist() const { return wSize - kMinLookahead; }
  void insertString(unsigned str, unsigned& matchHead) {
    insH = ((insH << hashShift) ^ window[str + kMinMatch - 1]) & hashMask;
    matchHead = prev[str] = head[insH];
    head[insH] = static_cast<std::uint16_t>(str);
  }

  Limits limits;
  bool filtered;
  unsigned wBits, wSize, windowSize;
  unsigned hashBits, hashSize, hashMask, hashShift;
  std::vector<std::uint8_t> window;
  // The chain links by position in the window, not by position modulo the
  // window size as zlib keeps them: the walk then needs no mask on its
  // critical path. A walk reads only links of positions less than the
  // window size back, which zlib has not yet overwritten either; the slide
  // moves the upper half's links down.
  std::vector<std::uint16_t> prev;
  std::vector<std::uint16_t> head;

  std::vector<Symbol> symbols;
  std::size_t symbolCount = 0;
  std::size_t symbolLimit;  // a block ends when this many symbols are held

  unsigned strstart = 0;
  long blockStart = 0;
  unsigned lookahead = 0;
  unsigned insert = 0;
  unsigned insH = 0;
  unsigned matchLength = kMinMatch - 1;
  unsigned prevLength = kMinMatch - 1;
  bool matchAvailable = false;
  unsigned matchStart = 0;
  unsigned prevMatch = 0;

  const std::uint8_t* nextIn = nullptr;
  std::size_t availIn = 0;
  std::uint32_t adler = 1;

  std::vector<std::uint8_t> out;
  BitWriter bits{out};
  bool done = false;
};

ZlibDeflater::State::State(const DeflateSettings& settings)
    : limits(kLevelLimits[settings.level]), filtered(settings.filtered) {
  wBits = static_cast<unsigned>(settings.windowBits == 8 ? 9 : settings.windowBits);
  wSize = 1U << wBits;
  windowSize = 2 * wSize;
  hashBits = static_cast<unsigned>(settings.memLevel) + 7;
  hashSize = 1U << hashBits;
  hashMask = hashSize - 1;
  hashShift = (hashBits + kMinMatch - 1) / kMinMatch;
  window.assign(windowSize + kWindowSlack, 0);
  prev.assign(windowSize, 0);
  head.assign(hashSize, 0);
  std::size_t litBufsize = std::size_t{1} << (settings.memLevel + 6);
  symbolLimit = litBufsize - 1;
  symbols.resize(symbolLimit);

  // The zlib header: deflate, the window size, the level's flags.
  unsigned levelFlags = settings.level < 6 ? 1 : settings.level == 6 ? 2 : 3;
  unsigned header = (8 + ((wBits - 8) << 4)) << 8;
  header |= levelFlags << 6;
  header += 31 - (header % 31);
  bits.putByte(static_cast<std::uint8_t>(header >> 8));
  bits.putByte(static_cast<std::uint8_t>(header));
}

void ZlibDeflater::State::slideHash() {
  deflate_detail::slideChains(head.data(), head.size(), prev.data(), wSize);
}

void ZlibDeflater::State::fillWindow() {
  do {
    unsigned more = windowSize - lookahead - strstart;
    // Near the end of the window: the upper half moves down.
    if (strstart >= wSize + maxDist()) {
      std::memcpy(window.data(), window.data() + wSize, wSize - more);
      matchStart -= wSize;
      strstart -= wSize;
      blockStart -= static_cast<long>(wSize);
      if (insert > strstart) insert = strstart;
      slideHash();
      more += wSize;
    }
    if (availIn == 0) break;
    unsigned n = static_cast<unsigned>(std::min<std::size_t>(availIn, more));
    std::memcpy(window.data() + strstart + lookahead, nextIn, n);
    nextIn += n;
    availIn -= n;
    lookahead += n;
    // The hash of the strings left out at the end of the last input.
    if (lookahead + insert >= kMinMatch) {
      unsigned str = strstart - insert;
      insH = window[str];
      insH = ((insH << hashShift) ^ window[str + 1]) & hashMask;
      while (insert) {
        insH = ((insH << hashShift) ^ window[str + kMinMatch - 1]) & hashMask;
        prev[str] = head[insH];
        head[insH] = static_cast<std::uint16_t>(str);
        ++str;
        --insert;
        if (lookahead + insert < kMinMatch) break;
      }
    }
  } while (lookahead < kMinLookahead && availIn != 0);
}

// zlib's longest_match. A candidate counts only when it is longer than the
// best so far, so which bytes are compared first does not matter: the
// checks at the best length's end and at the start only skip candidates
// that cannot count, and the length is the shared prefix's, capped at 258.
unsigned ZlibDeflater::State::longestMatch(unsigned curMatch) {
  unsigned chain = limits.chain;
  const std::uint8_t* scan = window.data() + strstart;
  const std::uint8_t* base = window.data();
  unsigned bestLen = prevLength;
  unsigned nice = limits.nice;
  unsigned limit = strstart > maxDist() ? strstart - maxDist() : 0;
  if (prevLength >= limits.good) chain >>= 2;
  if (nice > lookahead) nice = lookahead;
  std::uint16_t scanStart = load16(scan);
  std::uint16_t scanEnd = load16(scan + bestLen - 1);
  const std::uint16_t* prevs = prev.data();
  do {
    const std::uint8_t* match = base + curMatch;
    unsigned next = prevs[curMatch];  // loaded early: the walk waits on it
    if (load16(match + bestLen - 1) == scanEnd && load16(match) == scanStart) {
      unsigned len = commonLength(scan, match);
      if (len > bestLen) {
        matchStart = curMatch;
        bestLen = len;
        if (len >= nice) break;
        scanEnd = load16(scan + bestLen - 1);
      }
    }
    curMatch = next;
  } while (curMatch > limit && --chain != 0);
  return bestLen <= lookahead ? bestLen : lookahead;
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
  if (matchAvailable) {
    emit(0, window[strstart - 1]);
    matchAvailable = false;
  }
  insert = strstart < kMinMatch - 1 ? strstart : kMinMatch - 1;
  flushBlock(true);
}

void ZlibDeflater::State::step() {
  unsigned hashHead = 0;
  if (lookahead >= kMinMatch) insertString(strstart, hashHead);

  prevLength = matchLength;
  prevMatch = matchStart;
  matchLength = kMinMatch - 1;
  if (hashHead != 0 && prevLength < limits.lazy && strstart - hashHead <= maxDist()) {
    matchLength = longestMatch(hashHead);
    if (matchLength <= 5 &&
        (filtered || (matchLength == kMinMatch && strstart - matchStart > kTooFar)))
      matchLength = kMinMatch - 1;
  }

  if (prevLength >= kMinMatch && matchLength <= prevLength) {
    // The previous match stands: emit it and insert the strings it covers.
    unsigned maxInsert = strstart + lookahead - kMinMatch;
    emit(static_cast<std::uint16_t>(strstart - 1 - prevMatch),
         static_cast<std::uint8_t>(prevLength - kMinMatch));
    bool full = symbolCount == symbolLimit;
    lookahead -= prevLength - 1;
    prevLength -= 2;
    do {
      if (++strstart <= maxInsert) insertString(strstart, hashHead);
    } while (--prevLength != 0);
    matchAvailable = false;
    matchLength = kMinMatch - 1;
    ++strstart;
    if (full) flushBlock(false);
  } else if (matchAvailable) {
    // No better match than none, or a longer one here: the previous
    // position becomes a literal.
    emit(0, window[strstart - 1]);
    if (symbolCount == symbolLimit) flushBlock(false);
    ++strstart;
    --lookahead;
  } else {
    matchAvailable = true;
    ++strstart;
    --lookahead;
  }
}

// step() with the state in locals (the symbol stores would otherwise make
// the compiler reload every member), fewer tests (the bytes ahead make
// every insertion happen and every match whole). The decisions are step()'s.
void ZlibDeflater::State::parseAhead() {
  if (lookahead < kMinLookahead) return;
  std::uint8_t* const win = window.data();
  std::uint16_t* const links = prev.data();
  std::uint16_t* const heads = head.data();
  Symbol* const syms = symbols.data();
  const unsigned hMask = hashMask, shift = hashShift, dMax = maxDist();
  const unsigned lazy = limits.lazy, good = limits.good, nice = limits.nice;
  const std::size_t full = symbolLimit;
  const bool dropShort = filtered;
  // With no match before, a candidate counts only if it shares three
  // bytes, and a match of 5 or less is dropped where dropShort holds: a
  // walk whose candidates all share fewer than six bytes then keeps none
  // (the nice length, which ends a walk early, is more than 5).
  const std::uint64_t keyMask = firstBytesMask(dropShort ? 6 : kMinMatch);

  unsigned s = strstart, ahead = lookahead, h = insH;
  unsigned mLen = matchLength, mStart = matchStart;
  bool pending = matchAvailable;
  std::size_t count = symbolCount;
  auto flush = [&](unsigned at) {
    strstart = at;
    symbolCount = count;
    flushBlock(false);
    count = 0;
  };
  do {
    h = ((h << shift) ^ win[s + kMinMatch - 1]) & hMask;
    unsigned cand = heads[h];
    links[s] = static_cast<std::uint16_t>(cand);
    heads[h] = static_cast<std::uint16_t>(s);

    unsigned pLen = mLen, pMatch = mStart;
    mLen = kMinMatch - 1;
    unsigned limit = s > dMax ? s - dMax : 0;
    bool firstValid = (cand != 0) & (s - cand <= dMax);
    // Where no match is pending, one test of the walk's first candidates
    // (nearly always "none kept" on noise) instead of its branches.
    bool walk = pLen < kMinMatch
                    ? mayMatchAhead(win, links, ~0u, s, cand, firstValid, limit, keyMask)
                    : firstValid && pLen < lazy;
    if (walk) {
      unsigned chain = pLen >= good ? limits.chain >> 2 : limits.chain;
      mLen = longestMatchAhead(win, links, ~0u, s, cand, limit, chain, pLen, nice, mStart);
      if (mLen <= 5 && (dropShort || (mLen == kMinMatch && s - mStart > kTooFar)))
        mLen = kMinMatch - 1;
    }

    if (pLen >= kMinMatch && mLen <= pLen) {
      syms[count].dist = static_cast<std::uint16_t>(s - 1 - pMatch);
      syms[count].lc = static_cast<std::uint8_t>(pLen - kMinMatch);
      ++count;
      ahead -= pLen - 1;
      unsigned end = s + pLen - 1;
      for (unsigned p = s + 1; p < end; ++p) {
        h = ((h << shift) ^ win[p + kMinMatch - 1]) & hMask;
        links[p] = heads[h];
        heads[h] = static_cast<std::uint16_t>(p);
      }
      s = end;
      pending = false;
      mLen = kMinMatch - 1;
      if (count == full) flush(s);
    } else if (pending) {
      syms[count].dist = 0;
      syms[count].lc = win[s - 1];
      ++count;
      if (count == full) flush(s);
      ++s;
      --ahead;
    } else {
      pending = true;
      ++s;
      --ahead;
    }
  } while (ahead >= kMinLookahead);

  strstart = s;
  lookahead = ahead;
  insH = h;
  matchLength = mLen;
  matchStart = mStart;
  matchAvailable = pending;
  symbolCount = count;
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
