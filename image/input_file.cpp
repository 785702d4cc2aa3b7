// What opening and reading an input file takes that is alike on every system.
#include "image/input_file.h"

bool readInputAt(std::FILE* file, std::uint64_t offset, unsigned char* out, std::size_t length) {
  while (length > 0) {
    long long n = readInputSome(file, offset, out, length);
    if (n <= 0) return false;
    out += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}
