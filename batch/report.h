// What normweave-batch writes about its jobs: the JSON report and the
// depfile.
#pragma once

#include <string>
#include <vector>

#include "batch/job.h"
#include "batch/limits.h"

namespace batch {

/// `text` as a JSON string: quotes, backslashes and control characters
/// escaped, bytes that are not UTF-8 (RFC 3629) as U+FFFD, one a byte.
std::string jsonString(const std::string& text);

/// One job as the report tells it.
struct Reported {
  const Job* job = nullptr;
  Outcome outcome;
  bool finished = false;  // false: not run, the batch being stopped
  Header normal;          // the maps' headers as the job began, where known
  Header height;
};

/// The report: a JSON array, one object a job with its files, its status,
/// its message, its seconds, its scale and options, and the image's size
/// and depths where its maps' headers were read.
std::string reportText(const std::vector<Reported>& jobs, const Settings& settings, bool update);

/// A name as a depfile's rule reads it, Make and Ninja alike: a space or
/// '#' escaped by a backslash (the backslashes before it doubled), '$' as
/// "$$". False for a name they cannot read back: empty, ending in a
/// backslash, or holding a character at which Ninja ends a name (blanks and
/// line breaks, quotes, and & ; | < > * ? ^ `).
bool depfileName(const std::string& name, std::string& escaped);

/// The depfile: a line for each job done or skipped, its destination
/// depending on both its maps. A job with a name that cannot be written
/// there is left out, and that name added to `unnamed`.
std::string depfileText(const std::vector<Reported>& jobs, std::vector<std::string>& unnamed);

}  // namespace batch
