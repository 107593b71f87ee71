/*
 * Writes the failed check to stderr, flushed first because abort need not flush streams.
 */
#include "platform/assertion.h"

#include <cstdio>
#include <cstdlib>

namespace VeloBase {
void assertion_failed(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
  std::fflush(stderr);
  std::abort();
}
}  // namespace VeloBase
