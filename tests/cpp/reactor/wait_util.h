#pragma once
// Bounded waits for the reactor tests: a condition that does not come true in
// time fails the test and ends the process, so no test can hang.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/thread.h"
#include "reactor/thread.h"

namespace velotest {

// Counts its sleeps instead of reading the clock, which a test may have
// replaced by a fake one.
template <class Pred>
bool eventually(Pred pred, int timeout_ms = 5000) {
  for (int waited_us = 0; !pred(); waited_us += 200) {
    if (waited_us > timeout_ms * 1000) return false;
    VeloBase::plat::sleep_us(200);
  }
  return true;
}

// For waits whose failure leaves a thread blocked for good.
template <class Pred>
void must_happen(Pred pred, const char* what, int timeout_ms = 5000) {
  if (!eventually(pred, timeout_ms)) {
    std::fprintf(stderr, "did not happen in time: %s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

}  // namespace velotest
