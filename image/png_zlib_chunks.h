// The chunks besides the image data that hold a zlib stream (zTXt, a
// compressed iTXt, iCCP), compressed again as libpng compresses them, so
// that a file's bytes do not depend on the zlib it is linked with: libpng
// compresses them with that zlib, and a compatible one (zlib-ng's) writes
// other streams for the same data.
#pragma once

#include <cstddef>
#include <vector>

/// libpng's rewrite of the first two bytes of a zlib stream of `dataBytes`
/// uncompressed bytes (its "optimize CMF"): the window size in the header
/// made the smallest that holds the data, the check bits made again.
void narrowZlibWindow(unsigned char* header, std::size_t dataBytes);

/// Whether a chunk of this type may hold a zlib stream.
bool holdsZlibStream(const unsigned char* type);

/// `data`, a chunk's data of `type`, with its zlib stream decompressed and
/// compressed again with libpng's settings for text and profiles (level 6,
/// memory level 8, the default strategy, the window narrowed for short
/// data) by the project's deflate, which writes zlib's own stream. False,
/// with `out` untouched, where the chunk has no stream to compress (an iTXt
/// not compressed) or its stream does not decompress as libpng would have
/// written it: that chunk is then kept as it is.
bool recompressZlibChunk(const unsigned char* type, const std::vector<unsigned char>& data,
                         std::vector<unsigned char>& out);
