// A growable byte array whose growth reports failure instead of throwing.
#pragma once

#include <cstdlib>
#include <cstring>

/// Bytes held in memory: a whole input stream, or a whole encoded file.
struct ByteBuffer {
  ByteBuffer() = default;
  ~ByteBuffer() { std::free(data); }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  /// Makes room for `extra` more bytes past `size`. Returns false when out of memory.
  bool reserve(std::size_t extra) {
    if (capacity - size >= extra) return true;
    std::size_t wanted = capacity < 4096 ? 4096 : capacity;
    while (wanted - size < extra) {
      if (wanted > static_cast<std::size_t>(-1) / 2) return false;
      wanted *= 2;
    }
    void* grown = std::realloc(data, wanted);
    if (!grown) return false;
    data = static_cast<unsigned char*>(grown);
    capacity = wanted;
    return true;
  }

  bool append(const void* bytes, std::size_t length) {
    if (length == 0) return true;
    if (!reserve(length)) return false;
    std::memcpy(data + size, bytes, length);
    size += length;
    return true;
  }

  unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
};
