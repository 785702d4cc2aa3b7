/*
 * Estimates a job's memory from its maps' PNG headers alone, without decoding pixels. headerOf
 * takes the fields from a file's first 26 bytes, and jobMemory sums the images they describe,
 * sized by imageBytes, on top of a fixed cost for buffers and threads.
 */
#include "batch/limits.h"

#include <algorithm>
#include <cstring>

#include "system/files.h"

namespace batch {
namespace {

// What a job's buffers take beside its images: the allocator grows an
// arena 32 MiB at a time, as the batch asks it to.
constexpr std::uint64_t kJobBase = 32u << 20;

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint64_t imageBytes(const Header& header, int depth) {
  // Bits round up to whole bytes, plus PNG's filter byte for each row: 100 pixels of 3 channels at
  // 8 bits take 301 bytes, 5 pixels of 1 channel at 1 bit take 2.
  const std::uint64_t rowBytes =
      (std::uint64_t{header.width} * static_cast<unsigned>(header.channels * depth) + 7) / 8 + 1;
  return rowBytes * header.height;
}

}  // namespace

Header headerOf(const std::string& path) {
  Header header;
  systemcalls::FileFacts facts;
  if (systemcalls::fileFacts(path, systemcalls::Links::kFollow, facts) != 0 ||
      facts.kind != systemcalls::Kind::kRegular) {
    return header;
  }
  unsigned char bytes[26];
  const std::size_t got = startOf(path, bytes, sizeof bytes);
  static const unsigned char kStart[16] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                           0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  if (got < sizeof bytes || std::memcmp(bytes, kStart, sizeof kStart) != 0) return header;
  const int colorType = bytes[25];
  const int channels[7] = {1, 0, 3, 1, 2, 0, 4};
  // PNG has no colour types 1 and 5, hence their zeros in the table; the range test must come
  // first, as it guards the index.
  if (colorType > 6 || channels[colorType] == 0) return header;
  header.width = be32(bytes + 16);
  header.height = be32(bytes + 20);
  header.depth = bytes[24];
  header.channels = channels[colorType];
  header.known = true;
  return header;
}

std::uint64_t jobMemory(const Header& normal, const Header& height, int outputDepth,
                        unsigned processors) {
  // One processor gives 32 + 3 * 72 = 248 MiB before images.
  std::uint64_t bytes = kJobBase + (2 * std::uint64_t{processors} + 1) * kThreadMemory;
  if (normal.known) {
    bytes += imageBytes(normal, normal.depth);
    const std::uint64_t output = imageBytes(normal, outputDepth);
    if (outputDepth != normal.depth) bytes += output;
    bytes += 2 * output;  // its rows as filtered and as compressed, at most
  }
  if (height.known) bytes += imageBytes(height, height.depth);
  return bytes;
}

}  // namespace batch
