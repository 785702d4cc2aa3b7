// Why writing an image's bytes failed, named for whoever reports it.
#pragma once

/// The fault of a failed write of the encoded bytes.
enum class WriteFault {
  kNone,
  kWriteError,   // the stream refused the bytes
  kOutOfMemory,  // memory ran out (a stream held in memory, or a buffer)
  kUnexpected,   // libpng's stored stream was not the one expected
};

/// libpng's words for `fault`, as its own writer words the first two: what
/// the write callback hands to png_error.
inline const char* libpngWords(WriteFault fault) {
  switch (fault) {
    case WriteFault::kWriteError:
      return "Write Error";
    case WriteFault::kOutOfMemory:
      return "Out of memory";
    case WriteFault::kUnexpected:
      return "Unexpected image data stream";
    default:
      return "undefined";
  }
}
