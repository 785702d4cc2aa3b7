// normweave-batch: blends many pairs of normal and height maps in one run.
#include "batch/batch.h"

int main(int argc, char** argv) { return batch::runBatch(argc, argv); }
