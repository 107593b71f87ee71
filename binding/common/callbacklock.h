#pragma once
// The interpreter lock for callbacks that arrive on the API's own threads.
//
// Such a thread is not Python's, so PyGILState_Ensure would make it a new
// Python thread state for every callback and drop it again afterwards: costly
// on every push, and whatever a callback keeps in threading.local() or a
// context variable would be gone by the next one. The first callback on a
// thread gives it a thread state that stays until the thread ends. On a
// thread of Python's own (a callback function called from Python) it is the
// plain PyGILState pair.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velobind {

class CallbackLock {
 public:
  explicit CallbackLock(bool api_thread);
  ~CallbackLock();
  CallbackLock(const CallbackLock&) = delete;
  CallbackLock& operator=(const CallbackLock&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace velobind
