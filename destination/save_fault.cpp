/*
 * Sorts errno values into a small set of faults, and turns a fault into words or back into one
 * errno value. Several numbers share a fault, so a round trip may change the number: EPERM becomes
 * kPermission, which gives back EACCES.
 */
#include "destination/save_fault.h"

#include <cerrno>

Fault faultOf(int error) {
  switch (error) {
    // A failure that left no error number still counts as one, so no input yields kNone.
    case 0:
      return Fault::kIo;
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return Fault::kNoSpace;
    case EFBIG:
      return Fault::kTooLarge;
    case ENOMEM:
      return Fault::kNoMemory;
    case EACCES:
    case EPERM:
      return Fault::kPermission;
    case EROFS:
      return Fault::kReadOnly;
    case ENOENT:
    case ENOTDIR:
      return Fault::kNotFound;
    case EISDIR:
      return Fault::kIsDirectory;
    case ENAMETOOLONG:
      return Fault::kNameTooLong;
    case EIO:
      return Fault::kIo;
    default:
      return Fault::kOther;
  }
}

const char* faultWords(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return "No fault";
    case Fault::kNoSpace:
      return "No space left on device";
    case Fault::kTooLarge:
      return "File too large";
    case Fault::kNoMemory:
      return "Cannot allocate memory";
    case Fault::kPermission:
      return "Permission denied";
    case Fault::kReadOnly:
      return "Read-only file system";
    case Fault::kNotFound:
      return "No such file or directory";
    case Fault::kIsDirectory:
      return "Is a directory";
    case Fault::kNameTooLong:
      return "File name too long";
    case Fault::kChanged:
      return "The destination kept changing while it was written";
    case Fault::kIo:
      return "Input/output error";
    case Fault::kOther:
      // Leaves for the return below; with no default label, compilers can warn of an enumerator
      // left out.
      break;
  }
  return "Cannot be written";
}

int errorNumberOf(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return 0;
    case Fault::kNoSpace:
      return ENOSPC;
    case Fault::kTooLarge:
      return EFBIG;
    case Fault::kNoMemory:
      return ENOMEM;
    case Fault::kPermission:
      return EACCES;
    case Fault::kReadOnly:
      return EROFS;
    case Fault::kNotFound:
      return ENOENT;
    case Fault::kIsDirectory:
      return EISDIR;
    case Fault::kNameTooLong:
      return ENAMETOOLONG;
    case Fault::kChanged:
      // One way only: faultOf() has no case for EAGAIN and makes it kOther.
      return EAGAIN;
    case Fault::kIo:
    // kOther keeps no number of its own: it leaves as EIO, which faultOf() reads as kIo.
    case Fault::kOther:
      break;
  }
  return EIO;
}
