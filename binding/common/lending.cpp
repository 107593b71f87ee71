// The lending of structures to callbacks: each proxy lent for one call is
// detached when the call returns.
#include <cstddef>

#include "binding/common/structures.h"

namespace velobind {

PyObject* LentStructures::lend(const void* address, TypeDescriptor* type) {
  PyObject* proxy = nullptr;
  PyObject* handed = wrap_pointer(const_cast<void*>(address), type, 0, &proxy);
  if (proxy) {
    reinterpret_cast<PointerObject*>(proxy)->lent = 1;
    if (count_ < kInPlace)
      in_place_[count_++] = proxy;
    else
      more_.push_back(proxy);
  }
  return handed;
}

void LentStructures::revoke() {
  const auto detach = [](PyObject* obj) {
    auto* p = reinterpret_cast<PointerObject*>(obj);
    p->detached = 1;
    p->own = 0;
    p->lent = 0;
    wait_unpinned(p->ptr);
    Py_DECREF(obj);
  };
  for (std::size_t i = 0; i < count_; ++i) detach(in_place_[i]);
  for (PyObject* obj : more_) detach(obj);
  count_ = 0;
  more_.clear();
}

}  // namespace velobind
