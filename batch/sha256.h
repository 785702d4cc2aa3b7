// SHA-256 (FIPS 180-4), for telling files apart by their content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace batch {

/// A SHA-256 computed over bytes given in pieces.
class Sha256 {
 public:
  /// How the blocks are compressed: the fastest form this processor runs
  /// (x86's SHA extensions where it has them), or the portable one. Both
  /// give the same digest.
  enum class Form { kFastest, kPlain };

  explicit Sha256(Form form = Form::kFastest);
  void update(const void* data, std::size_t bytes);
  /// The digest as 64 lowercase hexadecimal digits; the object is spent.
  std::string hexDigest();

 private:
  void (*blocks_)(std::uint32_t* state, const unsigned char* data, std::size_t blocks);
  std::uint32_t state_[8];
  unsigned char buffer_[64];
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes hashed
};

/// The digest of `bytes` bytes at `data`.
std::string sha256Hex(const void* data, std::size_t bytes);

/// The digest of the file at `path`, read to its end; empty when it cannot
/// be opened or read.
std::string fileSha256(const std::string& path);

}  // namespace batch
