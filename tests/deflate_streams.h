// The compressor's streams beside zlib's own, for the tests: an input cut
// into the calls that feed it, and the stream each writes for it.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "deflate/deflate.h"

namespace deflatetest {

using Bytes = std::vector<std::uint8_t>;
using normweave::DeflateSettings;

// Only zlib's own deflate writes the stream compared with; zlib-ng's
// compatible build, for one, writes other (valid) bytes.
inline bool linkedZlibIsZlib() { return std::strstr(zlibVersion(), "ng") == nullptr; }

// The input, cut into the calls that feed it.
struct Input {
  Bytes bytes;
  std::vector<std::size_t> calls;  // sizes, summing to bytes.size()
};

inline Bytes zlibStream(const Input& in, const DeflateSettings& s, std::size_t outChunk = 8192) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, s.level, Z_DEFLATED, s.windowBits, s.memLevel,
                         s.filtered ? Z_FILTERED : Z_DEFAULT_STRATEGY),
            Z_OK);
  Bytes out;
  Bytes buffer(outChunk);
  std::size_t at = 0;
  auto run = [&](std::size_t size, int flush) {
    z.next_in = const_cast<Bytef*>(in.bytes.data() + at);
    z.avail_in = static_cast<uInt>(size);
    int ret;
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      ret = deflate(&z, flush);
      out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
    } while (z.avail_out == 0 || z.avail_in != 0);
    at += size;
    return ret;
  };
  for (std::size_t size : in.calls) run(size, Z_NO_FLUSH);
  EXPECT_EQ(run(0, Z_FINISH), Z_STREAM_END);
  deflateEnd(&z);
  return out;
}

inline Bytes ourStream(const Input& in, const DeflateSettings& s) {
  normweave::ZlibDeflater d(s);
  std::size_t at = 0;
  for (std::size_t size : in.calls) {
    d.write(in.bytes.data() + at, size);
    at += size;
  }
  d.finish();
  return d.output();
}

}  // namespace deflatetest
