// normweave-batch as a function, for its main() and its tests.
#pragma once

namespace batch {

/// Parses the command line, runs the jobs and returns the exit status: 0
/// when every job was done or skipped, 1 when any failed, 2 for a usage
/// error.
int runBatch(int argc, char** argv);

}  // namespace batch
