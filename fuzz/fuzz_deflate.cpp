// libFuzzer target: the input compressed by zlib and by the compressor,
// serially and on threads, with the same settings and the same calls; the
// streams must be the same bytes. The first four bytes choose the settings
// and how the rest is cut into calls.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "deflate/deflate.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes withZlib(const std::uint8_t* data, const std::vector<std::size_t>& calls,
               const normweave::DeflateSettings& s) {
  z_stream z{};
  if (deflateInit2(&z, s.level, Z_DEFLATED, s.windowBits, s.memLevel,
                   s.filtered ? Z_FILTERED : Z_DEFAULT_STRATEGY) != Z_OK)
    std::abort();
  Bytes out;
  std::uint8_t buffer[4096];
  auto run = [&](const std::uint8_t* in, std::size_t size, int flush) {
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(size);
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (z.avail_out == 0 || z.avail_in != 0);
  };
  for (std::size_t size : calls) {
    run(data, size, Z_NO_FLUSH);
    data += size;
  }
  run(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Only zlib itself writes the reference stream.
  static const bool zlibItself = std::strstr(zlibVersion(), "ng") == nullptr;
  if (!zlibItself || size < 4) return 0;
  normweave::DeflateSettings s;
  s.level = 4 + data[0] % 6;
  s.windowBits = 8 + (data[0] / 6) % 8;
  s.memLevel = 1 + data[1] % 9;
  s.filtered = (data[1] / 9) % 2 == 0;
  std::size_t callBytes = 1 + data[2] * 37 % 4099;  // the rows' size
  unsigned threads = 1 + data[3] % 3;
  data += 4;
  size -= 4;
  std::vector<std::size_t> calls;
  for (std::size_t at = 0; at < size; at += callBytes)
    calls.push_back(std::min(callBytes, size - at));

  Bytes reference = withZlib(data, calls, s);
  normweave::ZlibDeflater serial(s);
  std::size_t at = 0;
  for (std::size_t c : calls) {
    serial.write(data + at, c);
    at += c;
  }
  serial.finish();
  if (serial.output() != reference) std::abort();

  // The parallel form, in calls of other sizes (picked from the input's own
  // bytes) with small segments, so that joins, serial stretches and blocks
  // that span segments all come up.
  if (size == 0) return 0;
  std::vector<std::size_t> pieces;
  std::uint32_t pick = 2166136261u;
  for (at = 0; at < size;) {
    pick = (pick ^ data[at]) * 16777619u;
    std::size_t piece = std::min<std::size_t>(size - at, 1 + pick % (1u << (1 + pick % 17)));
    pieces.push_back(piece);
    at += piece;
  }
  Bytes pieceReference = withZlib(data, pieces, s);
  normweave::ParallelDeflateOptions options;
  options.threads = threads + 1;
  options.segmentBytes = 1 + data[size / 2] % (size / 3 + 1);
  options.joinReach = 1 + data[size / 3] % 64u * 64u;
  options.segmentsInFlight = 2 + data[size / 5] % 4u;
  normweave::ParallelZlibDeflater parallel(s, options);
  Bytes out, taken;
  at = 0;
  for (std::size_t piece : pieces) {
    parallel.write(data + at, piece);
    at += piece;
    parallel.takeOutput(taken);
    out.insert(out.end(), taken.begin(), taken.end());
  }
  parallel.finish();
  parallel.takeOutput(taken);
  out.insert(out.end(), taken.begin(), taken.end());
  if (out != pieceReference) std::abort();
  return 0;
}
