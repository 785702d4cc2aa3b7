// normweave with every step in turn: read the normal map, then the bump map,
// blend, then encode. Built for the differential tests and the benchmark.
#include "run.h"

int main(int argc, char** argv) { return runNormweaveInTurn(argc, argv); }
