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

namespace normweave {

/// Starts `thread` running `body` with `start` (a plain std::thread where it
/// is unset); false where no thread could be had, the system's refusal or a
/// lack of memory included: the one rule by which a layer goes on with one
/// thread fewer.
bool startThread(const ThreadStart& start, std::thread& thread, std::function<void()> body);

}  // namespace normweave
