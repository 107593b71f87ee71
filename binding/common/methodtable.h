#pragma once
// Method tables made of binding parts.
//
// Each binding source file owns a BindingPart: the module functions it defines
// (rows in the order of their definitions) and the pointer types it declares.
// A module's method table is the concatenation of its parts in the module's
// documented order (join_methods), so no second list of the functions exists.
//
//   velobind::BindingPart& api_part();            // declared in the module's parts header
//
//   VELO_MODULE_FUNCTION(api_part(), CVeloZephTraderApi_GetApiVersion, METH_NOARGS)
//   (PyObject*, PyObject*) {
//     ...
//   }
//
// Generated families (one row per member of a member list, say) may call
// add_method directly, in table order.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <vector>

namespace velobind {

class TypeSlot;

class BindingPart {
 public:
  void add_method(const char* name, PyCFunction function, int flags);
  void add_type(TypeSlot* slot) { types_.push_back(slot); }

  const std::vector<PyMethodDef>& methods() const { return methods_; }
  const std::vector<TypeSlot*>& types() const { return types_; }

 private:
  std::vector<PyMethodDef> methods_;
  std::vector<TypeSlot*> types_;
};

// Adds one row to a part during static initialisation.
struct MethodRow {
  MethodRow(BindingPart& part, const char* name, PyCFunction function, int flags) {
    part.add_method(name, function, flags);
  }
};

// The rows of the parts in the given order, closed by an all-empty row. Two
// rows with the same name are a programming error (assertion).
std::vector<PyMethodDef> join_methods(std::initializer_list<const BindingPart*> parts);

// The pointer types of the parts in the given order.
std::vector<TypeSlot*> join_types(std::initializer_list<const BindingPart*> parts);

// Part shared by every module: the runtime's instance-method maker
// (kInstanceMethodName, entry 0) and the plain pointer types char *, double *,
// int *, long long *, short *.
BindingPart& runtime_part();

// The instance-method maker: PyInstanceMethod_New of its one argument, which
// the companion classes use to make module functions into methods. A module
// whose interface names the maker otherwise joins its own row (METH_O) in
// place of runtime_part()'s rows, keeping runtime_part()'s types, and names it
// in its class table.
PyObject* make_instance_method(PyObject* module, PyObject* function);
inline constexpr const char* kInstanceMethodName = "VELO_PyInstanceMethod_New";

}  // namespace velobind

// Defines the accessor of a module's binding part: one part object per name,
// made on first use (so static rows of any unit may add to it).
#define VELO_BINDING_PART(NAME)         \
  ::velobind::BindingPart& NAME() {     \
    static ::velobind::BindingPart part; \
    return part;                        \
  }

// Defines module function NAME (any of the METH_VARARGS, METH_O, METH_NOARGS
// conventions, all of which share the PyCFunction signature) and adds its row
// to PART. The parameter list and body follow the macro.
#define VELO_MODULE_FUNCTION(PART, NAME, FLAGS)                              \
  static PyObject* NAME(PyObject*, PyObject*);                               \
  static const ::velobind::MethodRow NAME##_row_{PART, #NAME, NAME, FLAGS}; \
  static PyObject* NAME
