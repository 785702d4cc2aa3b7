// normweave: merges a height map into a tangent-space normal map.
#include "run.h"

int main(int argc, char** argv) { return runNormweave(argc, argv); }
