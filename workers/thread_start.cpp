/*
 * Runs a body on a plain or caller-supplied thread, reporting failure as false.
 */
#include "workers/thread_start.h"

#include <new>
#include <system_error>
#include <utility>

namespace normweave {

bool startThread(const ThreadStart& start, std::thread& thread, std::function<void()> body) {
  try {
    if (!start) {
      thread = std::thread(std::move(body));
      return true;
    }
    // True without a joinable thread counts as failure, since WorkerPool's destructor joins every
    // thread it keeps.
    return start(thread, std::move(body)) && thread.joinable();
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace normweave
