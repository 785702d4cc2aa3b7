/*
 * Computes SHA-256 digests of memory and files, picking at run time how whole 64-byte blocks are
 * compressed. Construction fixes the compression function that later calls go through, so the
 * portable and extension forms share one path. Input is fed in pieces: whole blocks are
 * compressed, and a remainder waits in the buffer for the next piece. Finishing pads through the
 * same update path and so changes the running state, which is why an object yields one digest.
 */
#include "batch/sha256.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "batch/sha256_blocks.h"

#if NORMWEAVE_X86 && defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#elif NORMWEAVE_X86
#include <cpuid.h>
#endif
#include "system/system_path.h"

namespace batch {
namespace {

// `n` must be 1 to 31: at 0 the left shift would be by 32, which is undefined.
std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One round on the working words `v`, whose roles (a to h) turn by one word
// each round: in round `kTurn` of eight, a is v[(8 - kTurn) % 8]. The words
// stay in place, so that eight rounds unrolled keep them in registers.
template <int kTurn>
inline void round(std::uint32_t (&v)[8], std::uint32_t roundAndWord) {
  const std::uint32_t a = v[(8 - kTurn) % 8], b = v[(9 - kTurn) % 8], c = v[(10 - kTurn) % 8];
  const std::uint32_t e = v[(12 - kTurn) % 8], f = v[(13 - kTurn) % 8], g = v[(14 - kTurn) % 8];
  std::uint32_t& d = v[(11 - kTurn) % 8];
  std::uint32_t& h = v[(15 - kTurn) % 8];
  // `g ^ (e & (f ^ g))` takes each bit from f where e has a 1, and from g elsewhere.
  const std::uint32_t t1 =
      h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + roundAndWord;
  // The two words written here are the next round's e and a: round 0 changes v[3] and v[7], which
  // round 1 reads in those roles.
  d += t1;
  h = t1 + (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | (c & (a | b)));
}

void plainBlock(std::uint32_t* state, const unsigned char* data) {
  std::uint32_t w[64];
  for (std::size_t i = 0; i < 16; ++i) {
    // Words are big-endian whatever the host: bytes 61 62 63 80 give 0x61626380. Widening before
    // the shift keeps a high byte out of a signed int's sign bit.
    w[i] = std::uint32_t{data[4 * i]} << 24 | std::uint32_t{data[4 * i + 1]} << 16 |
           std::uint32_t{data[4 * i + 2]} << 8 | std::uint32_t{data[4 * i + 3]};
  }
  for (std::size_t i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t v[8];
  std::memcpy(v, state, sizeof v);
  for (std::size_t i = 0; i < 64; i += 8) {
    round<0>(v, kSha256Rounds[i] + w[i]);
    round<1>(v, kSha256Rounds[i + 1] + w[i + 1]);
    round<2>(v, kSha256Rounds[i + 2] + w[i + 2]);
    round<3>(v, kSha256Rounds[i + 3] + w[i + 3]);
    round<4>(v, kSha256Rounds[i + 4] + w[i + 4]);
    round<5>(v, kSha256Rounds[i + 5] + w[i + 5]);
    round<6>(v, kSha256Rounds[i + 6] + w[i + 6]);
    round<7>(v, kSha256Rounds[i + 7] + w[i + 7]);
  }
  // After a multiple of eight rounds the roles are back in their first places, so v[i] belongs to
  // state[i].
  for (int i = 0; i < 8; ++i) state[i] += v[i];
}

// The processor's SHA extensions and SSE4.1, asked once.
bool askProcessor() {
#if NORMWEAVE_X86 && defined(_MSC_VER) && !defined(__clang__)
  int leaf[4];
  __cpuid(leaf, 0);
  // Leaf 7 holds the SHA bit, so the highest supported leaf is checked before asking for it.
  if (leaf[0] < 7) return false;
  __cpuid(leaf, 1);
  const bool sse41 = (leaf[2] >> 19) & 1;
  __cpuidex(leaf, 7, 0);
  return sse41 && ((leaf[1] >> 29) & 1);
#elif NORMWEAVE_X86
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !((c >> 19) & 1)) return false;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && ((b >> 29) & 1);
#else
  return false;
#endif
}

}  // namespace

void sha256BlocksPlain(std::uint32_t* state, const unsigned char* data, std::size_t blocks) {
  for (std::size_t i = 0; i < blocks; ++i) plainBlock(state, data + 64 * i);
}

bool sha256ExtensionsRun() {
  static const bool run = askProcessor();
  return run;
}

Sha256::Sha256(Form form)
    : blocks_(sha256BlocksPlain), state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {
#if NORMWEAVE_X86
  if (form == Form::kFastest && sha256ExtensionsRun()) blocks_ = sha256BlocksShaNi;
#else
  (void)form;
#endif
}

void Sha256::update(const void* data, std::size_t bytes) {
  const unsigned char* in = static_cast<const unsigned char*>(data);
  // Counts padding too, so hexDigest() must take the message length before it pads.
  length_ += bytes;
  // Whole blocks straight from the input when none is begun.
  if (buffered_ == 0 && bytes >= 64) {
    blocks_(state_, in, bytes / 64);
    in += bytes / 64 * 64;
    bytes %= 64;
  }
  while (bytes > 0) {
    // Tops the buffer up to one block at most. With 10 bytes waiting, 150 new ones go in as 54, 64
    // and 32, the last 32 staying buffered.
    const std::size_t take = bytes < 64 - buffered_ ? bytes : 64 - buffered_;
    std::memcpy(buffer_ + buffered_, in, take);
    buffered_ += take;
    in += take;
    bytes -= take;
    if (buffered_ == 64) {
      blocks_(state_, buffer_, 1);
      buffered_ = 0;
    }
  }
}

std::string Sha256::hexDigest() {
  const std::uint64_t bits = length_ * 8;
  const unsigned char one = 0x80;
  // Zeros follow until 8 bytes are left in a block. With 60 bytes buffered, the marker and three
  // zeros complete that block, and 56 more zeros go into another.
  update(&one, 1);
  const unsigned char zero = 0;
  while (buffered_ != 56) update(&zero, 1);
  unsigned char tail[8];
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  // These 8 bytes fill the block exactly, so update() compresses it and state_ is final.
  update(tail, 8);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint32_t word : state_) {
    for (int shift = 28; shift >= 0; shift -= 4) hex += kDigits[(word >> shift) & 15];
  }
  return hex;
}

std::string sha256Hex(const void* data, std::size_t bytes) {
  Sha256 hash;
  hash.update(data, bytes);
  return hash.hexDigest();
}

std::string fileSha256(const std::string& path) {
  std::FILE* file = openFile(path.c_str(), "rb");
  if (!file) return "";
  Sha256 hash;
  std::vector<unsigned char> buffer(std::size_t{1} << 16);
  std::size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0)
    hash.update(buffer.data(), got);
  // fread returns 0 at the end and on an error alike; the stream must be asked which before it is
  // closed. An empty file still gets a digest.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return failed ? "" : hash.hexDigest();
}

}  // namespace batch
