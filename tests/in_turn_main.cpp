// normweave with every step in turn, the way the overlapped run must look
// from outside; built for the differential tests only.
#include "run.h"

int main(int argc, char** argv) { return runNormweaveInTurn(argc, argv); }
