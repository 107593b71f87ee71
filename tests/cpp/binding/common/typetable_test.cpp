// Type tables of several modules in one interpreter, and the global-variable object.
#include "binding/common/globalvars.h"
#include "binding/common/methodtable.h"
#include "binding/common/typetable.h"
#include "pyfixture.h"

namespace bindtest {
namespace {

// Two modules' declarations: both know char * and a shared record type; each
// has one type of its own.
struct ModuleTypes {
  velobind::BindingPart part;
  velobind::TypeSlot text{part, "_p_char", "char *"};
  velobind::TypeSlot shared{part, "_p_test__Shared", "test::Shared *"};
  velobind::TypeSlot own;
  velobind::TypeTable table{};
  explicit ModuleTypes(const char* own_name) : own{part, own_name, "test::Own *"} {}
};

using TypeTableTest = PythonTest;

TEST_F(TypeTableTest, LaterModulesJoinTheRingAndShareDescriptorsByName) {
  ModuleTypes first("_p_test__First"), second("_p_test__Second");

  velobind::share_type_table(first.table, first.part.types());
  run("import sys\n"
      "capsule = sys.modules['velo_runtime_data1'].type_pointer_capsule\n"
      "assert type(capsule).__name__ == 'PyCapsule'\n");
  EXPECT_EQ(first.table.next, &first.table);
  EXPECT_EQ(first.table.size, 3u);

  velobind::share_type_table(second.table, second.part.types());
  EXPECT_EQ(first.table.next, &second.table);
  EXPECT_EQ(second.table.next, &first.table);
  // Same key name: one descriptor for both modules; other names stay apart.
  EXPECT_EQ(second.text.get(), first.text.get());
  EXPECT_EQ(second.shared.get(), first.shared.get());
  EXPECT_EQ(second.own.get(), second.own.own());
  EXPECT_EQ(first.own.get(), first.own.own());
  EXPECT_EQ(second.table.types[3], nullptr);

  // A second initialisation of either module changes nothing.
  velobind::share_type_table(second.table, second.part.types());
  velobind::share_type_table(first.table, first.part.types());
  EXPECT_EQ(first.table.next, &second.table);
  EXPECT_EQ(second.table.next, &first.table);

  // A class registered through one module is seen through the other.
  run("class Shared: pass\n");
  Ref klass(eval("Shared"));
  Ref(velobind::register_class(second.shared.get(), klass.get()));
  ASSERT_NE(first.shared.get()->class_data, nullptr);
  EXPECT_EQ(first.shared.get()->class_data->klass, klass.get());

  // Releasing the capsule drops the class registrations of the publishing
  // module's descriptors (these tables must not outlive the test anyway).
  run("del capsule, sys.modules['velo_runtime_data1']\n");
  PyGC_Collect();
  EXPECT_EQ(first.shared.get()->class_data, nullptr);
}

PyObject* counter_get(const void* context) { return PyLong_FromLong(*static_cast<const long*>(context)); }
int counter_set(const char*, const void* context, PyObject* value) {
  long v = value ? PyLong_AsLong(value) : 0;
  if (v == -1 && PyErr_Occurred()) return 1;
  *const_cast<long*>(static_cast<const long*>(context)) = v;
  return 0;
}

TEST_F(TypeTableTest, GlobalVariablesReadAndWriteThroughTheirFunctions) {
  Ref vars(velobind::global_variables());
  ASSERT_TRUE(vars);
  static long counter = 5;
  ASSERT_TRUE(velobind::add_variable(vars.get(), "COUNTER", counter_get, counter_set, &counter));
  ASSERT_TRUE(velobind::add_char_constant(vars.get(), "LETTER", "x"));
  bind("cvar", Py_NewRef(vars.get()));
  run("assert str(cvar) == '(LETTER, COUNTER)'\n"
      "assert cvar.COUNTER == 5 and cvar.LETTER == 'x'\n"
      "cvar.COUNTER = 7\n"
      "assert cvar.COUNTER == 7\n"
      "assert sorted(dir(cvar)) == ['COUNTER', 'LETTER']\n"
      "assert type(cvar).__name__ == 'velovarlink'\n"
      "for action in (lambda: cvar.MISSING, lambda: setattr(cvar, 'MISSING', 1)):\n"
      "    try:\n"
      "        action()\n"
      "        raise AssertionError('no error')\n"
      "    except AttributeError as e:\n"
      "        assert str(e) == \"Unknown C global variable 'MISSING'\", e\n"
      "try:\n"
      "    cvar.LETTER = 'y'\n"
      "    raise AssertionError('no error')\n"
      "except AttributeError as e:\n"
      "    assert str(e) == 'Variable LETTER is read-only.'\n");
  EXPECT_EQ(counter, 7);
  // The object is one per process.
  Ref again(velobind::global_variables());
  EXPECT_EQ(again.get(), vars.get());
}

}  // namespace
}  // namespace bindtest
