// normweave-batch: blends many pairs of normal and height maps in one run.
#include "batch/batch.h"
#ifdef _WIN32
#include "system/system_path.h"
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  // The arguments are the strings withUtf8Arguments holds, which may change.
  return withUtf8Arguments(
      [](int n, const char* const* args) { return batch::runBatch(n, const_cast<char**>(args)); });
#else
  return batch::runBatch(argc, argv);
#endif
}
