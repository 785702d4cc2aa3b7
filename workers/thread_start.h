// How the project's threads are started: one type for every layer that
// starts threads, so that the caller decides (signals held back, a thread of
// its own pool) and the layer below decides only how many.
#pragma once

#include <functional>
#include <thread>

/// Starts `thread` running `body`, or returns false where no thread can be
/// had (the caller then goes on with fewer). An unset one stands for a plain
/// std::thread.
using ThreadStart = std::function<bool(std::thread& thread, std::function<void()> body)>;
