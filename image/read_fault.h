// Why reading an image failed, named for whoever reports it.
#pragma once

/// The fault of a failed read. Each program words these its own way (the
/// tool has one line for every fault of a map's load; normweave-batch names
/// the file and the fault), so the image layer only names them.
enum class ReadFault {
  kNone,
  kCannotOpen,   // the input could not be opened
  kNotPng,       // it does not start with a PNG signature
  kUnreadable,   // reading a stream failed before its image was decoded
  kTooSmall,     // the header claims more image than the input could hold
  kTruncated,    // the data ended before the image did
  kOutOfMemory,  // memory ran out, or the library refused to ask for that much
  kDamaged,      // libpng refused the data; its message is the log's lastError
  kStopped,      // given up at the caller's word (PngImage::stopWhen)
};
