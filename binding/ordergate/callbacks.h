#pragma once
// The callback director of _ordergate and what the API and callback class
// functions share about it.
//
// A Python subclass instance of the callback class CVeloZephTraderSpi stands
// behind a Director_CVeloZephTraderSpi: each of its 88 callbacks takes the
// interpreter lock, lends the structures to Python (LentStructures: detached
// when the call returns), calls the Python method of the same name and gives
// the lock back.
//
// A failing Python method: when the callback came from the API (its own
// thread), the error is reported through sys.unraisablehook and cleared, and
// the API goes on. When a callback class function called the callback from
// Python (CallbackFromPython in scope), the error stays set and the scope
// reports the failure, so that the function returns the error to its caller.
// No C++ exception leaves a callback.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <map>
#include <string>

#include "orderapi/VeloZephTraderApi.h"

namespace ordergate {

// The director base: the Python object a native object stands for.
class Director {
 public:
  // Takes no reference to self.
  explicit Director(PyObject* self) : py_self_(self) {}
  virtual ~Director();
  Director(const Director&) = delete;
  Director& operator=(const Director&) = delete;

  virtual bool get_inner(const char*) const { return true; }
  virtual void set_inner(const char*, bool) {}

  PyObject* get_self() const { return py_self_; }
  // The first call makes the director hold one reference to its Python object.
  void disown();

 protected:
  PyObject* py_self_;
  bool disown_flag_ = false;
};

class Director_CVeloZephTraderSpi final : public ZIVOZUVUVERU::CVeloZephTraderSpi, public Director {
 public:
  explicit Director_CVeloZephTraderSpi(PyObject* self) : Director(self) {}

  bool get_inner(const char* method) const override;
  void set_inner(const char* method, bool value) override;

  void OnFrontConnected() override;
  void OnFrontDisconnected(int nReason) override;
  void OnRspError(ZIVOZUVUVERU::CVeloZephRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override;
#define VELO_DIRECTOR_RSP(Callback, Struct)                                                    \
  void Callback(ZIVOZUVUVERU::Struct* pField, ZIVOZUVUVERU::CVeloZephRspInfoField* pRspInfo, \
                int nRequestID) override;
#define VELO_DIRECTOR_RTN(Callback, Struct) void Callback(ZIVOZUVUVERU::Struct* pField) override;
  VELO_TRADER_CALLBACKS(VELO_DIRECTOR_RSP, VELO_DIRECTOR_RTN)
#undef VELO_DIRECTOR_RSP
#undef VELO_DIRECTOR_RTN
#define VELO_DIRECTOR_QRY(E, ...)                                                    \
  void OnRspQry##E(ZIVOZUVUVERU::CVeloZeph##E##Field* pField,                        \
                   ZIVOZUVUVERU::CVeloZephRspInfoField* pRspInfo, int nRequestID, \
                   bool bIsLast) override;
  VELO_QRY_PAIRS(VELO_DIRECTOR_QRY, VELO_DIRECTOR_QRY)
#undef VELO_DIRECTOR_QRY

 private:
  template <class... A>
  void forward(const char* method, A... args);

  std::map<std::string, bool> inner_map_;
};

// In scope while a callback class function calls a callback from Python.
class CallbackFromPython {
 public:
  CallbackFromPython();
  ~CallbackFromPython();
  CallbackFromPython(const CallbackFromPython&) = delete;
  CallbackFromPython& operator=(const CallbackFromPython&) = delete;

  // Whether the director's Python method failed (its error is set).
  bool failed() const;

 private:
  bool saved_;
};

// True while the calling thread runs a callback that an API delivered (not
// one called from Python): Release and Join of an API must not wait there.
bool in_api_callback();

// Whether a live API object has this native callback object registered
// (apiclass.cpp); such an object is not destroyed.
bool callback_registered(const void* spi);

}  // namespace ordergate
