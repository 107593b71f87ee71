#pragma once
// Iterator interfaces of the base library's containers.

namespace VeloBase {

class IIterator {
 public:
  virtual ~IIterator() = default;
  // True when no element is left.
  virtual bool at_end() = 0;
  // The next element, or null at the end.
  virtual void* next() = 0;
};

// An iterator that can start again (its containers' iterators add reset()).
class ResetIterator : public IIterator {};

}  // namespace VeloBase
