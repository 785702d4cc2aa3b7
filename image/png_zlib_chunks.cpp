#include "image/png_zlib_chunks.h"

#include <png.h>
#include <zlib.h>

#include <cstring>

#include "deflate/deflate.h"
#include "image/png_idat.h"

namespace {

// Where the stream of a chunk of `type` starts in `data`, or 0 for none:
// after the keyword (1 to 79 bytes and its NUL) and the method byte, and
// for iTXt after its flag, method, language and translated keyword.
std::size_t streamStart(const unsigned char* type, const std::vector<unsigned char>& data) {
  const unsigned char* end = data.data() + data.size();
  const unsigned char* at = data.data();
  const unsigned char* keyword =
      static_cast<const unsigned char*>(std::memchr(at, 0, data.size() < 80 ? data.size() : 80));
  if (!keyword || keyword == at) return 0;
  at = keyword + 1;
  if (std::memcmp(type, "iTXt", 4) == 0) {
    if (end - at < 2 || at[0] != 1 || at[1] != 0) return 0;  // compressed, by deflate
    at += 2;
    for (int field = 0; field < 2; ++field) {  // the language, the translated keyword
      const unsigned char* nul =
          static_cast<const unsigned char*>(std::memchr(at, 0, static_cast<std::size_t>(end - at)));
      if (!nul) return 0;
      at = nul + 1;
    }
  } else {
    if (at == end || at[0] != 0) return 0;  // the compression method: deflate
    ++at;
  }
  return static_cast<std::size_t>(at - data.data());
}

// The whole of a zlib stream decompressed: false unless it ends exactly at
// the end of `size` bytes.
bool inflateAll(const unsigned char* data, std::size_t size, std::vector<unsigned char>& out) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  if (stream.avail_in != size) {
    inflateEnd(&stream);
    return false;
  }
  unsigned char buffer[1 << 14];
  int status;
  do {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
  } while (status == Z_OK);
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole;
}

}  // namespace

void narrowZlibWindow(unsigned char* header, std::size_t dataBytes) {
  if (dataBytes > 16384) return;
  unsigned cmf = header[0];
  if ((cmf & 0x0f) != 8 || (cmf & 0xf0) > 0x70) return;
  unsigned info = cmf >> 4;
  unsigned half = 1U << (info + 7);
  if (dataBytes > half) return;
  do {
    half >>= 1;
    --info;
  } while (info > 0 && dataBytes <= half);
  cmf = (cmf & 0x0f) | (info << 4);
  header[0] = static_cast<unsigned char>(cmf);
  unsigned flags = header[1] & 0xe0;
  flags += 0x1f - ((cmf << 8) + flags) % 0x1f;
  header[1] = static_cast<unsigned char>(flags);
}

bool holdsZlibStream(const unsigned char* type) {
  return std::memcmp(type, "zTXt", 4) == 0 || std::memcmp(type, "iTXt", 4) == 0 ||
         std::memcmp(type, "iCCP", 4) == 0;
}

bool recompressZlibChunk(const unsigned char* type, const std::vector<unsigned char>& data,
                         std::vector<unsigned char>& out) {
  const std::size_t start = streamStart(type, data);
  if (start == 0) return false;
  std::vector<unsigned char> plain;
  if (!inflateAll(data.data() + start, data.size() - start, plain)) return false;
  // libpng's text settings (png_set_text_compression_*'s defaults), the
  // window narrowed by the same rule as for the image data.
  normweave::DeflateSettings settings;
  settings.level = 6;
  settings.memLevel = 8;
  settings.windowBits = normweave::libpngWindowBits(plain.size());
  settings.filtered = false;
  normweave::ZlibDeflater deflater(settings);
  deflater.write(plain.data(), plain.size());
  deflater.finish();
  std::vector<std::uint8_t> stream;
  deflater.takeOutput(stream);
#ifdef PNG_WRITE_OPTIMIZE_CMF_SUPPORTED
  if (stream.size() >= 2) narrowZlibWindow(stream.data(), plain.size());
#endif
  out.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(start));
  out.insert(out.end(), stream.begin(), stream.end());
  return true;
}
