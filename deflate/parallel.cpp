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
//     parse states at its first positions are kept. The caller's thread
//     copies each byte once, into a chunk (a segment's bytes past the one
//     before it); the worker gathers the segment's copy from the chunks.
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
//     stored. The replay reads few of the symbols: the worker notes where
//     every 16th starts, and the stretches between fills and checks are
//     stepped over by those marks. A block is ranges of the parses'
//     symbols, which it keeps (shared); it goes to a worker for its trees
//     and bits once the parse its last range is in has stopped growing (at
//     the next join; a parse going on serially has its range copied
//     instead), and the bits are appended to the output in order; a stored
//     block (which pads to a byte, so depends on where it starts) is
//     written there, from the segments' copies.
//
// One decision of zlib's depends on where the window was slid: a hash
// chain's head exactly at the window's start counts as none. The parses
// note every position where that could apply, with their state there; where
// the replay finds that it applies, the parse is redone from that position
// with the true window's start, that state and the chains rebuilt from the
// window, and goes on serially until it meets a later segment's parse.
//
// The parses themselves are Parser's (parser.h); here are the segments, the
// joins, the replay and the blocks' coding, on a WorkerPool.
//
// Memory: the segments in flight (each its copy, its symbols, at most one
// 4-byte symbol a byte, its kept states and its chains), the blocks being
// coded (each its bits, and the symbols of the parses it has ranges of,
// kept until it is coded; their chains go when they are joined), the
// chunks of the segments not yet launched, and the output not yet taken.
// None of it grows with the input's length, only with the segment size and
// the calls' size. The chains, copies, symbols, marks and chunks that a
// segment or parse is done with go to free lists (Reuse) and are handed to
// the later ones, so each is allocated and faulted in once, as many as are
// ever in use at once.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "deflate/blocks.h"
#include "deflate/deflate.h"
#include "deflate/matcher.h"
#include "deflate/parser.h"
#include "workers/worker_pool.h"

namespace normweave {

using namespace deflate_detail;

namespace {

// Bytes kept after the farthest top a parse is run to: a match may take it
// 257 positions on, and zlib fills its window at that top until 262 bytes
// are ahead; and the matcher reads 8 bytes past a match.
constexpr std::size_t kMargin = kMaxMatch + kMinLookahead + 64;
// Bytes after a segment's copy: the matcher's four-byte test reads up to
// one past the input's end.
constexpr std::size_t kCopySlack = 8;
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

// Whether a worker's task on an item has ended: set by the worker after its
// last write to the item, read by the caller before it reads the item.
class Ended {
 public:
  Ended() = default;
  Ended(Ended&& o) noexcept : value_(o.value_.load(std::memory_order_relaxed)) {}
  Ended& operator=(Ended&& o) noexcept {
    value_.store(o.value_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  void set() { value_.store(true, std::memory_order_release); }
  bool get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> value_{false};
};

unsigned symbolLength(const Symbol& s) { return s.dist == 0 ? 1u : s.lc + kMinMatch; }

// Every this many symbols of a segment's parse, where the symbol starts: a
// cache line of them.
constexpr std::size_t kMarkEvery = 16;

// Buffers that parses and segments are done with, handed out again to
// later ones with their room and its pages, rather than each segment's
// allocated and faulted in anew (the allocator maps large blocks afresh
// and unmaps them when freed). It holds at most as many as were ever in
// use at once, which the segments in flight bound. Taken and given back on
// the caller's thread and the workers alike.
template <class T>
class FreeList {
 public:
  // One given back, else a new one; as it was left (the caller clears it).
  T take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return T();
    T t = std::move(free_.back());
    free_.pop_back();
    return t;
  }
  // From destructors too: where the list cannot grow, the buffer is freed.
  void give(T&& t) noexcept {
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(std::move(t));
    } catch (...) {  // NOLINT(bugprone-empty-catch): t is freed instead
    }
  }

 private:
  std::mutex mutex_;
  std::vector<T> free_;
};

// A byte buffer of the list's, shared, that goes back to it when the last
// holder lets it go.
std::shared_ptr<Bytes> sharedBytes(FreeList<Bytes>& list, Bytes bytes) {
  return std::shared_ptr<Bytes>(new Bytes(std::move(bytes)), [&list](Bytes* b) {
    list.give(std::move(*b));
    delete b;  // NOLINT(cppcoreguidelines-owning-memory): the shared_ptr's deleter
  });
}

// What the segments' parses reuse: their chains, symbols and marks, the
// segments' copies and the chunks of input they are gathered from.
struct Reuse {
  FreeList<ChainTables> chains;
  FreeList<Symbols> symbols;
  FreeList<std::vector<std::size_t>> marks;
  FreeList<Bytes> copies, chunks;

  Symbols emptySymbols() {
    Symbols s = symbols.take();
    s.clear();
    return s;
  }
};

// A parse, with where every kMarkEvery-th of the symbols its worker made
// starts (marks[g] for symbol g x kMarkEvery): the replay steps over them
// a group at a time rather than reading each symbol. Its buffers are had
// from reuse, and go back there.
struct MarkedParser : Parser {
  std::vector<std::size_t> marks;
  Reuse* reuse;

  MarkedParser(const DeflateSettings& s, Reuse& r, Symbols room)
      : Parser(s, r.chains.take()), marks(r.marks.take()), reuse(&r) {
    symbols = std::move(room);
    marks.clear();
  }
  MarkedParser(const MarkedParser&) = delete;
  MarkedParser& operator=(const MarkedParser&) = delete;
  ~MarkedParser() {
    giveBackTables();
    reuse->symbols.give(std::move(symbols));
  }

  // Done with: only its symbols are still read, by the blocks that have
  // some of them.
  void keepOnlySymbols() {
    giveBackTables();
    std::vector<WindowTop>().swap(windowTops);
    held.reset();
  }

  void giveBackTables() {
    if (!head.empty()) reuse->chains.give(ChainTables{std::move(head), std::move(prev)});
    head.clear();
    prev.clear();
    if (marks.capacity()) reuse->marks.give(std::move(marks));
    marks.clear();
  }

  void mark() {
    const Symbol* s = symbols.data();
    const std::size_t count = symbols.size();
    marks.reserve(count / kMarkEvery + 1);
    std::size_t at = start;
    marks.push_back(at);
    for (std::size_t g = kMarkEvery; g <= count; g += kMarkEvery) {
      for (std::size_t i = g - kMarkEvery; i < g; ++i) at += symbolLength(s[i]);
      marks.push_back(at);
    }
  }
};

// A piece of the input as it arrived, [start, start + bytes->size()).
struct Chunk {
  std::shared_ptr<const Bytes> bytes;
  std::size_t start = 0;
};

// A segment of the input: [start, end), its bytes from memStart to
// heldEnd, its parse and the parse states at its first positions. The
// worker that parses it gathers its bytes from the chunks and makes its
// parser and states: they are read once it is parsed.
struct Segment {
  std::size_t start = 0, end = 0;
  std::shared_ptr<Bytes> bytes;
  std::size_t memStart = 0, heldEnd = 0;
  bool last = false;  // heldEnd is the input's end
  std::shared_ptr<MarkedParser> parser;
  Symbols room;  // for its parser's symbols, had before it is parsed
  std::vector<std::uint32_t> states;
  std::uint32_t adler = 1;  // of [start, end)
  Ended parsed;
  std::exception_ptr failure;
};

// A segment's copy, its adler32 and its parse, on a worker.
void parseSegment(Segment& s, const std::vector<Chunk>& chunks, const DeflateSettings& settings,
                  std::size_t reach, bool lastSegment, Reuse& reuse) {
  Bytes& copy = *s.bytes;
  for (const Chunk& c : chunks) {
    const std::size_t from = std::max(s.memStart, c.start);
    const std::size_t to = std::min(s.heldEnd, c.start + c.bytes->size());
    if (from < to)
      copy.insert(copy.end(), c.bytes->begin() + static_cast<std::ptrdiff_t>(from - c.start),
                  c.bytes->begin() + static_cast<std::ptrdiff_t>(to - c.start));
  }
  copy.resize(s.heldEnd - s.memStart + kCopySlack);
  s.adler = adler32Update(1, copy.data() + (s.start - s.memStart), s.end - s.start);
  auto p = std::make_shared<MarkedParser>(settings, reuse, std::move(s.room));
  p->hold(s.bytes, s.memStart, s.heldEnd, s.last);
  s.states.assign(std::min(reach, s.end - s.start), 0);
  p->begin(s.start);
  p->parseRecording(lastSegment ? kNone : s.end, s.states, s.start);
  p->mark();
  s.parser = std::move(p);
}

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
  // The symbols, in order: ranges of parses' symbols, then a copy of those
  // of a parse that was still growing when the block ended (a range of it
  // could move as it grows).
  struct Run {
    std::shared_ptr<const MarkedParser> parser;
    std::size_t from, to;
  };
  std::vector<Run> runs;
  std::vector<Symbol> copied;
  // The parse its last run is in, while that parse may still grow: the
  // block waits for it to be done before it is coded.
  const Parser* growing = nullptr;
  std::size_t inputStart = 0, inputEnd = 0;
  bool storedPossible = false;
  bool last = false;
  // Where the block's bytes are, while a stored block is possible: the
  // copies of the segments it spans (a stored block's bytes are put from
  // there).
  struct Source {
    std::shared_ptr<const Bytes> bytes;
    std::size_t memStart, start, end;
  };
  std::vector<Source> sources;
  bool stored = false;
  Bytes bytes;  // the coded block's bits
  std::uint64_t bits = 0;
  Ended coded;
  std::exception_ptr failure;

  // The last run, copied (nothing is copied before it).
  void copyLastRun() {
    const Run& r = runs.back();
    const Symbol* s = r.parser->symbols.data();
    copied.assign(s + r.from, s + r.to);
    runs.pop_back();
    growing = nullptr;
  }
};

// A block's symbols in one piece: a single run's in place, else gathered.
const Symbol* gather(const Block& b, std::vector<Symbol>& joined, std::size_t& count) {
  if (b.runs.size() == 1 && b.copied.empty()) {
    const Block::Run& r = b.runs[0];
    count = r.to - r.from;
    return r.parser->symbols.data() + r.from;
  }
  if (b.runs.empty()) {
    count = b.copied.size();
    return b.copied.data();
  }
  for (const Block::Run& r : b.runs) {
    const Symbol* s = r.parser->symbols.data();
    joined.insert(joined.end(), s + r.from, s + r.to);
  }
  joined.insert(joined.end(), b.copied.begin(), b.copied.end());
  count = joined.size();
  return joined.data();
}

// A block's trees and bits, on a worker.
void code(Block& b) {
  try {
    BitWriter writer(b.bytes);
    std::vector<Symbol> joined;
    std::size_t count = 0;
    const Symbol* symbols = gather(b, joined, count);
    b.stored = writeCodedBlock(writer, symbols, count, b.storedPossible, b.inputEnd - b.inputStart,
                               b.last);
    b.bits = writer.bitsWritten();
    writer.alignToByte();
    // The parses go here, where they are no longer used, rather than on
    // the caller's thread.
    std::vector<Block::Run>().swap(b.runs);
    std::vector<Symbol>().swap(b.copied);
    if (!b.stored) std::vector<Block::Source>().swap(b.sources);
  } catch (...) {
    b.failure = std::current_exception();
  }
  b.coded.set();
}

// What the loop of ParallelZlibDeflater::State::advance does next.
enum class Turn { kWait, kAgain, kProgress };

}  // namespace

struct ParallelZlibDeflater::State {
  State(const DeflateSettings& s, const ParallelDeflateOptions& o);

  void write(const std::uint8_t* data, std::size_t size);
  void finish();

  // Segments.
  void launchReady();
  void launch(std::size_t end, bool isLast);
  std::size_t heldEndOf(std::size_t k) const;
  void take(const std::uint8_t* data, std::size_t size);
  // Segments the true parse has not passed, and blocks being coded (a few
  // to a segment; not those waiting for their parse, which hold nothing of
  // their own).
  std::size_t inFlight() const {
    return parse.launched - std::min(parse.launched, join.target - 1) +
           (coding.blocks.size() - coding.unsubmitted.size()) / 4;
  }
  bool segmentParsed(std::size_t k);
  Segment& segment(std::size_t k) { return parse.segments[k - parse.firstSegment]; }
  void retire();
  bool advanceOrWait();

  // The true parse.
  bool advance();
  Turn beginTrueParse();
  Turn followTrueParse();
  Turn joinNext(MarkedParser& p);
  void joinAt(MarkedParser& p, Segment& next);
  void goOnSerially();
  void pointAt(Parser& p, std::size_t k);
  bool replayOrRestart(MarkedParser& p, std::size_t to);
  void restartAt(const WindowTop& at);
  void switchTo(const std::shared_ptr<MarkedParser>& q, std::size_t symbol, std::size_t joinedAt);
  void dropParser(const Parser* old);
  void endStream();

  // The replay of zlib's control flow.
  bool replayTo(MarkedParser& p, std::size_t to);
  std::size_t replayQuietly(const MarkedParser& p, std::size_t i, std::size_t to);
  void addToBlock(std::size_t from, std::size_t to);
  bool top(std::size_t t) {
    return (replay.read - t < kMinLookahead || t >= replay.nextWindowTopAt) ? topSlowly(t) : true;
  }
  bool topSlowly(std::size_t t);
  void fillTo(std::size_t t);
  void nextCall();
  void endBlock(bool last);

  // The coding.
  void submitBlocks();
  bool emitBlocks();
  void putStored(const Block& b);
  void endOutput();

  // How the work is cut, fixed at the start.
  struct Plan {
    DeflateSettings settings;
    Geometry g;
    std::size_t segmentBytes = 0, reach = 0, maxInFlight = 0;
  };
  // The input as it arrives and the segments cut from it, parsed on the
  // workers: the chunks the next segments' copies are gathered from (each
  // segment's bytes past the one before it, copied once as they arrive),
  // the one being filled, the segments launched from firstSegment.
  struct Parse {
    std::deque<Chunk> chunks;
    Bytes filling;
    std::size_t arrived = 0;
    bool finishing = false;
    std::deque<Segment> segments;
    std::size_t firstSegment = 0, launched = 0;
    std::uint32_t adler = 1;  // of the segments retired
  };
  // The true parse: cur, from its symbol replayed on; the next segment
  // whose states it is to meet.
  struct Join {
    std::shared_ptr<MarkedParser> cur;
    std::shared_ptr<MarkedParser> redone;  // cur, when it is a parse redone serially
    std::size_t replayed = 0;
    std::size_t target = 1;
    std::size_t windowTop = 0;  // cur's next WindowTop to check
    bool parseEnded = false;
  };
  // zlib's control flow over the true parse: the calls, the window, the
  // block being gathered.
  struct Replay {
    std::deque<std::size_t> calls;
    std::size_t windowStart = 0, read = 0, provided = 0;
    bool callsEnded = false;
    std::size_t nextWindowTopAt = kNone;
    const WindowTop* decided = nullptr;  // where the window's start decided
    std::size_t at = 0, held = 0;
    Block current;
  };
  // The blocks being coded, in order, and the output.
  struct Coding {
    std::deque<Block> blocks;
    std::vector<Block*> unsubmitted;  // in order; those at the end may wait for their parse
    Bytes out;
    BitWriter bits{out};
    bool done = false;
  };

  Plan plan;
  ParallelDeflateStats stats;
  std::unique_ptr<ZlibDeflater> serial;  // on one thread
  Reuse reuse;                           // before all that gives buffers back to it
  Parse parse;
  Join join;
  Replay replay;
  Coding coding;
  // Last, so that it ends first: its tasks use the segments and blocks.
  std::unique_ptr<WorkerPool> pool;
};

ParallelZlibDeflater::State::State(const DeflateSettings& s, const ParallelDeflateOptions& o)
    : plan{s, Geometry(s)} {
  std::size_t threads = std::max(1u, o.threads);
  std::size_t segmentSize = o.segmentBytes ? o.segmentBytes : segmentBytesFor(threads);
  if (o.inputBytes) threads = std::min(threads, o.inputBytes / segmentSize + 1);
  if (threads > 1)
    pool = std::make_unique<WorkerPool>(static_cast<unsigned>(threads), o.startThread);
  stats.threads = pool ? pool->threads() : 0;
  if (stats.threads == 0) {
    pool.reset();
    serial = std::make_unique<ZlibDeflater>(s);
    stats.serial = true;
    return;
  }
  // Fewer threads granted than asked: the segments they would have had.
  plan.segmentBytes = o.segmentBytes ? o.segmentBytes : segmentBytesFor(stats.threads);
  plan.reach = std::max<std::size_t>(1, o.joinReach);
  plan.maxInFlight =
      o.segmentsInFlight ? o.segmentsInFlight : std::min(stats.threads + 2, kMostInFlight);
  plan.maxInFlight = std::max<std::size_t>(2, plan.maxInFlight);
  putZlibHeader(coding.bits, s);
}

// Where segment k's copy would end: the bytes its join and zlib's
// lookahead read after it.
std::size_t ParallelZlibDeflater::State::heldEndOf(std::size_t k) const {
  return (k + 1) * plan.segmentBytes + plan.reach + kMargin;
}

// Bytes that arrived, into the chunk being filled (room for all it will
// hold made once).
void ParallelZlibDeflater::State::take(const std::uint8_t* data, std::size_t size) {
  Bytes& f = parse.filling;
  if (f.empty()) f.reserve(std::max(heldEndOf(parse.launched) - parse.arrived, size));
  f.insert(f.end(), data, data + size);
  parse.arrived += size;
}

// Segment k is [k x segmentBytes, ...), copied with the window before it
// and what its join and zlib's lookahead read after it; the copy is
// gathered from the chunks on the worker that parses it.
void ParallelZlibDeflater::State::launch(std::size_t end, bool isLast) {
  const std::size_t k = parse.launched++;
  const std::size_t start = k * plan.segmentBytes;
  const unsigned wSize = plan.g.wSize;
  parse.segments.emplace_back();
  Segment& seg = parse.segments.back();
  seg.start = start;
  seg.end = std::min(start + plan.segmentBytes, end);
  seg.memStart = start > wSize ? (start - wSize) & ~std::size_t{wSize - 1} : 0;
  seg.heldEnd = end;
  seg.last = isLast;
  // The room for its copy and its symbols is had here (from those given
  // back, else anew) and filled on the worker: the caller's thread does not
  // touch it, and new memory stays in one of the allocator's arenas rather
  // than spread over the workers'.
  seg.bytes = sharedBytes(reuse.copies, reuse.copies.take());
  seg.bytes->clear();
  seg.bytes->reserve(end - seg.memStart + kCopySlack);
  seg.room = reuse.emptySymbols();
  seg.room.reserve(seg.end - seg.start + 1024);
  ++stats.segments;
  // The bytes since the last chunk are one more; the chunks before this
  // segment's copy are not in any later one.
  std::deque<Chunk>& chunks = parse.chunks;
  if (!parse.filling.empty()) {
    const std::size_t size = parse.filling.size();
    chunks.push_back(
        Chunk{sharedBytes(reuse.chunks, std::move(parse.filling)), parse.arrived - size});
    parse.filling = reuse.chunks.take();
    parse.filling.clear();
  }
  while (!chunks.empty() && chunks.front().start + chunks.front().bytes->size() <= seg.memStart)
    chunks.pop_front();
  std::vector<Chunk> from(chunks.begin(), chunks.end());
  Segment* s = &seg;  // a deque's elements stay where they are as it grows at the back
  const bool lastSegment = isLast && seg.end == end;
  pool->post([this, s, chunksOf = std::move(from), lastSegment] {
    try {
      parseSegment(*s, chunksOf, plan.settings, plan.reach, lastSegment, reuse);
    } catch (...) {
      s->failure = std::current_exception();
    }
    s->parsed.set();
  });
}

void ParallelZlibDeflater::State::launchReady() {
  for (;;) {
    std::size_t start = parse.launched * plan.segmentBytes;
    std::size_t end = heldEndOf(parse.launched);
    if (parse.arrived >= end) {
      launch(end, false);
    } else if (parse.finishing && start < parse.arrived) {
      launch(parse.arrived, true);
    } else {
      return;
    }
  }
}

bool ParallelZlibDeflater::State::segmentParsed(std::size_t k) {
  Segment& seg = segment(k);
  if (!seg.parsed.get()) return false;
  if (seg.failure) std::rethrow_exception(seg.failure);
  return true;
}

// Makes p read segment k's copy (p is at or past the segment's start).
void ParallelZlibDeflater::State::pointAt(Parser& p, std::size_t k) {
  Segment& seg = segment(k);
  if (p.held != seg.bytes) p.hold(seg.bytes, seg.memStart, seg.heldEnd, seg.last);
}

bool ParallelZlibDeflater::State::advance() {
  bool progress = emitBlocks();
  while (!join.parseEnded) {
    const Turn turn = join.cur ? followTrueParse() : beginTrueParse();
    if (turn == Turn::kWait) break;
    if (turn == Turn::kProgress) progress = true;
    submitBlocks();
  }
  submitBlocks();
  retire();
  return emitBlocks() || progress;
}

// Advances, else waits for a worker's task to end; false where none is left
// to end.
bool ParallelZlibDeflater::State::advanceOrWait() {
  const std::uint64_t seen = pool->completed();
  if (advance()) return true;
  return pool->waitForMore(seen);
}

// The true parse starts as the first segment's.
Turn ParallelZlibDeflater::State::beginTrueParse() {
  if (parse.launched == 0) {
    if (!parse.finishing) return Turn::kWait;
    endStream();  // no input at all
    return Turn::kProgress;
  }
  if (!segmentParsed(0)) return Turn::kWait;
  join.cur = segment(0).parser;
  join.replayed = 0;
  join.target = 1;
  join.windowTop = 0;
  top(0);
  return Turn::kAgain;
}

Turn ParallelZlibDeflater::State::followTrueParse() {
  MarkedParser& p = *join.cur;
  // What the true parse has so far is replayed at once, so that the
  // segments behind it can go.
  if (join.replayed < p.symbols.size()) {
    replayOrRestart(p, p.symbols.size());
    return Turn::kProgress;
  }
  if (join.target < parse.launched) return joinNext(p);
  if (!parse.finishing) return Turn::kWait;
  // No segment after: the parse runs to the input's end.
  pointAt(p, parse.launched - 1);
  p.parseTo(kNone);
  if (replayOrRestart(p, p.symbols.size())) endStream();
  return Turn::kProgress;
}

// The true parse carried on into the next segment until it meets that
// segment's parse, or through its kept states.
Turn ParallelZlibDeflater::State::joinNext(MarkedParser& p) {
  if (!segmentParsed(join.target)) return Turn::kWait;
  Segment& next = segment(join.target);
  pointAt(p, join.target - 1);
  p.parseTo(next.start);
  if (p.parseToMeet(next.states, next.start)) {
    joinAt(p, next);
  } else if (replayOrRestart(p, p.symbols.size())) {
    goOnSerially();
  }
  return Turn::kProgress;
}

// Cut at the top where the two parses met: symbols that start before the
// pending position are p's, the rest the next segment's.
void ParallelZlibDeflater::State::joinAt(MarkedParser& p, Segment& next) {
  const std::size_t met = p.pos;
  const std::size_t cut = met - 1;  // a pending symbol starts at met - 1, else one at met
  std::size_t pAt = replay.at, i = join.replayed;
  for (; i < p.symbols.size() && pAt < cut; ++i) pAt += symbolLength(p.symbols[i]);
  if (pAt > met) throw std::logic_error("ParallelZlibDeflater: join inside a symbol");
  if (!replayOrRestart(p, i)) return;
  const MarkedParser& q = *next.parser;
  std::size_t qAt = q.start, j = 0;
  for (; j < q.symbols.size() && qAt < pAt; ++j) qAt += symbolLength(q.symbols[j]);
  if (qAt != pAt) throw std::logic_error("ParallelZlibDeflater: parses meet at no common symbol");
  ++stats.met;
  stats.joinPositionsMax = std::max(stats.joinPositionsMax, met - q.start);
  stats.joinPositionsSum += met - q.start;
  switchTo(next.parser, j, met);
  ++join.target;
}

// The parses did not meet: the true parse goes on serially. It is no
// longer its segment's, which can go once passed.
void ParallelZlibDeflater::State::goOnSerially() {
  ++stats.unmet;
  ++join.target;
  if (join.cur == join.redone) return;
  join.redone = join.cur;
  dropParser(join.cur.get());
  // The blocks waiting for it would wait for as long as it goes on alone:
  // their symbols of it are copied, and they go.
  for (Block* b : coding.unsubmitted)
    if (b->growing == join.cur.get()) b->copyLastRun();
}

// Replays p's symbols [replayed, to); where the window's start decides
// before `to`, the parse is redone from there and false returned.
bool ParallelZlibDeflater::State::replayOrRestart(MarkedParser& p, std::size_t to) {
  if (replayTo(p, to)) return true;
  restartAt(*replay.decided);
  return false;
}

void ParallelZlibDeflater::State::switchTo(const std::shared_ptr<MarkedParser>& q,
                                           std::size_t symbol, std::size_t joinedAt) {
  const std::shared_ptr<MarkedParser> old = std::move(join.cur);
  join.cur = q;
  join.replayed = symbol;
  join.windowTop = 0;
  const std::vector<WindowTop>& tops = q->windowTops;
  while (join.windowTop < tops.size() && tops[join.windowTop].top < joinedAt) ++join.windowTop;
  dropParser(old.get());
  old->keepOnlySymbols();
}

// A parse that is done with: its symbols and chains go once the blocks
// that have symbols of it are coded.
void ParallelZlibDeflater::State::dropParser(const Parser* old) {
  if (old == join.redone.get() && old != join.cur.get()) {
    join.redone.reset();
    return;
  }
  for (Segment& seg : parse.segments)
    if (seg.parsed.get() && seg.parser.get() == old) seg.parser.reset();
}

// Where zlib's window start decides at a top: the parse is redone from
// there, serially, until it meets a later segment's.
void ParallelZlibDeflater::State::restartAt(const WindowTop& where) {
  const WindowTop at = where;  // where is in the parse about to go
  ++stats.windowStartRestarts;
  auto p = std::make_shared<MarkedParser>(plan.settings, reuse, reuse.emptySymbols());
  Segment& seg = segment(at.top / plan.segmentBytes);
  p->hold(seg.bytes, seg.memStart, seg.heldEnd, seg.last);
  p->resume(at, replay.windowStart);
  const std::shared_ptr<MarkedParser> old = std::move(join.cur);
  join.cur = p;
  join.replayed = 0;
  join.windowTop = 0;
  // The first segment after the top whose kept states the parse can meet.
  join.target = at.top / plan.segmentBytes + 1;
  replay.decided = nullptr;
  if (old != join.redone) dropParser(old.get());
  join.redone = std::move(p);
  old->keepOnlySymbols();
}

// Replays p's symbols [replayed, to); false where the window's start
// decides at a top (decided then says where), the symbols before it
// replayed.
bool ParallelZlibDeflater::State::replayTo(MarkedParser& p, std::size_t to) {
  const std::vector<WindowTop>& tops = p.windowTops;
  auto nextTop = [&] {
    replay.nextWindowTopAt = join.windowTop < tops.size() ? tops[join.windowTop].top : kNone;
  };
  nextTop();
  const std::size_t n = parse.finishing ? parse.arrived : kNone;
  const Symbol* symbols = p.symbols.data();
  std::size_t i = join.replayed;
  bool ok = true;
  for (; i < to; ++i) {
    i = replayQuietly(p, i, to);
    if (i == to) break;
    const Symbol& s = symbols[i];
    unsigned len = symbolLength(s);
    if (!top(replay.at + 1)) {  // where zlib emits the symbol that starts at `at`
      ok = false;
      break;
    }
    addToBlock(i, i + 1);
    bool afterLoop = s.dist == 0 && replay.at + 1 == n;  // the pending literal at the end
    replay.at += len;
    if (!afterLoop && replay.held == plan.g.symbolLimit) endBlock(false);
    if (len > 1 && !top(replay.at)) {  // the top after a match
      ++i;
      ok = false;
      break;
    }
    nextTop();
  }
  join.replayed = i;
  return ok;
}

// Symbols from i whose tops are short of the next fill or check, in a
// block that does not end with them, only move the position on: they go
// into the block at once. Returns the first symbol that is not such.
std::size_t ParallelZlibDeflater::State::replayQuietly(const MarkedParser& p, std::size_t i,
                                                       std::size_t to) {
  const std::size_t read = replay.read;
  std::size_t quiet =
      std::min(read >= kMinLookahead ? read - (kMinLookahead - 1) : 0, replay.nextWindowTopAt);
  const std::size_t quietEnd = i + std::min(to - i, plan.g.symbolLimit - 1 - replay.held);
  std::size_t j = i;
  std::size_t a = replay.at;
  // Whole groups of symbols, where the marks say they end short of it: the
  // symbols before a mark all do if the mark (where the last one ends) is.
  const std::vector<std::size_t>& marks = p.marks;
  const std::size_t g0 = (i + kMarkEvery - 1) / kMarkEvery;
  const std::size_t g1 = std::min(marks.size(), quietEnd / kMarkEvery + 1);
  if (g0 < g1 && marks[g0] < quiet) {
    // Every symbol takes a position at least, so the first mark at or past
    // quiet is at most this far on: exactly there where all are literals.
    const std::size_t bound = g0 + (quiet - marks[g0] + kMarkEvery - 1) / kMarkEvery;
    const std::size_t hi = std::min(g1, bound + 1);
    std::size_t g = hi - 1;
    if (marks[g] >= quiet) {
      const auto first = marks.begin() + static_cast<std::ptrdiff_t>(g0);
      const auto past = std::partition_point(first, marks.begin() + static_cast<std::ptrdiff_t>(g),
                                             [quiet](std::size_t m) { return m < quiet; });
      g = static_cast<std::size_t>(past - marks.begin()) - 1;
    }
    j = g * kMarkEvery;
    a = marks[g];
  }
  const Symbol* symbols = p.symbols.data();
  for (; j < quietEnd; ++j) {
    unsigned len = symbolLength(symbols[j]);
    if (a + len >= quiet) break;
    a += len;
  }
  addToBlock(i, j);
  replay.at = a;
  return j;
}

// The symbols [from, to) of the true parse go into the block being
// gathered, as a range of them.
void ParallelZlibDeflater::State::addToBlock(std::size_t from, std::size_t to) {
  if (from == to) return;
  std::vector<Block::Run>& runs = replay.current.runs;
  if (!runs.empty() && runs.back().parser == join.cur && runs.back().to == from)
    runs.back().to = to;
  else
    runs.push_back(Block::Run{join.cur, from, to});
  replay.held += to - from;
}

// zlib's window filled for the top t, as its calls provide the input; then
// whether the window's start decides at t (false, decided saying where).
bool ParallelZlibDeflater::State::topSlowly(std::size_t t) {
  fillTo(t);
  if (!join.cur) return true;  // no input
  const std::vector<WindowTop>& tops = join.cur->windowTops;
  std::size_t& k = join.windowTop;
  while (k < tops.size() && tops[k].top < t) ++k;
  if (k < tops.size() && tops[k].top == t && t - plan.g.maxDist == replay.windowStart) {
    replay.decided = &tops[k];
    return false;
  }
  replay.nextWindowTopAt = k < tops.size() ? tops[k].top : kNone;
  return true;
}

void ParallelZlibDeflater::State::fillTo(std::size_t t) {
  const unsigned wSize = plan.g.wSize;
  Replay& r = replay;
  for (;;) {
    if (r.read - t >= kMinLookahead) break;
    do {
      std::size_t more = 2 * std::size_t{wSize} - (r.read - r.windowStart);
      if (t - r.windowStart >= wSize + plan.g.maxDist) {
        r.windowStart += wSize;
        more += wSize;
      }
      if (r.provided == r.read) break;
      r.read += std::min(r.provided - r.read, more);
    } while (r.read - t < kMinLookahead && r.provided != r.read);
    if (r.read - t >= kMinLookahead || r.callsEnded) break;
    nextCall();
  }
}

void ParallelZlibDeflater::State::nextCall() {
  if (!replay.calls.empty()) {
    replay.provided += replay.calls.front();
    replay.calls.pop_front();
  } else if (parse.finishing) {
    replay.callsEnded = true;
  } else {
    throw std::logic_error("ParallelZlibDeflater: the replay ran ahead of the input");
  }
}

void ParallelZlibDeflater::State::endBlock(bool last) {
  coding.blocks.push_back(std::move(replay.current));
  Block& block = coding.blocks.back();
  block.inputEnd = replay.at;
  block.storedPossible = block.inputStart >= replay.windowStart;
  block.last = last;
  if (block.storedPossible) {
    for (Segment& seg : parse.segments)
      if (seg.start < block.inputEnd && seg.end > block.inputStart)
        block.sources.push_back(Block::Source{seg.bytes, seg.memStart, seg.start, seg.end});
  }
  // Its last symbols may be of the parse still going on: it waits for it
  // to end, or where it goes on alone, they are copied.
  if (!block.runs.empty() && block.runs.back().parser == join.cur && !last) {
    block.growing = join.cur.get();
    if (join.cur == join.redone) block.copyLastRun();
  }
  replay.current = Block{};
  replay.current.inputStart = replay.at;
  replay.held = 0;
  ++stats.blocks;
  coding.unsubmitted.push_back(&block);
}

// The blocks ended and not waiting for their parse go to the workers, a
// few to a task.
void ParallelZlibDeflater::State::submitBlocks() {
  constexpr std::size_t kBlocksATask = 4;
  std::vector<Block*>& all = coding.unsubmitted;
  std::size_t ready = 0;
  // Those at the end may wait for the parse going on, until it is done.
  const Parser* going = join.parseEnded ? nullptr : join.cur.get();
  while (ready < all.size() && !(going && all[ready]->growing == going)) ++ready;
  for (std::size_t i = 0; i < ready; i += kBlocksATask) {
    std::vector<Block*> some(
        all.begin() + static_cast<std::ptrdiff_t>(i),
        all.begin() + static_cast<std::ptrdiff_t>(std::min(ready, i + kBlocksATask)));
    pool->post([some] {
      for (Block* b : some) code(*b);
    });
  }
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(ready));
}

bool ParallelZlibDeflater::State::emitBlocks() {
  bool any = false;
  while (!coding.blocks.empty()) {
    Block& b = coding.blocks.front();
    if (!b.coded.get()) break;
    if (b.failure) std::rethrow_exception(b.failure);
    if (b.stored)
      putStored(b);
    else
      coding.bits.putBits(b.bytes.data(), b.bits);
    bool last = b.last;
    coding.blocks.pop_front();
    any = true;
    if (last) endOutput();
  }
  return any;
}

// A stored block, its bytes from the segments' copies.
void ParallelZlibDeflater::State::putStored(const Block& b) {
  writeStoredHeader(coding.bits, b.inputEnd - b.inputStart, b.last);
  for (const Block::Source& from : b.sources) {
    std::size_t x = std::max(b.inputStart, from.start), y = std::min(b.inputEnd, from.end);
    coding.bits.putBytes(from.bytes->data() + (x - from.memStart), y - x);
  }
}

// After the last block: the adler32 of the whole input.
void ParallelZlibDeflater::State::endOutput() {
  for (Segment& seg : parse.segments)  // every one parsed, the parse being done
    parse.adler = adler32Combine(parse.adler, seg.adler, seg.end - seg.start);
  parse.segments.clear();
  coding.bits.alignToByte();
  for (int shift = 24; shift >= 0; shift -= 8)
    coding.bits.putByte(static_cast<std::uint8_t>(parse.adler >> shift));
  coding.done = true;
}

void ParallelZlibDeflater::State::endStream() {
  if (!top(replay.at))
    throw std::logic_error("ParallelZlibDeflater: the window decides at the end");
  if (replay.at != replay.provided)
    throw std::logic_error("ParallelZlibDeflater: the parse missed the end");
  endBlock(true);
  join.parseEnded = true;
}

// Segments the true parse and the replay are done with.
void ParallelZlibDeflater::State::retire() {
  while (!parse.segments.empty()) {
    Segment& seg = parse.segments.front();
    std::size_t k = parse.firstSegment;
    if (k + 1 >= join.target || seg.end + 2 * std::size_t{plan.g.wSize} + kMargin > replay.at)
      break;
    if (!seg.parsed.get()) break;
    if (join.cur == seg.parser) break;
    parse.adler = adler32Combine(parse.adler, seg.adler, seg.end - seg.start);
    parse.segments.pop_front();
    ++parse.firstSegment;
  }
}

void ParallelZlibDeflater::State::write(const std::uint8_t* data, std::size_t size) {
  if (parse.finishing) throw std::logic_error("ParallelZlibDeflater: write after finish");
  if (serial) {
    serial->write(data, size);
    return;
  }
  if (size == 0) return;  // zlib does nothing for a call with no input and no flush
  replay.calls.push_back(size);
  // The bytes go in pieces that end where segments can be launched.
  while (size > 0) {
    std::size_t piece = std::min(size, heldEndOf(parse.launched) - parse.arrived);
    take(data, piece);
    data += piece;
    size -= piece;
    launchReady();
    advance();
    if (inFlight() > plan.maxInFlight) ++stats.waits;
    while (inFlight() > plan.maxInFlight)
      if (!advanceOrWait()) break;  // nothing more can go before more input
  }
  stats.segmentsHeldMax = std::max(stats.segmentsHeldMax, parse.segments.size());
}

void ParallelZlibDeflater::State::finish() {
  if (serial) {
    serial->finish();
    parse.finishing = true;
    return;
  }
  if (parse.finishing) return;
  parse.finishing = true;
  launchReady();
  while (!coding.done)
    if (!advanceOrWait()) throw std::logic_error("ParallelZlibDeflater: the stream stalled");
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
  return state_->serial ? state_->serial->finished() : state_->coding.done;
}
const std::vector<std::uint8_t>& ParallelZlibDeflater::output() const {
  return state_->serial ? state_->serial->output() : state_->coding.out;
}
void ParallelZlibDeflater::takeOutput(std::vector<std::uint8_t>& out) {
  if (state_->serial) {
    state_->serial->takeOutput(out);
    return;
  }
  out.swap(state_->coding.out);
  state_->coding.out.clear();
}
const ParallelDeflateStats& ParallelZlibDeflater::stats() const { return state_->stats; }

}  // namespace normweave
