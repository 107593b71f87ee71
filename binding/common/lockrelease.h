#pragma once
// Releasing the interpreter lock for a scope, where a module's policy allows it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velobind {

// Releases the interpreter lock for its lifetime unless told to keep it. Made
// with the lock held; takes it again when it ends.
class LockRelease {
 public:
  explicit LockRelease(bool keep_lock) : thread_(keep_lock ? nullptr : PyEval_SaveThread()) {}
  ~LockRelease() {
    if (thread_) PyEval_RestoreThread(thread_);
  }
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;

 private:
  PyThreadState* thread_;
};

}  // namespace velobind
