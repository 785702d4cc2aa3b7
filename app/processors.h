// How many processors the run may use.
#pragma once

/// The processors this process may run on (so that taskset and CPU sets are
/// honoured), else the machine's count; at least 1.
unsigned usableProcessors();
