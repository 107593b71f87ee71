// Fuzz target: the body of a level-2 name server's answer package, as decode_lev2_fens_answer
// reads it before the API object registers its fronts.
//
// Input: the body's bytes, whole. The body is copied into a buffer of exactly its length, so
// that a read past it is a finding.
//
// Promises checked: an accepted body holds a node header in place and the protocol code; the
// number of fronts is what the body holds whole, (min(node length, body - 8) - 2) / 6; every
// front text is NUL-terminated inside its slot and reads protocol://a.b.c.d:port with the
// protocol the code chooses; a refused body gives no front.
// Build: velo_fuzz_target(fuzz_lev2_fens_answer lev2_fens_answer_fuzz.cpp), linked with level2api.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "level2api/lev2_fenssession.h"

using namespace VELOLEV2API;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(bytes.get(), data, size);

  static Lev2FensAnswer answer;  // large: kept off the stack
  const char* fault = decode_lev2_fens_answer(bytes.get(), size, answer);
  if (fault != nullptr) {
    FUZZ_CHECK(answer.count == 0, "a refused answer gives no front");
    return 0;
  }
  FUZZ_CHECK(size >= 10 && bytes[0] == 0, "an accepted answer has a node in place and a protocol code");
  std::size_t length = static_cast<std::size_t>(bytes[4] | (bytes[5] << 8));
  if (length > size - 8) length = size - 8;
  const std::size_t expected = (length - 2) / 6;
  FUZZ_CHECK(answer.count >= 0 && answer.count <= Lev2FensAnswer::kMaxFronts, "the count fits the list");
  FUZZ_CHECK(static_cast<std::size_t>(answer.count) ==
                 (expected < Lev2FensAnswer::kMaxFronts ? expected : Lev2FensAnswer::kMaxFronts),
             "every entry the body holds whole, and no other");
  const char* protocol = bytes[8] == 0 ? "udp://" : (bytes[8] == 2 ? "ssl://" : "tcp://");
  for (int i = 0; i < answer.count; ++i) {
    const char* text = answer.fronts[i];
    FUZZ_CHECK(std::memchr(text, '\0', Lev2FensAnswer::kTextSize) != nullptr, "a front text ends inside its slot");
    FUZZ_CHECK(std::strncmp(text, protocol, 6) == 0, "the protocol code chooses the text");
    unsigned a, b, c, d, port;
    char tail;
    FUZZ_CHECK(std::sscanf(text + 6, "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &port, &tail) == 5 && a < 256 &&
                   b < 256 && c < 256 && d < 256 && port < 65536,
               "a front reads a.b.c.d:port");
  }
  return 0;
}
