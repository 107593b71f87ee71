/*
 * Both classes funnel the structures they receive through check_structure, which finds the text
 * members from the generated-style metadata table instead of naming them, so one template serves
 * each structure type. CheckingSpi gets most of its overrides by expanding callback lists with
 * local macros, and CheckingHooks writes its overrides by hand. Each object keeps its own running
 * count of calls, and nothing here resets the counts or the query state between inputs.
 */
#pragma once
// A callback object and answer hooks that check what the order-entry decoders
// hand out: every text member of a structure ends in NUL inside its member,
// BusinessUnitID stays empty, the hooks' texts end in NUL inside their field,
// and the callbacks' arguments are present where they must be. They count
// the calls, so that a target can hold them against the decoder's result.

#include <cstring>

#include "fuzz_support.h"
#include "orderapi/VeloZephTraderApi.h"
#include "orderapi/VeloZephTraderApiStructMeta.h"
#include "orderapi/response_decoders.h"

namespace velofuzz {

using namespace ZIVOZUVUVERU;

// Members are located by byte offset: a text member at offset 13 with size 11 must end within
// bytes 13 to 23. The BusinessUnitID test comes after the bounds test and looks at the first byte
// only.
template <class S>
void check_structure(const S* record) {
  // A query answer may come without a record, so null passes here; callbacks that need a structure
  // check for null themselves first.
  if (record == nullptr) return;
  const auto* bytes = reinterpret_cast<const char*>(record);
  for (const meta::MemberInfo& m : meta::StructMeta<S>::info.member_list()) {
    if (m.kind != meta::Kind::Text) continue;
    FUZZ_CHECK(velofuzz::ends_inside(bytes + m.offset, m.size), m.name);
    if (std::strcmp(m.name, "BusinessUnitID") == 0) FUZZ_CHECK(bytes[m.offset] == '\0', "BusinessUnitID is never filled");
  }
}

class CheckingSpi : public CVeloZephTraderSpi {
 public:
  int calls = 0;
  // These describe the latest query answer only, each one overwriting the last. query_call tells
  // an answer with query_last false from no answer at all.
  bool query_call = false;
  bool query_record = false;
  bool query_last = false;
  int query_error = 0;

  void OnRspError(CVeloZephRspInfoField* info, int, bool last) override {
    FUZZ_CHECK(info != nullptr && last, "OnRspError carries a result and is the last");
    seen(info);
  }
// No null record is accepted here, unlike in the query callbacks.
#define FUZZ_RSP(Callback, Struct)                                          \
  void Callback(Struct* p, CVeloZephRspInfoField* info, int) override {    \
    FUZZ_CHECK(p != nullptr && info != nullptr, #Callback " has its structures"); \
    check_structure(p);                                                     \
    seen(info);                                                             \
  }
// There is no result structure to pass to seen(), so the call is counted directly.
#define FUZZ_RTN(Callback, Struct)                                  \
  void Callback(Struct* p) override {                               \
    FUZZ_CHECK(p != nullptr, #Callback " has its structure");       \
    check_structure(p);                                             \
    ++calls;                                                        \
  }
  // Because the macros say override, a listed callback whose signature differs from the base class
  // fails to compile.
  VELO_TRADER_CALLBACKS(FUZZ_RSP, FUZZ_RTN)
#undef FUZZ_RSP
#undef FUZZ_RTN
#define FUZZ_QRY(E, ...)                                                                             \
  void OnRspQry##E(CVeloZeph##E##Field* p, CVeloZephRspInfoField* info, int, bool last) override { \
    FUZZ_CHECK(info != nullptr, "a query answer carries its result");                               \
    check_structure(p);                                                                              \
    query_call = true;                                                                               \
    query_record = p != nullptr;                                                                     \
    query_last = last;                                                                               \
    query_error = info->ErrorID;                                                                     \
    seen(info);                                                                                      \
  }
  VELO_QRY_PAIRS(FUZZ_QRY, FUZZ_QRY)
#undef FUZZ_QRY

 private:
  // Callers must have rejected a null info already, since check_structure would let it pass and
  // the call would still count.
  void seen(const CVeloZephRspInfoField* info) {
    check_structure(info);
    ++calls;
  }
};

class CheckingHooks : public decode::AnswerHooks {
 public:
  int calls = 0;
  void on_login_succeeded(const CVeloZephRspUserLoginField& answer) override {
    check_structure(&answer);
    ++calls;
  }
  void on_logout_succeeded(const CVeloZephUserLogoutField& answer) override {
    check_structure(&answer);
    ++calls;
  }
  void on_comm_flux_changed(int, int) override { ++calls; }
  void on_latency_report_requested() override { ++calls; }
  void on_order_answered(char, const char* order_sys_id) override {
    // The pointer carries no capacity, so the bound is taken from the member's declared size;
    // sizeof on the parameter would give the size of a pointer.
    FUZZ_CHECK(velofuzz::ends_inside(order_sys_id, sizeof(CVeloZephInputOrderField::OrderSysID)),
               "the answered order's OrderSysID");
    ++calls;
  }
  void on_order_status(const char* order_sys_id, bool) override {
    // The bound comes from the order structure here, not the input order used above.
    FUZZ_CHECK(velofuzz::ends_inside(order_sys_id, sizeof(CVeloZephOrderField::OrderSysID)),
               "the pushed order's OrderSysID");
    ++calls;
  }
};

}  // namespace velofuzz
