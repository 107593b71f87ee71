// Fuzz target: one package as the order-entry API reads it from one of its
// incoming flows (dispatch_answer_bytes): every trading answer and push row,
// the gateway error, the rate-limit and latency-report notices, and the query
// answers (record, error and end mark).
//
// Input: one byte choosing the flow (bits 0-1) and whether a callback object
// is registered (bit 2), then the package (header, root, leaves).
//
// Promises checked: every text member of a structure handed to a callback
// ends in NUL inside its member and BusinessUnitID stays empty; the texts
// handed to the hooks end in NUL inside their field; a package reported as
// delivered made exactly one callback, any other made none and ran no hook;
// a query answer hands a record exactly when it is not the last one, and the
// result's ErrorID is the envelope's.

#include <cstdint>
#include <cstring>
#include <memory>

#include "answer_checks.h"
#include "fuzz_support.h"
#include "orderapi/response_decoders.h"

namespace {

using namespace ZIVOZUVUVERU;
using decode::AnswerFlow;
using decode::DecodeResult;
using velofuzz::CheckingHooks;
using velofuzz::CheckingSpi;

constexpr std::uint16_t kNtfCommFluxChanged = 0x1035;
constexpr std::uint16_t kReqApiIndex = 0x1036;
constexpr std::uint16_t kQueryAnswer = 0xFFEF;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto flow = static_cast<AnswerFlow>(data[0] & 3);
  const bool with_spi = (data[0] & 4) == 0;
  // A buffer of exactly the package's size, so that any read past it is caught.
  const std::size_t length = size - 1;
  std::unique_ptr<char[]> package(new char[length == 0 ? 1 : length]);
  if (length != 0) std::memcpy(package.get(), data + 1, length);

  CheckingSpi spi;
  CheckingHooks hooks;
  const DecodeResult result =
      decode::dispatch_answer_bytes(flow, package.get(), length, with_spi ? &spi : nullptr, hooks);

  if (result != DecodeResult::Delivered) {
    FUZZ_CHECK(spi.calls == 0 && hooks.calls == 0, "a package not delivered reaches nobody");
    return 0;
  }
  std::uint16_t tag = 0;
  std::memcpy(&tag, package.get() + 10, sizeof tag);  // the root's message id
  const bool hook_only = flow == AnswerFlow::UserResponse && (tag == kNtfCommFluxChanged || tag == kReqApiIndex);
  if (with_spi) FUZZ_CHECK(spi.calls == (hook_only ? 0 : 1), "a delivered package makes exactly one callback");
  if (hook_only) FUZZ_CHECK(hooks.calls == 1, "a notice runs its hook");
  if (with_spi && flow == AnswerFlow::QueryResponse && tag == kQueryAnswer) {
    FUZZ_CHECK(spi.query_call, "a query answer reaches a query callback");
    FUZZ_CHECK(spi.query_record != spi.query_last, "a record exactly when it is not the last");
    if (spi.query_error != 0) FUZZ_CHECK(!spi.query_record, "an error carries no record");
  }
  return 0;
}
