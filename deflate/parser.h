// zlib's lazy parse of a part of the input, for the parallel compressor: a
// segment's parse from a fresh state, with its kept states, and the true
// parse carried on across segments. The steps are the serial compressor's
// (matcher.h); what differs is where the bytes are, how far the chains go
// back, and the states kept or compared at the segment's first tops.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "deflate/blocks.h"
#include "deflate/deflate.h"
#include "deflate/matcher.h"

namespace normweave::deflate_detail {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// A parse state at the top of zlib's loop, packed; 0 is no state (the
// position is inside a match of the parse). The match's start is kept as
// its distance from the position (at most 32768).
inline std::uint32_t packState(bool matchAvailable, unsigned matchLength,
                               std::size_t matchDistance) {
  return std::uint32_t{1} << 31 | std::uint32_t{matchAvailable} << 30 |
         static_cast<std::uint32_t>(matchLength) << 16 |
         (matchLength >= kMinMatch ? static_cast<std::uint32_t>(matchDistance) : 0);
}

// A parse's symbols: a vector's, with the push kept to a store and a count
// (the parse pushes one at nearly every position).
class Symbols {
 public:
  Symbols() = default;
  // A moved-from one has no room, as its store has gone.
  Symbols(Symbols&& o) noexcept
      : data_(std::move(o.data_)),
        count_(std::exchange(o.count_, 0)),
        room_(std::exchange(o.room_, 0)) {}
  Symbols& operator=(Symbols&& o) noexcept {
    data_ = std::move(o.data_);
    count_ = std::exchange(o.count_, 0);
    room_ = std::exchange(o.room_, 0);
    return *this;
  }
  Symbols(const Symbols&) = delete;
  Symbols& operator=(const Symbols&) = delete;
  ~Symbols() = default;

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
  // None held, the room kept (for a buffer reused by another parse).
  void clear() { count_ = 0; }

 private:
  std::unique_ptr<Symbol[]> data_;
  std::size_t count_ = 0, room_ = 0;
};

// A top of the loop where the window's start may decide, with the state
// there.
struct WindowTop {
  std::size_t top;
  LazyState<std::size_t> state;
};

// The parse states a parse keeps or meets at the tops [from, from + count):
// record is written, or meet compared with.
struct KeptStates {
  std::uint32_t* record = nullptr;
  const std::uint32_t* meet = nullptr;
  std::size_t from = 0, count = 0;
};

// A parse's hash chains: the heads and the links.
struct ChainTables {
  std::vector<LinkLane> head, prev;
};

// zlib's lazy parse over bytes held in a buffer that starts at memStart and
// ends at n, positions counted from the stream's start. Aligned to a cache
// line: each worker writes its parser's fields at every position.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): in reading order
struct alignas(64) Parser {
  std::shared_ptr<const Bytes> held;  // keeps the bytes
  const std::uint8_t* mem = nullptr;
  std::size_t memStart = 0;
  std::size_t n = 0;  // the end of the bytes held
  bool last = false;  // n is the input's end
  Geometry g;
  Limits limits;
  bool filtered;
  // The hash chains: positions less `base`, 0 for none, slid by the window
  // size as the parse goes on, as zlib keeps them; but the links are kept
  // by position less `base` in twice the window, as the serial compressor
  // keeps them (a walk's step is one load, no mask, for four candidates;
  // the slide moves the upper half down).
  std::vector<LinkLane> head, prev;
  std::size_t base = 0;
  unsigned rolled = 0;  // the hash of position rollAt - 1
  std::size_t rollAt = kNone;

  std::size_t pos = 0;  // the next top of the loop
  LazyState<std::size_t> lazy;
  bool done = false;
  // A top where base is known to be zlib's window start (a redone parse).
  std::size_t trueBaseAt = kNone;

  std::size_t start = 0;  // where this parse began
  Symbols symbols;
  std::vector<WindowTop> windowTops;

  // A fresh parse; its chains in the tables given, which may be another
  // parse's, as that one left them.
  explicit Parser(const DeflateSettings& s, ChainTables tables = {})
      : g(s),
        limits(kLevelLimits[s.level]),
        filtered(s.filtered),
        head(std::move(tables.head)),
        prev(std::move(tables.prev)) {
    head.assign(kLinkLanes * (std::size_t{1} << g.hashBits), 0);
    // The links need no clearing (a new table's are 0, a reused one's as
    // its parse left them): every chain starts empty, with the heads, and a
    // position joins one only as insertAt() writes its link, so a walk, which
    // reads the links of the positions on a chain, reads links this parse
    // wrote; the slide moves each written link to where its position then
    // is, and what it moves from unwritten ones lands where no chain leads
    // until insertAt() writes it. The one link read otherwise is the
    // window's start's, for a head there (stepAnywhere, at a top maxDist
    // past base, base not 0), and it is written too: begin() leaves base at 0
    // or at least wSize before its first top, so that top comes only after
    // a slide, and a slide's new base is past where begin() starts hashing
    // and before the top, so was inserted; resume() inserts from base on.
    prev.resize(std::size_t{kLinkLanes} * 2 * g.wSize);
  }

  void hold(std::shared_ptr<const Bytes> bytes, std::size_t from, std::size_t end, bool isLast) {
    held = std::move(bytes);
    mem = held->data();
    memStart = from;
    n = end;
    last = isLast;
  }

  std::uint8_t byte(std::size_t p) const { return mem[p - memStart]; }
  const std::uint8_t* window() const { return mem + (base - memStart); }
  Matcher matcher() const { return Matcher(window(), prev.data(), limits, g.maxDist, filtered); }

  unsigned hashAt(std::size_t p) const {
    const std::uint8_t* b = mem + (p - memStart);
    return ((static_cast<unsigned>(b[0]) << (2 * g.hashShift)) ^
            (static_cast<unsigned>(b[1]) << g.hashShift) ^ b[2]) &
           g.hashMask;
  }

  // Inserts p; returns the chain's head before it, 0 for none. Positions
  // come in order, so the hash rolls on by a byte, as zlib's does.
  std::size_t insert(std::size_t p) {
    unsigned h = p == rollAt ? ((rolled << g.hashShift) ^ byte(p + 2)) & g.hashMask : hashAt(p);
    rolled = h;
    rollAt = p + 1;
    const unsigned old =
        lane(insertAt(head.data(), prev.data(), h, static_cast<unsigned>(p - base)), 0);
    return old ? base + old : 0;
  }

  void slide() {
    base += g.wSize;
    slideChains(head.data(), head.size() / kLinkLanes, prev.data(), g.wSize);
  }

  std::uint32_t state() const {
    return packState(lazy.matchAvailable, lazy.matchLength, pos - lazy.matchStart);
  }

  void begin(std::size_t s);
  void resume(const WindowTop& at, std::size_t windowStart);

  // Parses until the loop's top reaches `until` or passes it, or the input
  // ends.
  void parseTo(std::size_t until) { run(until, KeptStates{}); }
  // The same, storing the state at each top t in [from, from + states.size())
  // in states[t - from].
  void parseRecording(std::size_t until, std::vector<std::uint32_t>& states, std::size_t from) {
    run(until, KeptStates{states.data(), nullptr, from, states.size()});
  }
  // Parses through the tops [from, from + states.size()), comparing the
  // state at each with states[t - from] (another parse's there); stops at
  // the first where they are the same and returns true, else false.
  bool parseToMeet(const std::vector<std::uint32_t>& states, std::size_t from) {
    return run(from + states.size(), KeptStates{nullptr, states.data(), from, states.size()});
  }

 private:
  bool run(std::size_t until, const KeptStates& kept);
  void runAhead(std::size_t until, const KeptStates& kept);
  void stepAnywhere(std::size_t t, std::size_t lookahead);
};

}  // namespace normweave::deflate_detail
