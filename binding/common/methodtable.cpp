/*
 * Collects module functions and pointer types into parts, then flattens chosen parts into the
 * tables a module is created from. The join functions copy what the parts hold at that moment, so
 * a part must be filled before it is joined.
 */
#include "binding/common/methodtable.h"

#include <cstring>
#include <set>
#include <string_view>

#include "binding/common/pyobjects.h"
#include "binding/common/signatures.h"
#include "platform/assertion.h"

namespace velobind {

void BindingPart::add_method(const char* name, PyCFunction function, int flags) {
  methods_.push_back(PyMethodDef{name, function, flags, nullptr});
}

std::vector<PyMethodDef> join_methods(std::initializer_list<const BindingPart*> parts) {
  std::vector<PyMethodDef> rows;
  std::set<std::string_view> names;
  for (const BindingPart* part : parts) {
    for (const PyMethodDef& row : part->methods()) {
      VELO_ASSERT(names.insert(row.ml_name).second);
      // The row is copied, so the docstring set below goes into the joined table and the part's
      // own row stays unchanged.
      rows.push_back(row);
      // A function with named parameters documents them (inspect.signature).
      if (!rows.back().ml_doc) rows.back().ml_doc = text_signature(row.ml_name);
    }
  }
  rows.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return rows;
}

std::vector<TypeSlot*> join_types(std::initializer_list<const BindingPart*> parts) {
  std::vector<TypeSlot*> slots;
  for (const BindingPart* part : parts)
    slots.insert(slots.end(), part->types().begin(), part->types().end());
  return slots;
}

BindingPart& runtime_part() {
  static BindingPart part;
  return part;
}

// A built-in function stored in a class does not bind self; the wrapper made here does, passing
// the instance as the first argument.
PyObject* make_instance_method(PyObject*, PyObject* function) {
  return PyInstanceMethod_New(function);
}

namespace {
const MethodRow instance_method_row{runtime_part(), kInstanceMethodName, make_instance_method,
                                    METH_O};
}  // namespace

}  // namespace velobind
