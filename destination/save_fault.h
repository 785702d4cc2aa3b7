// Why a destination could not be written, as a caller shows it.
#pragma once

/// The reason a FileReplacement failed, named; the system's error number,
/// where there was one, is kept beside it (FileReplacement::errorNumber()).
enum class Fault {
  kNone,         // nothing failed
  kNoSpace,      // the file system or a quota is full
  kTooLarge,     // beyond the process's file size limit, or the file system's
  kNoMemory,     // no memory for the contents or the stream
  kPermission,   // the destination or its folder may not be written
  kReadOnly,     // a read-only file system
  kNotFound,     // a folder on the way does not exist
  kIsDirectory,  // the destination is a folder
  kNameTooLong,  // a name on the way is longer than the system takes
  kChanged,      // the destination kept changing while it was written
  kIo,           // the device failed
  kOther,        // any other error the system gave (see the error number)
};

/// The fault that the system's error number `error` stands for; kOther for
/// one not named here, kIo for none.
Fault faultOf(int error);

/// A fault in a few words, as strerror() gives them for its error numbers
/// ("No space left on device", "File too large", ...).
const char* faultWords(Fault fault);

/// An error number that stands for `fault`, for callers that pass errno on:
/// never 0 for a fault.
int errorNumberOf(Fault fault);
