// Carrying a file's metadata over to the file that replaces it.
#pragma once

#include <sys/stat.h>

enum class Metadata {
  kCopied,        // all of it, the attributes as far as the process may set them
  kOwnerNotKept,  // the owner or group cannot be given: nothing was changed
  kFailed,        // the permission bits cannot be set (errno set)
};

/// Gives the open file `to` the owner and group, the extended attributes
/// (POSIX ACLs among them) and the permission bits of the open file `from`,
/// whose status is `source`. Stops, having changed nothing, where the
/// process may not give it that owner and group.
Metadata copyMetadata(int from, const struct stat& source, int to);
