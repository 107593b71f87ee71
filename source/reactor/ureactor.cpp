/*
 * Each pass of step consumes one post and polls at most once; a post without a handler is simply
 * used up.
 */
#include "reactor/ureactor.h"

namespace VeloBase {

uReactor::uReactor(const char* name, int initial_count)
    : Thread(name), m_semaphore(std::make_unique<Semaphore>(initial_count)) {}

uReactor::~uReactor() = default;

void uReactor::step() {
  m_semaphore->wait();
  if (m_handler) m_handler->poll();
}

}  // namespace VeloBase
