#include "binding/common/callbacklock.h"

#include "binding/common/interpreterexit.h"

namespace velobind {
namespace {

// One extra hold on this thread's Python thread state, given back when the
// thread ends, so that the state outlives each single callback.
struct ThreadStateHold {
  bool held = false;

  ~ThreadStateHold() {
    // An interpreter that is gone or going away clears its thread states itself.
    if (!held || !Py_IsInitialized() || interpreter_finishing()) return;
    PyThreadState* state = PyGILState_GetThisThreadState();
    if (state == nullptr) return;
    take_lock_back(state);
    PyGILState_Release(PyGILState_LOCKED);  // the last hold: clears and deletes the state
  }
};

thread_local ThreadStateHold t_hold;

}  // namespace

CallbackLock::CallbackLock(bool api_thread) : state_(ensure_lock()) {
  if (api_thread && !t_hold.held) {
    PyGILState_Ensure();  // nests inside the hold just taken: only counts
    t_hold.held = true;
  }
}

CallbackLock::~CallbackLock() { PyGILState_Release(state_); }

}  // namespace velobind
