#include "binding/common/interpreterexit.h"

#include <atomic>

#include "platform/thread.h"

namespace velobind {
namespace {

std::atomic<bool> g_exit_begun{false};

}  // namespace

void stop_for_exit() {
  for (;;) VeloBase::plat::sleep_ms(1000);
}

void take_lock_back(PyThreadState* thread) {
  unless_ended([thread] { PyEval_RestoreThread(thread); });
}

PyGILState_STATE ensure_lock() {
  PyGILState_STATE state = PyGILState_UNLOCKED;
  unless_ended([&state] { state = PyGILState_Ensure(); });
  return state;
}

void begin_exit() { g_exit_begun.store(true, std::memory_order_release); }

bool exit_begun() { return g_exit_begun.load(std::memory_order_acquire); }

}  // namespace velobind
