#pragma once
// Shared pieces of the fuzz targets: a check that stops the run when a promise
// of the code under test is broken, and a reader over the fuzzer's input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A broken promise is a finding like a crash: report it and abort, so that
// libFuzzer keeps the input.
#define FUZZ_CHECK(condition, what)                                                                  \
  do {                                                                                               \
    if (!(condition)) {                                                                              \
      std::fprintf(stderr, "broken promise: %s\n  check: %s\n  at %s:%d\n", (what), #condition,      \
                   __FILE__, __LINE__);                                                              \
      std::abort();                                                                                  \
    }                                                                                                \
  } while (0)

namespace velofuzz {

// Takes values from the front of the input; past its end every value is 0.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

  template <class T>
  T take() {
    T value{};
    const std::size_t n = m_size - m_offset < sizeof(T) ? m_size - m_offset : sizeof(T);
    std::memcpy(&value, m_data + m_offset, n);
    m_offset += n;
    return value;
  }
  const std::uint8_t* rest() const { return m_data + m_offset; }
  std::size_t rest_size() const { return m_size - m_offset; }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_offset = 0;
};

// True when the text of a char[n] member ends in NUL inside the member.
inline bool ends_inside(const char* text, std::size_t n) { return std::memchr(text, '\0', n) != nullptr; }

// A small generator of split points and choices, seeded from the input.
class Splitter {
 public:
  explicit Splitter(std::uint32_t seed) : m_state(seed * 2654435761u + 1) {}
  std::uint32_t next() {
    m_state ^= m_state << 13;
    m_state ^= m_state >> 17;
    m_state ^= m_state << 5;
    return m_state;
  }

 private:
  std::uint32_t m_state;
};

}  // namespace velofuzz
