// A request structure checked and filled natively (structurechecker.h).
#include "binding/common/structurechecker.h"
#include "binding/common/statictype.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "binding/common/structures.h"

namespace velobind {

using meta::Kind;

namespace {

// flag is an integer rule that also takes True and False; character takes one ASCII character or
// an empty str, code only listed characters.
enum class RuleKind { text, code, character, integer, flag, real };

// How one member is checked. kind decides which of the other fields count. make_checker keeps one
// rule per member, in member order, so a rule's index is also the member's index.
struct Rule {
  RuleKind kind = RuleKind::text;
  const meta::MemberInfo* member = nullptr;
  std::size_t limit = 0;         // text: its longest, in bytes
  bool spaces = true;            // text: may hold spaces and control characters
  bool plain = false;            // text: a code that names someone (see plain_code)
  PyTypeObject* code_set = nullptr;  // code: the enumeration (strong reference)
  bool codes[256] = {};          // code: the codes taken
  long long low = 0, high = 0;   // integer
  bool bounded = false;          // real: a minimum
  double minimum = 0;
  bool above = false;
};

// A conditional requirement: where the one-byte member holds code, the member at index other must
// be set too. Both are indexes into the rules.
struct Needs {
  std::size_t member;
  char code;
  std::size_t other;
};

// The Python object behind a checker. PyObject_New runs no C++ constructors, so the vectors are
// held by pointer, created in make_checker and deleted in checker_dealloc; structure is only
// referred to. Once it is made, the checks only read it.
struct CheckerObject {
  PyObject_HEAD
  const Structure* structure;
  std::vector<Rule>* rules;
  PyObject* index;               // {member name: index}
  std::vector<std::size_t>* needed;
  std::vector<Needs>* needs;
};

PyTypeObject g_checker_type{};

template <class T>
void store_number(char* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

template <class T>
T load_number(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// An integer member's value at `at` into number; false for a member of another kind.
bool integer_at(const meta::MemberInfo& m, const char* at, long long& number) {
  switch (m.kind) {
    case Kind::Short: number = load_number<short>(at); return true;
    case Kind::Int: number = load_number<int>(at); return true;
    case Kind::Int64: number = load_number<long long>(at); return true;
    default: return false;
  }
}

// The one byte of a str of one ASCII character, or -1.
int one_ascii(PyObject* value) {
  // value must already be known to be a str. An ASCII str stores one byte per character, so the
  // first byte is the character; a NUL character gives 0, which callers refuse along with -1.
  if (!PyUnicode_IS_ASCII(value) || PyUnicode_GET_LENGTH(value) != 1) return -1;
  return static_cast<unsigned char>(*static_cast<const char*>(PyUnicode_DATA(value)));
}

// Whether a code that names someone (a plain text rule) is one: not empty,
// without a control character, without a space at either end.
bool plain_code(const unsigned char* text, std::size_t length) {
  if (length == 0 || text[0] == ' ' || text[length - 1] == ' ') return false;
  for (std::size_t i = 0; i < length; ++i)
    if (text[i] < 0x20 || text[i] == 0x7F) return false;
  return true;
}

// Checks one value against its rule and stores it at base; false when the
// rule does not plainly take it (nothing is raised).
bool check_value(const Rule& rule, PyObject* value, char* base) {
  // A doubtful value gives false with no exception pending, so that checker_call can answer None.
  // base must be a new, zeroed structure, because short and empty values write no padding.
  const meta::MemberInfo& m = *rule.member;
  char* at = base + m.offset;
  switch (rule.kind) {
    case RuleKind::text: {
      if (!PyUnicode_CheckExact(value) || !PyUnicode_IS_ASCII(value)) return false;
      const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(value));
      // The text must leave room for its terminating zero: a member of size 9 takes at most 8
      // characters, even if limit is larger.
      if (length > rule.limit || length >= m.size) return false;
      const auto* text = static_cast<const unsigned char*>(PyUnicode_DATA(value));
      // A zero byte would end the text early for a native reader, so it is refused even where
      // spaces are allowed.
      for (std::size_t i = 0; i < length; ++i)
        if (text[i] == 0 || (!rule.spaces && (text[i] <= 0x20 || text[i] == 0x7F))) return false;
      if (rule.plain && !plain_code(text, length)) return false;
      std::memcpy(at, text, length);
      return true;  // the rest is zero: the structure is new
    }
    case RuleKind::code: {
      if (Py_TYPE(value) != rule.code_set && !PyUnicode_CheckExact(value)) return false;
      const int c = one_ascii(value);
      // The test of c comes first, as -1 would index before the table; 0 is refused because a zero
      // byte means unset.
      if (c <= 0 || !rule.codes[c]) return false;
      *at = static_cast<char>(c);
      return true;
    }
    case RuleKind::character: {
      if (!PyUnicode_CheckExact(value)) return false;
      // An empty str means unset and leaves the member's zero byte as it is.
      if (PyUnicode_GET_LENGTH(value) == 0) return true;
      const int c = one_ascii(value);
      if (c <= 0) return false;
      *at = static_cast<char>(c);
      return true;
    }
    case RuleKind::integer:
    case RuleKind::flag: {
      long long number = 0;
      // bool is a subclass of int that PyLong_CheckExact refuses, so it needs its own branch: True
      // is stored as 1 under a flag rule and refused under an integer rule.
      if (PyBool_Check(value)) {
        if (rule.kind != RuleKind::flag) return false;
        number = value == Py_True;
      } else if (PyLong_CheckExact(value)) {
        int overflow = 0;
        number = PyLong_AsLongLongAndOverflow(value, &overflow);
        // Overflow is reported through the flag without an exception; -1 is also an ordinary
        // value, so only a pending exception makes it a failure.
        if (overflow || (number == -1 && PyErr_Occurred())) {
          PyErr_Clear();
          return false;
        }
      } else {
        return false;
      }
      // Both ends belong to the range: with low 1 and high 10, 10 is taken and 11 is not. The
      // narrowing casts below rely on a range that fits the member's type.
      if (number < rule.low || number > rule.high) return false;
      switch (m.kind) {
        case Kind::Short: store_number(at, static_cast<short>(number)); return true;
        case Kind::Int: store_number(at, static_cast<int>(number)); return true;
        case Kind::Int64: store_number(at, number); return true;
        default: return false;
      }
    }
    case RuleKind::real: {
      double number = 0;
      if (PyFloat_CheckExact(value)) {
        number = PyFloat_AS_DOUBLE(value);
      } else if (PyLong_CheckExact(value)) {
        number = PyLong_AsDouble(value);
        if (number == -1.0 && PyErr_Occurred()) {
          PyErr_Clear();
          return false;
        }
      } else {
        return false;
      }
      // NaN has to go here: its comparisons with the minimum are false, so the next line would let
      // it through.
      if (!std::isfinite(number)) return false;
      // above makes the minimum itself forbidden: with minimum 0, a value of 0 is refused if above
      // is set and taken if not.
      if (rule.bounded && (rule.above ? number <= rule.minimum : number < rule.minimum)) return false;
      store_number(at, number);
      return true;
    }
  }
  return false;
}

// Whether a member is set, where zero means unset: a 0 the caller gave explicitly does not satisfy
// needed or needs. Text is judged by its first byte.
bool holds_value(const meta::MemberInfo& m, const char* base) {
  const char* at = base + m.offset;
  long long number = 0;
  switch (m.kind) {
    case Kind::Text:
    case Kind::Char:
      return *at != 0;
    case Kind::Double:
      return load_number<double>(at) != 0;
    default:
      return integer_at(m, at, number) && number != 0;
  }
}

// Whether a member as a structure holds it passes its rule: unset (zero), or
// a value the rule plainly takes.
bool holds_plain(const Rule& rule, const char* base) {
  // The counterpart of check_value for bytes already in place. It cannot tell a given zero from an
  // unset member, so zero passes even outside the range: with low 1, check_value refuses 0 while
  // this accepts it.
  const meta::MemberInfo& m = *rule.member;
  const char* at = base + m.offset;
  switch (rule.kind) {
    case RuleKind::text: {
      // strnlen stops at the member's size, as the text may fill it without a terminating zero.
      const std::size_t length = strnlen(at, m.size);
      if (length > rule.limit) return false;
      const auto* text = reinterpret_cast<const unsigned char*>(at);
      for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = text[i];
        if (c >= 0x80 || (!rule.spaces && (c <= 0x20 || c == 0x7F))) return false;
      }
      return !rule.plain || length == 0 || plain_code(text, length);  // empty: unset
    }
    case RuleKind::code:
      return *at == 0 || rule.codes[static_cast<unsigned char>(*at)];
    case RuleKind::character:
      return static_cast<unsigned char>(*at) < 0x80;
    case RuleKind::integer:
    case RuleKind::flag: {
      long long number = 0;
      if (!integer_at(m, at, number)) return false;
      return number == 0 || (number >= rule.low && number <= rule.high);
    }
    case RuleKind::real: {
      const double number = load_number<double>(at);
      if (number == 0) return true;
      if (!std::isfinite(number)) return false;
      return !rule.bounded || (rule.above ? number > rule.minimum : number >= rule.minimum);
    }
  }
  return false;
}

// The rules of the request as a whole over a filled structure.
bool whole_plain(const CheckerObject& checker, const char* base) {
  // Runs after the members are in place, since a needs rule looks at two of them. An entry (2,
  // code, 5) asks for member 5 only while member 2 holds that code.
  for (std::size_t index : *checker.needed)
    if (!holds_value(*(*checker.rules)[index].member, base)) return false;
  for (const Needs& rule : *checker.needs)
    if (base[(*checker.rules)[rule.member].member->offset] == rule.code &&
        !holds_value(*(*checker.rules)[rule.other].member, base))
      return false;
  return true;
}

// checker.given(structure): True when a structure the program built holds
// only what the rules plainly take (and no value its bytes do not tell:
// givenvalues.h); None for the client's checks to decide.
PyObject* checker_given(PyObject* self, PyObject* structure) {
  const auto* checker = reinterpret_cast<CheckerObject*>(self);
  StructureArgument target;
  PointerObject* p = target.locate(structure, checker->structure->type());
  if (!p || p->detached || !p->ptr || (p->given && PyDict_GET_SIZE(p->given) != 0)) Py_RETURN_NONE;
  const char* base = static_cast<const char*>(p->ptr);
  for (const Rule& rule : *checker->rules)
    if (!holds_plain(rule, base)) Py_RETURN_NONE;
  if (!whole_plain(*checker, base)) Py_RETURN_NONE;
  Py_RETURN_TRUE;
}

// checker.taken(structure): the request's own copy of a structure the
// program built, taken in one step (structures.h, copy_structure_object);
// None when the argument holds no live structure of the checker's.
PyObject* checker_taken(PyObject* self, PyObject* structure) {
  return copy_structure_object(*reinterpret_cast<CheckerObject*>(self)->structure, structure);
}

PyMethodDef g_checker_methods[] = {
    {"given", checker_given, METH_O,
     "given(structure): True when a structure the program built holds only what the rules plainly take; "
     "None for the client's checks to decide."},
    {"taken", checker_taken, METH_O,
     "taken(structure): a copy of the structure, its bytes and the values it keeps as given, taken in one "
     "step; None when the argument holds no live structure of this checker's."},
    {nullptr, nullptr, 0, nullptr}};

// Three outcomes: the filled structure, None when a value or a whole-request rule does not plainly
// pass, or null with an exception for wrong arguments and Python errors. Values are written
// straight into the new structure, so one that fails half way is dropped, never returned.
PyObject* checker_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  const auto* checker = reinterpret_cast<CheckerObject*>(self);
  PyObject* fields = nullptr;
  if (kwargs && PyDict_GET_SIZE(kwargs)) {
    PyErr_SetString(PyExc_TypeError, "a structure checker takes no keywords");
    return nullptr;
  }
  if (!PyArg_ParseTuple(args, "O!:structure checker", &PyDict_Type, &fields)) return nullptr;
  char* base = nullptr;
  PyObject* made = new_structure_object(*checker->structure, &base);
  if (!made) return nullptr;
  Py_ssize_t position = 0;
  PyObject* name = nullptr;
  PyObject* value = nullptr;
  bool plain = true;
  while (plain && PyDict_Next(fields, &position, &name, &value)) {
    // The error variant tells a missing key from a failed lookup: the first leads to None, the
    // second is raised.
    PyObject* found = PyDict_GetItemWithError(checker->index, name);  // borrowed
    if (!found) {
      if (PyErr_Occurred()) {
        Py_DECREF(made);
        return nullptr;
      }
      plain = false;  // no member: the client names it
      break;
    }
    // index holds only numbers make_checker put there, from 0 up to the member count less one, so
    // the conversion and the rule lookup need no test.
    plain = check_value((*checker->rules)[PyLong_AsSize_t(found)], value, base);
  }
  // The order of the dict is the caller's, so the rules between members wait until all values are
  // stored.
  if (plain && whole_plain(*checker, base)) return made;
  Py_DECREF(made);
  Py_RETURN_NONE;
}

void checker_dealloc(PyObject* self) {
  auto* checker = reinterpret_cast<CheckerObject*>(self);
  // make_checker may drop a checker that is only partly built, so these pointers can be null. The
  // rules hold the references to the enumerations and must be walked before they are deleted.
  if (checker->rules)
    for (Rule& rule : *checker->rules) Py_XDECREF(rule.code_set);
  delete checker->rules;
  delete checker->needed;
  delete checker->needs;
  Py_XDECREF(checker->index);
  PyObject_Free(self);
}

// Leaving out make leaves tp_new empty, and a static type directly under object does not inherit
// it, so Python code cannot create a checker by calling the type. A repeated call returns at once
// for a ready type.
bool ready_checker_type() {
  return ready_static_type(g_checker_type, {.name = "zephgate.StructureChecker",
                                            .doc = "Checks a request's values and fills a new structure with them "
                                                   "(the module's structure_checker).",
                                            .basicsize = sizeof(CheckerObject),
                                            .dealloc = checker_dealloc,
                                            .call = checker_call,
                                            .methods = g_checker_methods});
}

bool bad_rule(const char* structure, const char* member) {
  PyErr_Format(PyExc_ValueError, "structure_checker: the rule of %s.%s is not one of its kind's", structure,
               member);
  return false;
}

// One member's rule from its tuple (structurechecker.h). False with an error.
bool read_rule(const meta::MemberInfo& m, PyObject* row, const char* structure, Rule& rule) {
  // Fills rule in place, so a reference taken before a later failure is released with the checker.
  // The conversions below are not tested one by one: a failure leaves an exception pending, which
  // the test at the end turns into the ValueError naming the member.
  rule.member = &m;
  const char* kind = nullptr;
  if (!PyTuple_Check(row) || PyTuple_GET_SIZE(row) < 1 || !(kind = PyUnicode_AsUTF8(PyTuple_GET_ITEM(row, 0)))) {
    PyErr_Clear();
    return bad_rule(structure, m.name);
  }
  const Py_ssize_t size = PyTuple_GET_SIZE(row);
  auto item = [row](Py_ssize_t i) { return PyTuple_GET_ITEM(row, i); };
  // Each branch matches the rule's kind, the member's kind and the tuple's size together, so
  // item() stays inside the tuple and the member has the type its check reads.
  if (std::strcmp(kind, "text") == 0 && m.kind == Kind::Text && size == 4) {
    rule.kind = RuleKind::text;
    rule.limit = PyLong_AsSize_t(item(1));
    rule.spaces = PyObject_IsTrue(item(2)) == 1;
    rule.plain = PyObject_IsTrue(item(3)) == 1;
  } else if (std::strcmp(kind, "code") == 0 && m.kind == Kind::Char && size == 3 && PyType_Check(item(1)) &&
             PyUnicode_Check(item(2)) && PyUnicode_IS_ASCII(item(2))) {
    rule.kind = RuleKind::code;
    rule.code_set = reinterpret_cast<PyTypeObject*>(Py_NewRef(item(1)));
    const auto* codes = static_cast<const unsigned char*>(PyUnicode_DATA(item(2)));
    // A zero code is left out, since a zero byte means unset.
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(item(2)); ++i)
      if (codes[i]) rule.codes[codes[i]] = true;
  } else if (std::strcmp(kind, "char") == 0 && m.kind == Kind::Char && size == 1) {
    rule.kind = RuleKind::character;
  } else if (std::strcmp(kind, "int") == 0 && size == 4 &&
             (m.kind == Kind::Short || m.kind == Kind::Int || m.kind == Kind::Int64)) {
    rule.low = PyLong_AsLongLong(item(1));
    rule.high = PyLong_AsLongLong(item(2));
    rule.kind = PyObject_IsTrue(item(3)) == 1 ? RuleKind::flag : RuleKind::integer;
  } else if (std::strcmp(kind, "double") == 0 && m.kind == Kind::Double && size == 3) {
    rule.kind = RuleKind::real;
    rule.bounded = item(1) != Py_None;
    rule.minimum = rule.bounded ? PyFloat_AsDouble(item(1)) : 0;
    rule.above = PyObject_IsTrue(item(2)) == 1;
  } else {
    return bad_rule(structure, m.name);
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return bad_rule(structure, m.name);
  }
  return true;
}

// The indexes of a sequence (needed), each below count. False with an error.
bool read_indexes(PyObject* list, std::size_t count, std::vector<std::size_t>& out) {
  PyObject* items = PySequence_Fast(list, "structure_checker: needed must be a sequence of member indexes");
  if (!items) return false;
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(items); ++i) {
    const std::size_t index = PyLong_AsSize_t(PySequence_Fast_GET_ITEM(items, i));
    ok = !PyErr_Occurred() && index < count;
    if (ok) out.push_back(index);
  }
  Py_DECREF(items);
  // A conversion's own exception is kept; only a plain range failure gets this one.
  if (!ok && !PyErr_Occurred())
    PyErr_SetString(PyExc_ValueError, "structure_checker: a member index out of range");
  return ok;
}

bool read_needs(PyObject* list, const std::vector<Rule>& rules, std::vector<Needs>& out) {
  PyObject* items = PySequence_Fast(list, "structure_checker: needs must be a sequence of (index, code, index)");
  if (!items) return false;
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(items); ++i) {
    std::size_t member = 0, other = 0;
    const char* code = nullptr;
    Py_ssize_t code_length = 0;
    // n writes a signed size into an unsigned variable: -1 becomes a huge number and fails the
    // comparison with rules.size(). The member must be of kind Char because whole_plain compares a
    // single byte with code.
    ok = PyArg_ParseTuple(PySequence_Fast_GET_ITEM(items, i), "ns#n", &member, &code, &code_length, &other) &&
         member < rules.size() && other < rules.size() && code_length == 1 &&
         rules[member].member->kind == Kind::Char;
    if (ok) out.push_back({member, code[0], other});
  }
  Py_DECREF(items);
  if (!ok && !PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "structure_checker: a rule of needs is wrong");
  return ok;
}

// structure_checker(structure, rules, needed, needs) (structurechecker.h).
PyObject* make_checker(PyObject*, PyObject* args) {
  const char* name = nullptr;
  PyObject* rows = nullptr;
  PyObject* needed = nullptr;
  PyObject* needs = nullptr;
  if (!PyArg_ParseTuple(args, "sO!OO:structure_checker", &name, &PyTuple_Type, &rows, &needed, &needs))
    return nullptr;
  const Structure* structure = find_structure(name);
  if (!structure) {
    PyErr_Format(PyExc_KeyError, "structure_checker: no structure '%s' in this module", name);
    return nullptr;
  }
  if (PyTuple_GET_SIZE(rows) != static_cast<Py_ssize_t>(structure->info.member_count)) {
    PyErr_Format(PyExc_ValueError, "structure_checker: %s has %u members, one rule each", name,
                 static_cast<unsigned>(structure->info.member_count));
    return nullptr;
  }
  if (!ready_checker_type()) return nullptr;
  CheckerObject* checker = PyObject_New(CheckerObject, &g_checker_type);
  if (!checker) return nullptr;
  // PyObject_New leaves these fields unset. All are assigned before the first Py_DECREF, since
  // checker_dealloc reads them.
  checker->structure = structure;
  checker->rules = new (std::nothrow) std::vector<Rule>(structure->info.member_count);
  checker->needed = new (std::nothrow) std::vector<std::size_t>;
  checker->needs = new (std::nothrow) std::vector<Needs>;
  checker->index = PyDict_New();
  PyObject* result = reinterpret_cast<PyObject*>(checker);
  if (!checker->rules || !checker->needed || !checker->needs || !checker->index) {
    Py_DECREF(result);
    // PyDict_New raises its own error, whereas a failed nothrow new raises none.
    return PyErr_Occurred() ? nullptr : PyErr_NoMemory();
  }
  std::size_t i = 0;
  for (const meta::MemberInfo& m : structure->info.member_list()) {
    PyObject* number = PyLong_FromSize_t(i);
    const bool ok = number && PyDict_SetItemString(checker->index, m.name, number) == 0 &&
                    read_rule(m, PyTuple_GET_ITEM(rows, static_cast<Py_ssize_t>(i)), name, (*checker->rules)[i]);
    Py_XDECREF(number);
    if (!ok) {
      Py_DECREF(result);
      return nullptr;
    }
    ++i;
  }
  // i now equals the member count, the bound for needed. needs is read after the loop because it
  // looks at the members the rules point to.
  if (!read_indexes(needed, i, *checker->needed) || !read_needs(needs, *checker->rules, *checker->needs)) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

}  // namespace

PyObject* structure_checker_function() {
  // Static because the function object keeps a pointer to the definition instead of copying it.
  static PyMethodDef definition = {
      "structure_checker", make_checker, METH_VARARGS,
      "structure_checker(structure, rules, needed, needs): a callable that checks a request's values (a "
      "dict) and fills a new structure with them, or gives None for the client's checks to decide."};
  return PyCFunction_New(&definition, nullptr);
}

}  // namespace velobind
