#pragma once
// Consistency checks that guard programming errors. They stay active in every
// build type: a failed check prints the expression, file and line, then aborts.

namespace VeloBase {
[[noreturn]] void assertion_failed(const char* expr, const char* file, int line);
}

#define VELO_ASSERT(expr) \
  ((expr) ? static_cast<void>(0) : ::VeloBase::assertion_failed(#expr, __FILE__, __LINE__))
