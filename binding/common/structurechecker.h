#pragma once
// A request structure checked and filled natively: the client's checks of
// a request's values (zephgate.checks) made once per structure into a
// table of rules that one call applies to a dictionary of values, filling a
// new structure as it goes. The rules are the client's own, handed over
// when the checker is made; the checker takes only what they plainly allow
// and hands anything else back to the client (None), whose checks then
// refuse it with their messages or take it their way (a text in Chinese, an
// integer of another kind), so that what is refused and how it is said are
// decided in one place.
//
//   check = _classes["structure_checker"](structure, rules, needed, needs)
//   made = check({"SecurityID": "600000", ...})  # an instance of the structure's
//                                                 # class, or None
//
// rules holds one rule per member, in member order:
//   ("text", limit, spaces, plain) a str of ASCII characters, no NUL, at most limit
//                                 of them; spaces false: no space or control character;
//                                 plain (a code that names someone): not empty, no
//                                 control character, no space at either end
//   ("code", code_set, codes)     a member of the enumeration code_set (exactly that
//                                 class) or a one-character str, one of codes (a str)
//   ("char",)                     a str of at most one ASCII character, not NUL
//   ("int", low, high, flag)      an int from low to high; flag: a bool as 0 or 1
//   ("double", minimum, above)    a float or an int, finite; at or above minimum
//                                 (above it where above is true); minimum None: any
// needed: the indexes of the members that must hold a value (not empty, not
// zero); needs: (index, code, other index): a member holding the code needs
// the other member's value.
//
//   check.given(structure)    # True when a structure the program built holds only
//                             # what the rules plainly take (a member unset or zero
//                             # too, a plain text empty) and no value its bytes do not tell
//                             # (givenvalues.h); None for the client's checks
//   copy = check.taken(structure)
//                             # a new structure of the same class: a copy of the
//                             # structure's bytes and of the values it keeps as
//                             # given, taken in one step with the interpreter lock
//                             # held (structures.h, copy_structure_object), which
//                             # the client checks and sends in its place; None when
//                             # the argument holds no live structure of this one
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velobind {

// The module function behind _classes["structure_checker"]. New reference.
PyObject* structure_checker_function();

}  // namespace velobind
