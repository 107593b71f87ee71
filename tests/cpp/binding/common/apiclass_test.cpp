// The API class functions over a fake API object whose Join waits until its
// Release: Join enters the object's handshake while it still holds the
// interpreter lock (Release cannot begin then), and waits without it. And the
// factory's last step once the exit has begun, a window Python cannot reach.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "binding/common/apiclass.h"
#include "pyfixture.h"
#include "support/wait.h"

namespace FAKEAPI {

class CFakeSpi {
 public:
  virtual ~CFakeSpi() = default;
};

class CFakeApi {
 public:
  // A thread that Join waits for, as after Init (no thread of this process has the id).
  CFakeApi() { lifetime.add_own_thread(0xFFFFFFF0u, true); }
  void Release() {
    ++releases;
    lifetime.begin_release();
    lifetime.end_release();
    delete this;
  }
  // The core's own Join: the binding must not call it without the lock.
  int Join() {
    ++joins_outside_the_handshake;
    return lifetime.join();
  }
  void RegisterSpi(CFakeSpi*) {}

  VeloBase::ApiLifetime lifetime;
  static inline std::atomic<int> releases{0};
  static inline std::atomic<int> joins_outside_the_handshake{0};
  static inline std::atomic<int> handshake_asked{0};
  static inline std::atomic<int> asked_without_the_lock{0};
};

}  // namespace FAKEAPI

namespace bindtest {
namespace {

using FAKEAPI::CFakeApi;

velobind::BindingPart& fake_part() {
  static velobind::BindingPart part;
  return part;
}
velobind::TypeSlot fake_api_type{fake_part(), "_p_FAKEAPI__CFakeApi", "FAKEAPI::CFakeApi *"};
velobind::TypeSlot fake_spi_type{fake_part(), "_p_FAKEAPI__CFakeSpi", "FAKEAPI::CFakeSpi *"};

struct FakeTraits {
  using Api = CFakeApi;
  using Spi = FAKEAPI::CFakeSpi;
  using Structures = velobind::LendStructures;
  static constexpr const char* kApiClass = "CFakeApi";
  static constexpr const char* kSpiClass = "CFakeSpi";
  static velobind::TypeSlot& api_type() { return fake_api_type; }
  static velobind::TypeSlot& spi_type() { return fake_spi_type; }
  // Notes whether the binding holds the interpreter lock as it reaches the handshake.
  static VeloBase::ApiLifetime& lifetime(Api* api) {
    ++CFakeApi::handshake_asked;
    if (!PyGILState_Check()) ++CFakeApi::asked_without_the_lock;
    return api->lifetime;
  }
};
using FakeApis = velobind::ApiObjects<FakeTraits>;

using ApiClassTest = PythonTest;

TEST_F(ApiClassTest, JoinEntersTheHandshakeWithTheLockAndWaitsWithoutItUntilRelease) {
  Ref api(FakeApis::adopt(new CFakeApi));
  ASSERT_TRUE(api);
  std::atomic<bool> returned{false};
  std::atomic<long> answer{-2};
  PyThreadState* main = PyEval_SaveThread();
  std::thread joiner([&] {
    PyGILState_STATE state = PyGILState_Ensure();
    PyObject* result = FakeApis::join(api.get(), "CFakeApi_Join");
    answer = result ? PyLong_AsLong(result) : -3;
    Py_XDECREF(result);
    PyGILState_Release(state);
    returned = true;
  });
  ASSERT_TRUE(velotest::wait_until([] { return CFakeApi::handshake_asked + CFakeApi::joins_outside_the_handshake > 0; },
                                   "Join to reach the API object"));
  // Joining, without the lock: this thread can take it.
  PyEval_RestoreThread(main);
  EXPECT_EQ(CFakeApi::joins_outside_the_handshake, 0) << "the core's Join was called without the lock";
  EXPECT_EQ(CFakeApi::asked_without_the_lock, 0) << "the handshake was entered without the lock";
  EXPECT_FALSE(returned);
  Ref none(FakeApis::release(api.get(), "CFakeApi_Release"));
  EXPECT_EQ(none.get(), Py_None);
  main = PyEval_SaveThread();
  velotest::must_happen([&] { return returned.load(); }, "Join to return after Release");
  joiner.join();
  PyEval_RestoreThread(main);
  EXPECT_EQ(answer, 0);
}

// The factory makes its object without the interpreter lock: the exit handler
// may begin meanwhile. The object is then released at once and refused. (The
// exit, once begun, stays so: the test runs in a process of its own.)
TEST_F(ApiClassTest, AnObjectMadeAsTheExitBeginsIsReleasedAndRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        velobind::begin_exit();
        Ref api(FakeApis::adopt(new CFakeApi));
        const std::string error = api ? "handed out" : take_error(PyExc_RuntimeError);
        std::fprintf(stderr, "%s; releases: %d\n", error.c_str(), CFakeApi::releases.load());
        std::fflush(stderr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "CFakeApi: the interpreter is finishing: no new API object is made; releases: 1");
}

}  // namespace
}  // namespace bindtest
