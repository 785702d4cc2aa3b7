// The order among a batch's jobs: which must wait for which, so that a job
// reads what the jobs before it wrote and two jobs never write one file at
// once, while jobs that share no file run side by side.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "batch/job.h"

namespace batch {

/// What a path names for the order of jobs: an existing file by its device
/// and inode; another by the path it will name once every symbolic link on
/// the way is followed (a dangling one included), from the root.
std::string identityOf(const std::string& path);

/// For each job, the jobs that wait for it (`next`) and how many it waits
/// for (`waits`). A job waits for every earlier job that writes a file it
/// reads or writes, and for every earlier job that reads the file it writes
/// (after that file's last earlier writer); a job writing over its own
/// input waits for nothing on that account.
struct Order {
  std::vector<std::vector<std::size_t>> next;
  std::vector<std::size_t> waits;
};

Order orderOf(const std::vector<Job>& jobs);

}  // namespace batch
