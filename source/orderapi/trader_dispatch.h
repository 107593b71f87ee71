#pragma once
// Decoding of what the trading front sends: answers and error returns on the
// trading session's dialogue flow, pushes on the private and public flows.
// Each package is checked before anything is read: its data leaf must carry
// the expected field id and at least the field's size (answers also a second
// leaf with ZephRspInfoField); otherwise it is dropped without a callback.
// The wire record is copied out of the flow first (packages lie unaligned),
// then member by member into the API structure: texts of N bytes with at most
// N - 1 characters, BusinessUnitID never.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "fields/order/order_wire_meta.h"
#include "orderapi/VeloZephTraderApi.h"
#include "zeph/zephpackage.h"

namespace ZIVOZUVUVERU::dispatch {

enum class FlowKind : std::uint8_t { UserResponse, Private, Public };

// Message ids the API object handles itself.
inline constexpr std::uint16_t kRspError = 0x0001;
inline constexpr std::uint16_t kRspUserLogin = 0x1003;
inline constexpr std::uint16_t kRspUserLogout = 0x1005;
inline constexpr std::uint16_t kNtfCommFluxChanged = 0x1035;
inline constexpr std::uint16_t kReqApiIndex = 0x1036;
inline constexpr std::uint16_t kRspOrderInsert = 0x2001;
inline constexpr std::uint16_t kRtnOrder = 0x2002;

// The data of the package's position-th leaf (0 the first) when it is a leaf
// with that field id and at least `size` bytes; null otherwise.
const char* leaf_data(VeloBase::ZephNode::Header* root, int position, std::uint16_t field_id, std::uint32_t size);

// Copies the wire field at `data` (registered size, any alignment) into a record.
template <class Wire>
bool read_field(VeloBase::ZephNode::Header* root, int position, Wire& out) {
  const wire::FieldInfo& info = wire::FieldMeta<Wire>::info;
  const char* data = leaf_data(root, position, info.id, info.size);
  if (data == nullptr) return false;
  std::memcpy(static_cast<void*>(&out), data, sizeof(Wire));
  return true;
}

// Text of N bytes from a wire member of M bytes: at most min(N, M) - 1 characters.
template <std::size_t N, std::size_t M>
inline void copy_text(char (&dst)[N], const char (&src)[M], std::string_view name) {
  if (name == "BusinessUnitID") return;
  constexpr std::size_t limit = (N < M ? N : M) - 1;
  std::size_t n = 0;
  while (n < limit && src[n] != '\0') ++n;
  std::memcpy(dst, src, n);
}

#define VELO_DECODE_SCALAR(S, M, Type) a.M = w.M;
#define VELO_DECODE_TEXT(S, M, N) ::ZIVOZUVUVERU::dispatch::copy_text(a.M, w.M, #M);
// Fills the zeroed API structure `a` from the wire record `w`, member by member.
#define VELO_DECODE_MEMBERS(Api) VELO_MEMBERS_##Api(Api, VELO_DECODE_SCALAR, VELO_DECODE_TEXT)

// The decoders, one per API structure that an answer or push carries.
#define VELO_DECLARE_DECODE(Wire, Api) void decode(const wire::Wire& w, Api& a);
VELO_DECLARE_DECODE(ZephRspInfoField, CVeloZephRspInfoField)
VELO_DECLARE_DECODE(ZephRspUserLoginField, CVeloZephRspUserLoginField)
VELO_DECLARE_DECODE(ZephUserLogoutField, CVeloZephUserLogoutField)
#undef VELO_DECLARE_DECODE

// An answer or error return: the data field, then the result. False (nothing
// filled) when either is missing or malformed.
template <class Wire, class Api>
bool decode_answer(VeloBase::ZephNode::Header* root, Wire& w, Api& api, CVeloZephRspInfoField& info) {
  wire::ZephRspInfoField result;
  if (!read_field(root, 0, w) || !read_field(root, 1, result)) return false;
  std::memset(static_cast<void*>(&api), 0, sizeof(api));
  std::memset(static_cast<void*>(&info), 0, sizeof(info));
  decode(w, api);
  decode(result, info);
  return true;
}

// Decodes one package of a flow and calls its callback on spi (none when spi
// is null). The login and logout answers, the rate-limit notice and the
// latency request are the API object's own and are not handled here. Returns
// true when the package had a row of the flow's table and was well-formed.
bool dispatch(FlowKind flow, VeloBase::ZephNode::Header* root, CVeloZephTraderSpi* spi);

// Rows of the tables (for tests): message id, flow and callback name.
struct DispatchRow {
  FlowKind flow;
  std::uint16_t message_id;
  const wire::FieldInfo* field;
  bool answer;  // carries ZephRspInfoField and a request id
  const char* callback;
};
int dispatch_row_count();
const DispatchRow& dispatch_row(int index);

}  // namespace ZIVOZUVUVERU::dispatch
