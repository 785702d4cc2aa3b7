// normweave with every step in turn: read the normal map, then the bump map,
// blend, then encode. Built for the differential tests and the benchmark.
#include "app/run.h"
#ifdef _WIN32
#include "system/system_path.h"
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  return withUtf8Arguments(runNormweaveInTurn);
#else
  return runNormweaveInTurn(argc, argv);
#endif
}
