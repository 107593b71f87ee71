#pragma once

namespace VeloBase {

// Tells a reactor that work is pending for it: flows call it on every append
// for each registered reader. Implementations never wait for the reactor.
class Inform {
 public:
  virtual ~Inform() = default;
  virtual void notify(const bool& wake) = 0;
};

}  // namespace VeloBase
