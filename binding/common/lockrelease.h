#pragma once
// Releasing the interpreter lock for a scope, where a module's policy allows it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/common/interpreterexit.h"

namespace velobind {

// Releases the interpreter lock for its lifetime (or until end()) unless told
// to keep it. Made with the lock held; takes it back when it ends, unless the
// interpreter is finishing, when the thread stops there (interpreterexit.h).
class LockRelease {
 public:
  explicit LockRelease(bool keep_lock = false) : thread_(keep_lock ? nullptr : PyEval_SaveThread()) {}
  ~LockRelease() { end(); }
  void end() {
    if (thread_) take_lock_back(thread_);
    thread_ = nullptr;
  }
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;

 private:
  PyThreadState* thread_;
};

}  // namespace velobind
