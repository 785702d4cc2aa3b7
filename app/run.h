// The command line and the run sequence of normweave.
#pragma once

class RowWatcher;

/// Runs normweave on `argv` (program name first), printing the usage or at
/// most one message on standard output. Returns the exit status, 0 or 1.
/// Reading, blending and encoding overlap on the available processors.
/// `watcher`, if any, is told of the normal map's rows as they are read row
/// by row (for tests that change the file meanwhile).
int runNormweave(int argc, const char* const* argv, RowWatcher* watcher = nullptr);

/// runNormweave with every step done in turn on one thread (the blend pass
/// aside): what the overlapped run must be indistinguishable from. For tests.
int runNormweaveInTurn(int argc, const char* const* argv);
