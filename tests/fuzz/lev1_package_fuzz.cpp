// Fuzz target: one package of a level-1 flow, as the API object's poll hands it to the
// dispatch, on each of the three flows (market data, derive, derive multicast), with a
// callback object that checks what it is given.
//
// Input: the package's bytes, whole (8-byte header, then the body). The package is copied
// into a buffer of exactly its length, so that a read past it is a finding.
//
// Promises checked: only a package decoded as Delivered makes a callback, and one at most;
// every record handed out (a mirror's closing call excepted) is non-null and every text in it
// ends inside its member; a merged push adds at most one snapshot, and only when delivered.
// Build: velo_fuzz_target(fuzz_lev1_package lev1_package_fuzz.cpp), linked with level1api.

#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "level1api/lev1_copy.h"
#include "level1api/lev1_dispatch.h"

using namespace VELOLEV1API;

namespace {

// Every text member of the record ends in NUL inside the member.
#define VELO_FUZZ_SCALAR(S, M, ...)
#define VELO_FUZZ_TEXT(S, M, N, ...) \
  FUZZ_CHECK(std::memchr(r.M, '\0', N) != nullptr, #S "::" #M " ends inside its member");
#define VELO_FUZZ_DEFINE_CHECK(S) \
  [[maybe_unused]] void check_texts([[maybe_unused]] const S& r) { VELO_MEMBERS_##S(S, VELO_FUZZ_SCALAR, VELO_FUZZ_TEXT) }
VELO_LEV1_STRUCTS(VELO_FUZZ_DEFINE_CHECK)
#undef VELO_FUZZ_DEFINE_CHECK
#undef VELO_FUZZ_TEXT
#undef VELO_FUZZ_SCALAR

class CheckingSpi : public CVeloZephXMdSpi {
 public:
  int calls = 0;

  template <class S>
  void record(const S* r, bool may_be_null = false) {
    ++calls;
    FUZZ_CHECK(r != nullptr || may_be_null, "a record is handed out");
    if (r != nullptr) check_texts(*r);
  }
  void answer(const void*, const CVeloZephRspInfoField* info) {
    FUZZ_CHECK(info != nullptr, "an answer carries its result");
    check_texts(*info);
  }

#define VELO_FUZZ_CONN(Callback, Params)
#define VELO_FUZZ_ANSWER_ID(Callback, Struct)                                     \
  void Callback(Struct* r, CVeloZephRspInfoField* info, int) override {           \
    record(r);                                                                    \
    answer(r, info);                                                              \
  }
#define VELO_FUZZ_ANSWER(Callback, Struct)                                        \
  void Callback(Struct* r, CVeloZephRspInfoField* info) override {                \
    record(r);                                                                    \
    answer(r, info);                                                              \
  }
#define VELO_FUZZ_MIRROR(Callback, Struct)                                        \
  void Callback(Struct* r, CVeloZephRspInfoField* info, int, bool last) override { \
    record(r, last);                                                              \
    FUZZ_CHECK((r == nullptr) == last, "only the closing call has no record");    \
    answer(r, info);                                                              \
  }
#define VELO_FUZZ_PUSH(Callback, Struct) \
  void Callback(Struct* r) override { record(r); }
  VELO_LEV1_SPI(VELO_FUZZ_CONN, VELO_FUZZ_ANSWER_ID, VELO_FUZZ_ANSWER, VELO_FUZZ_MIRROR, VELO_FUZZ_PUSH)
#undef VELO_FUZZ_CONN
#undef VELO_FUZZ_ANSWER_ID
#undef VELO_FUZZ_ANSWER
#undef VELO_FUZZ_MIRROR
#undef VELO_FUZZ_PUSH
};

struct CountingHooks : Lev1DispatchHooks {
  void on_login_succeeded() override { ++logins; }
  int logins = 0;
};

int snapshot_count(const Lev1Snapshots& s) {
  return s.market_data.count() + s.rapid.count() + s.funds_flow.count();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(bytes.get(), data, size);

  // The stores live across inputs, as they live across packages in the API object.
  static Lev1Snapshots snapshots;
  static Lev1Snapshots quiet;
  for (Lev1Flow flow : {Lev1Flow::MarketData, Lev1Flow::Derive, Lev1Flow::DeriveMulticast}) {
    CheckingSpi spi;
    CountingHooks hooks;
    const int before = snapshot_count(snapshots);
    const Lev1DecodeResult result = lev1_dispatch_bytes(flow, bytes.get(), size, &spi, snapshots, &hooks);
    const int added = snapshot_count(snapshots) - before;
    FUZZ_CHECK(spi.calls <= 1, "one package makes one callback at most");
    FUZZ_CHECK(result == Lev1DecodeResult::Delivered || spi.calls == 0, "a dropped package makes no callback");
    FUZZ_CHECK(added == 0 || (added == 1 && result == Lev1DecodeResult::Delivered),
               "a merged push adds one snapshot at most, and only when delivered");
    FUZZ_CHECK(hooks.logins <= 1 && (hooks.logins == 0 || flow == Lev1Flow::MarketData),
               "only a login answer on the market-data flow opens the gate");
    // Without a callback object the same package decodes alike.
    if (flow == Lev1Flow::MarketData)
      FUZZ_CHECK(lev1_dispatch_bytes(flow, bytes.get(), size, nullptr, quiet, nullptr) == result,
                 "the result does not depend on the callback object");
  }
  return 0;
}
