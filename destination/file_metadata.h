// Carrying a file's metadata over to the file that replaces it.
#pragma once

#include <sys/stat.h>

/// Gives the open file `to` the owner and group (or the group alone, where
/// only that may be set), the extended attributes (POSIX ACLs among them) and
/// the permission bits of the open file `from`, whose status is `source`.
/// Owner, group and attributes are kept as far as the process may set them;
/// returns 1 only when the permission bits cannot be set, else 0.
int copyMetadata(int from, const struct stat& source, int to);
