// The command line and the run sequence of normweave.
#pragma once

/// Runs normweave on `argv` (program name first), printing the usage or at
/// most one message on standard output. Returns the exit status, 0 or 1.
/// Reading, blending and encoding overlap on the available processors.
int runNormweave(int argc, const char* const* argv);

/// runNormweave with every step done in turn on one thread (the blend pass
/// aside): what the overlapped run must be indistinguishable from. For tests.
int runNormweaveInTurn(int argc, const char* const* argv);

/// For tests: `hook` is called with `context` whenever a run has read all the
/// normal map's rows row by row, before it reads the rest of the file; null
/// calls nothing.
void setRowsReadHookForTests(void (*hook)(void* context), void* context);
