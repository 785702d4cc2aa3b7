#include "image/png_parallel_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "image/png_inflate.h"
#include "image/png_inflate_pieces.h"
#include "workers/worker_pool.h"

namespace pnginflate {

namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};

// The last bytes of output before a point, right-aligned: the known ones
// are the last `size`.
struct Window {
  unsigned char bytes[kWindowBytes];
  std::size_t size = 0;

  const unsigned char* known() const { return bytes + kWindowBytes - size; }
  void push(const unsigned char* data, std::size_t n) {
    if (n >= kWindowBytes) {
      std::memcpy(bytes, data + n - kWindowBytes, kWindowBytes);
      size = kWindowBytes;
      return;
    }
    const std::size_t keep = std::min(size, kWindowBytes - n);
    std::memmove(bytes + kWindowBytes - keep - n, bytes + kWindowBytes - keep, keep);
    std::memcpy(bytes + kWindowBytes - n, data, n);
    size = keep + n;
  }
};

// A piece of the compressed stream: its own bytes, where its start is
// sought, then the tail that its last block may run into.
struct Piece {
  std::uint64_t begin = 0;  // the stream byte its input starts at
  std::size_t size = 0;     // its own bytes
  std::size_t filled = 0;   // input bytes read, its own and the tail's
  std::unique_ptr<unsigned char[]> input;
  bool submitted = false;
  std::atomic<bool> done{false};

  // The worker's: the start guessed (a bit of the input) and the decoding
  // from it, with the adler32 of its bytes.
  BlockStart guess{kNone, false};
  PieceDecoder decoder;
  PieceDecoder::End end = PieceDecoder::End::kError;
  std::size_t rejected = 0;
  uLong bytesAdler = 1;

  // The join's: the decoding again from where the piece before ended; the
  // window before the marked symbols, and their bytes, which a worker
  // writes (with their adler32) once it is known.
  PieceDecoder redone;
  std::unique_ptr<Window> window;
  std::unique_ptr<unsigned char[]> resolved;
  std::size_t resolvedHere = 0;  // the worker's share of them, from the first
  uLong resolvedAdler = 1;
  std::atomic<bool> resolvedDone{false};

  PieceInput in() const { return PieceInput{input.get(), filled}; }
};

// A run of output bytes, in one place. Its adler32 is `adler`'s once
// `ready` is set, where both are given; else taken on the caller's thread.
struct Segment {
  std::uint64_t at;  // its first byte's place in the output
  const unsigned char* data;
  std::size_t size;
  const Piece* owner;
  const std::atomic<bool>* ready;
  const uLong* adler;
};

uLong adlerOf(uLong adler, const unsigned char* data, std::size_t size) {
  std::uint32_t a = static_cast<std::uint32_t>(adler & 0xffff);
  std::uint32_t b = static_cast<std::uint32_t>(adler >> 16);
  adler32Update(&a, &b, data, size);
  return uLong{b} << 16 | a;
}

const unsigned char kNothing = 0;  // the window of the stream's start

// A worker's task: the first piece from the zlib header; any other from
// the first start found in its own bytes that decodes.
void decodePiece(Piece& p, std::size_t hint, const std::atomic<bool>& cancel) {
  const PieceInput in = p.in();
  const std::uint64_t own = std::uint64_t{p.size} * 8;
  if (p.begin == 0) {
    if (zlibHeaderWithWholeWindow(in)) {
      p.guess = BlockStart{16, false};
      p.end = p.decoder.decode(in, p.guess, own, &kNothing, 0, hint);
    }
  } else {
    for (std::uint64_t from = 0; !cancel.load(std::memory_order_relaxed);) {
      const BlockStart found = findBlock(in, from, own);
      if (found.bit >= own) break;
      p.end = p.decoder.decode(in, found, own, nullptr, 0, hint);
      if (p.end != PieceDecoder::End::kError) {
        p.guess = found;
        break;
      }
      ++p.rejected;
      // Far into the piece: damage, rather than a false start.
      if (p.decoder.outputSize() > (std::size_t{1} << 20)) break;
      from = found.bit + 1;
    }
  }
  if (p.guess.bit != kNone && p.end != PieceDecoder::End::kError) {
    p.bytesAdler = adlerOf(1, p.decoder.bytes(), p.decoder.byteCount());
  }
  p.done.store(true, std::memory_order_release);
}

// A worker's task once the window before a piece's marked symbols is
// known (whole: every marker names a known byte).
void resolvePiece(Piece& p) {
  const std::size_t count = p.decoder.markedCount();
  PieceDecoder::resolve(p.decoder.marked(), p.resolvedHere, p.window->bytes, kWindowBytes,
                        p.resolved.get());
  p.resolvedAdler = adlerOf(1, p.resolved.get(), count);
  p.decoder.dropMarked();
  p.resolvedDone.store(true, std::memory_order_release);
}

}  // namespace

struct ParallelInflater::State {
  ParallelInflateOptions options;
  Read read;
  ParallelInflateStats stats;
  std::deque<std::unique_ptr<Piece>> pieces;  // from the oldest whose output is wanted
  std::size_t nextJoin = 0;                   // the first piece not joined
  std::deque<Segment> segments;               // output joined and still wanted
  std::size_t counted = 0;                    // segments at the front in the adler32
  std::uint64_t joinedOutput = 0;
  std::uint64_t readBytes = 0;
  bool streamEnded = false;
  bool failed = false;
  bool finalReached = false;
  std::uint64_t endBit = 0;  // where the next block starts, in the stream
  Window history;
  uLong adler = 1;
  unsigned char trailer[4] = {0};
  std::atomic<bool> cancel{false};
  // Last, so that it ends first: its tasks use the pieces.
  std::unique_ptr<normweave::WorkerPool> pool;

  bool readStream(unsigned char* out, std::size_t length, std::size_t* got);
  bool readPiece();
  bool readAhead();
  bool submit(Piece& p);
  bool waitFor(const std::atomic<bool>& flag);
  bool joinNext();
  bool joinOther(Piece& p);
  bool joinMarked(Piece& p);
  void addOutput(const Piece& p, const unsigned char* data, std::size_t size,
                 const std::atomic<bool>* ready = nullptr, const uLong* adler = nullptr);
  bool countThrough(std::uint64_t end);
  bool joinReady();
  bool through(std::uint64_t end);
  void release(std::uint64_t at);
  std::size_t hint() const;
};

std::size_t ParallelInflater::State::hint() const {
  const std::uint64_t piece = options.pieceBytes;
  std::uint64_t h = piece * 4;
  if (options.expectedOutput > 0 && options.expectedInput > 0) {
    h = options.expectedOutput * piece / options.expectedInput + piece / 4;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(h, std::uint64_t{1} << 26));
}

// Reads on, keeping the stream's last four bytes.
bool ParallelInflater::State::readStream(unsigned char* out, std::size_t length, std::size_t* got) {
  *got = 0;
  if (streamEnded) return false;
  if (length == 0) return true;
  if (!read(out, length, got)) return false;
  readBytes += *got;
  if (*got < length) streamEnded = true;
  for (std::size_t i = *got > 4 ? *got - 4 : 0; i < *got; ++i) {
    std::memmove(trailer, trailer + 1, 3);
    trailer[3] = out[i];
  }
  return true;
}

// Reads the next piece's own bytes, which are also the tails of the pieces
// before it; each piece whose input is whole goes to the threads.
bool ParallelInflater::State::readPiece() {
  const std::size_t own = options.pieceBytes;
  const std::size_t tail = options.tailBytes;
  std::unique_ptr<Piece> piece(new (std::nothrow) Piece);
  if (!piece) return false;
  piece->input.reset(new (std::nothrow) unsigned char[own + tail + kPiecePadding]);
  if (!piece->input) return false;
  piece->begin = readBytes;
  std::size_t got = 0;
  if (!readStream(piece->input.get(), own, &got)) return false;
  piece->size = piece->filled = got;
  for (std::size_t i = nextJoin; i < pieces.size(); ++i) {
    Piece& p = *pieces[i];
    if (p.submitted) continue;
    const std::size_t n = std::min(p.size + tail - p.filled, got);
    std::memcpy(p.input.get() + p.filled, piece->input.get(), n);
    p.filled += n;
    if ((p.filled == p.size + tail || streamEnded) && !submit(p)) return false;
  }
  if (got == 0) return true;
  try {
    pieces.push_back(std::move(piece));
  } catch (const std::bad_alloc&) {
    return false;
  }
  ++stats.pieces;
  return !streamEnded || submit(*pieces.back());
}

bool ParallelInflater::State::submit(Piece& p) {
  std::memset(p.input.get() + p.filled, 0, kPiecePadding);
  p.submitted = true;
  Piece* piece = &p;
  const std::size_t h = hint();
  try {
    pool->submit([piece, h, this] { decodePiece(*piece, h, cancel); });
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Keeps the threads busy with the pieces ahead of the join, a bounded few.
bool ParallelInflater::State::readAhead() {
  while (!streamEnded && pieces.size() - nextJoin <= options.piecesAhead) {
    if (!readPiece()) return false;
  }
  return true;
}

bool ParallelInflater::State::waitFor(const std::atomic<bool>& flag) {
  while (!flag.load(std::memory_order_acquire)) {
    const std::uint64_t seen = pool->completed();
    if (flag.load(std::memory_order_acquire)) break;
    if (!pool->waitForMore(seen)) return flag.load(std::memory_order_acquire);
  }
  return true;
}

void ParallelInflater::State::addOutput(const Piece& p, const unsigned char* data, std::size_t size,
                                        const std::atomic<bool>* ready, const uLong* adler) {
  if (size == 0) return;
  segments.push_back(Segment{joinedOutput, data, size, &p, ready, adler});
  joinedOutput += size;
}

// Joins the pieces whose decoding has ended, in turn, so that their marked
// symbols' bytes are taken on the threads before they are wanted.
bool ParallelInflater::State::joinReady() {
  while (!finalReached && nextJoin < pieces.size() && pieces[nextJoin]->submitted &&
         pieces[nextJoin]->done.load(std::memory_order_acquire)) {
    if (!joinNext()) return false;
  }
  return true;
}

// The segments through output byte `end` ready and in the adler32, in turn.
bool ParallelInflater::State::countThrough(std::uint64_t end) {
  for (; counted < segments.size() && segments[counted].at < end; ++counted) {
    const Segment& segment = segments[counted];
    if (!segment.ready) {
      adler = adlerOf(adler, segment.data, segment.size);
      continue;
    }
    if (!joinReady() || !waitFor(*segment.ready)) return false;
    // zlib's combination reads the second length only modulo 65521, so the
    // length so reduced gives the same sum, and fits the 32-bit z_off_t
    // where zlib has no 64-bit form (Windows).
    adler = adler32_combine(adler, *segment.adler, static_cast<z_off_t>(segment.size % 65521));
  }
  return true;
}

bool ParallelInflater::State::joinNext() {
  while (nextJoin == pieces.size() || !pieces[nextJoin]->submitted) {
    if (streamEnded && nextJoin == pieces.size()) return false;  // no final block
    if (!readPiece()) return false;
  }
  Piece& p = *pieces[nextJoin];
  if (!readAhead() || !waitFor(p.done)) return false;
  ++nextJoin;
  stats.rejected += p.rejected;
  const std::uint64_t base = p.begin * 8;
  if (endBit >= base + std::uint64_t{p.size} * 8) return true;  // passed by the piece before
  if (p.begin != 0) return joinOther(p);
  if (p.guess.bit == kNone || p.end == PieceDecoder::End::kError) return false;
  addOutput(p, p.decoder.bytes(), p.decoder.byteCount(), &p.done, &p.bytesAdler);
  history.push(p.decoder.bytes(), p.decoder.byteCount());
  endBit = base + p.decoder.endBit();
  finalReached = p.end == PieceDecoder::End::kFinal;
  return true;
}

// A piece after the first: its own decoding where it started exactly where
// the piece before ended, or where decoding from there again meets its start
// at a block end; else its decoding again from there.
bool ParallelInflater::State::joinOther(Piece& p) {
  const PieceInput in = p.in();
  const std::uint64_t base = p.begin * 8;
  const std::uint64_t from = endBit - base;
  const bool guessed = p.guess.bit != kNone && p.end != PieceDecoder::End::kError;
  if (guessed && startsAt(in, p.guess, from)) return joinMarked(p);
  if (guessed) ++stats.missed;
  // A stored block's header is up to ten bits before its length.
  const std::uint64_t stop =
      p.guess.stored ? p.guess.bit - std::min<std::uint64_t>(p.guess.bit, 10) : p.guess.bit;
  if (guessed && stop > from) {
    const PieceDecoder::End e =
        p.redone.decode(in, BlockStart{from, false}, stop, history.known(), history.size, hint());
    if (e == PieceDecoder::End::kBoundary && startsAt(in, p.guess, p.redone.endBit())) {
      ++stats.redecoded;
      addOutput(p, p.redone.bytes(), p.redone.byteCount());
      history.push(p.redone.bytes(), p.redone.byteCount());
      return joinMarked(p);
    }
  }
  ++stats.redecoded;
  const PieceDecoder::End e =
      p.redone.decode(in, BlockStart{from, false}, std::uint64_t{p.size} * 8, history.known(),
                      history.size, hint());
  if (e == PieceDecoder::End::kError) return false;
  addOutput(p, p.redone.bytes(), p.redone.byteCount());
  history.push(p.redone.bytes(), p.redone.byteCount());
  endBit = base + p.redone.endBit();
  finalReached = e == PieceDecoder::End::kFinal;
  return true;
}

// The piece's own decoding, from just after the history: its marked
// symbols' bytes go to a worker, but for the last window's worth, which the
// next piece needs now. Near the stream's start, where the history is not
// whole, they are all taken here.
bool ParallelInflater::State::joinMarked(Piece& p) {
  const PieceDecoder& d = p.decoder;  // its marked symbols go once resolved
  const std::size_t count = d.markedCount();
  p.window.reset(new (std::nothrow) Window(history));
  p.resolved.reset(new (std::nothrow) unsigned char[std::max<std::size_t>(count, 1)]);
  if (!p.window || !p.resolved) return false;
  const bool whole = history.size == kWindowBytes;
  const std::size_t tail = kWindowBytes - std::min(kWindowBytes, d.byteCount());
  const std::size_t here = whole ? std::min(count, tail) : count;
  if (!PieceDecoder::resolve(d.marked() + count - here, here, history.bytes, history.size,
                             p.resolved.get() + count - here)) {
    return false;
  }
  if (whole && count > here) {
    Piece* piece = &p;
    p.resolvedHere = count - here;
    pool->submitFirst([piece] { resolvePiece(*piece); });
    addOutput(p, p.resolved.get(), count, &p.resolvedDone, &p.resolvedAdler);
  } else {
    addOutput(p, p.resolved.get(), count);
    p.decoder.dropMarked();
  }
  history.push(p.resolved.get() + count - here, here);
  addOutput(p, d.bytes(), d.byteCount(), &p.done, &p.bytesAdler);
  history.push(d.bytes(), d.byteCount());
  stats.markedSymbols += count;
  endBit = p.begin * 8 + d.endBit();
  finalReached = p.end == PieceDecoder::End::kFinal;
  return true;
}

// Lets go of the output before `at`, and of the pieces it came from.
void ParallelInflater::State::release(std::uint64_t at) {
  while (counted > 0 && segments.front().at + segments.front().size <= at) {
    segments.pop_front();
    --counted;
  }
  const Piece* keep = segments.empty() ? nullptr : segments.front().owner;
  while (nextJoin > 0 && pieces.front().get() != keep) {
    pieces.pop_front();
    --nextJoin;
  }
}

ParallelInflater::ParallelInflater() = default;

ParallelInflater::~ParallelInflater() {
  if (!state_) return;
  state_->cancel.store(true);
  state_->pool.reset();
}

bool ParallelInflater::start(const ParallelInflateOptions& options, Read read) {
  state_.reset(new (std::nothrow) State);
  if (!state_) return false;
  State& s = *state_;
  s.options = options;
  s.options.pieceBytes = std::max<std::size_t>(options.pieceBytes, 1);
  if (s.options.piecesAhead == 0) s.options.piecesAhead = std::size_t{options.threads} + 2;
  s.read = std::move(read);
  try {
    s.pool.reset(new normweave::WorkerPool(std::max(1u, options.threads), options.start));
  } catch (const std::exception&) {
    return false;
  }
  return s.pool->threads() > 0;
}

// Joined, ready and in the adler32 through output byte `end`, and the
// pieces whose decoding has ended joined too.
bool ParallelInflater::State::through(std::uint64_t end) {
  try {
    while (joinedOutput < end) {
      if (finalReached || !joinNext()) return false;
    }
    return countThrough(end) && joinReady();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

const unsigned char* ParallelInflater::outputAt(std::uint64_t at, std::size_t length,
                                                unsigned char* scratch) {
  State& s = *state_;
  if (s.failed || !s.through(at + length)) {
    s.failed = true;
    return nullptr;
  }
  s.release(at);
  const Segment& first = s.segments.front();
  if (at + length <= first.at + first.size) return first.data + (at - first.at);
  std::size_t done = 0;
  for (const Segment& segment : s.segments) {
    const std::size_t offset = static_cast<std::size_t>(at + done - segment.at);
    const std::size_t n = std::min(segment.size - offset, length - done);
    std::memcpy(scratch + done, segment.data + offset, n);
    done += n;
    if (done == length) break;
  }
  return scratch;
}

bool ParallelInflater::finish(std::uint64_t total) {
  State& s = *state_;
  try {
    while (!s.failed && !s.finalReached && s.joinedOutput <= total) {
      if (!s.joinNext()) s.failed = true;
    }
  } catch (const std::bad_alloc&) {
    s.failed = true;
  }
  if (s.failed || !s.finalReached || s.joinedOutput != total) return false;
  try {
    if (!s.countThrough(total)) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  const std::uint64_t need = (s.endBit + 7) / 8 + 4;
  unsigned char scratch[256];
  while (!s.streamEnded && s.readBytes <= need) {
    std::size_t got = 0;
    if (!s.readStream(scratch, sizeof scratch, &got)) return false;
  }
  if (!s.streamEnded || s.readBytes != need) return false;
  const uLong check = uLong{s.trailer[0]} << 24 | uLong{s.trailer[1]} << 16 |
                      uLong{s.trailer[2]} << 8 | s.trailer[3];
  return check == s.adler;
}

const ParallelInflateStats& ParallelInflater::stats() const { return state_->stats; }

}  // namespace pnginflate
