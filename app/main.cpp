// normweave: merges a height map into a tangent-space normal map.
#include "app/run.h"
#ifdef _WIN32
#include "system/system_path.h"
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  return withUtf8Arguments([](int n, const char* const* args) { return runNormweave(n, args); });
#else
  return runNormweave(argc, argv);
#endif
}
