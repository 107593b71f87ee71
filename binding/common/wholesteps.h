#pragma once
// Steps run whole whatever a signal handler raises in one of them: the
// client's work in a forked child (zephgate.forking: after_fork), which
// nothing may leave half done (a child left with a part of its parent's
// sessions takes them for its own).
//
// The module exports the type as _classes["whole_steps"]:
//
//   whole_steps.run(plan)   # steps = plan(), then each step(), in C: an
//                           # exception out of one (a handler's, which
//                           # comes once) has it run again, once, and the
//                           # next run all the same; the first exception
//                           # kept is raised at the end, the others reported
//                           # as unraisable. Each step is one that may run
//                           # twice (it sets what it sets).
//
// In C, nothing but the steps' own Python runs: a pending handler can cut
// only a step, never the road between them.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velobind {

// The type of this module (a borrowed reference, made ready on first use),
// or null with an error. Interpreter lock held.
PyTypeObject* whole_steps_type();

}  // namespace velobind
