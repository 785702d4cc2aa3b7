// The command line and the run sequence of normweave.
#pragma once

/// Runs normweave on `argv` (program name first), printing the usage or at
/// most one message on standard output. Returns the exit status, 0 or 1.
int runNormweave(int argc, const char* const* argv);
