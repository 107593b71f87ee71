#pragma once
// Request encoders of the order-entry API: each writes one whole package into a request flow
// with the flow's writer and returns 0. The caller serialises the writers of one flow (the
// session's mutex) and has already checked the session state; the structures are only read.
//
//   ReqGetConnectionInfo(writer, request_id, local)
//   ReqUserLogin(writer, login, request_id, local)
//   <Operation>(writer, request, request_id)        the other trading requests
//   ReqQry<X>(writer, query, request_id)             the queries
//
// Every package carries one zeroed wire field filled member by member from the caller's
// structure: a text member of N bytes takes at most N - 1 bytes of the caller's text, so it
// always ends in NUL; BusinessUnitID, where the wire field has it, takes the caller's
// InvestorID (the caller's BusinessUnitID is sent nowhere); the request id goes into the
// field's UserRequestID. A query package is message 0xFFEE with QryReqInfoField
// {request id, parameter field id} followed by the parameter field.

#include <cstdint>
#include <span>

#include "orderapi/wire/order_wire_meta.h"
#include "orderapi/wire/query_fields.def"
#include "orderapi/VeloZephTraderApiStruct.h"
#include "orderapi/trader_ops.def"
#include "zeph/zephflow.h"

namespace ZIVOZUVUVERU {

// Version, build date and build time of this API; also sent in every login request.
inline constexpr char kTraderApiVersion[] = VELO_ORDER_VERSION_TEXT;

namespace encode {

// The local end of the trading connection, as the login and the connection-information
// requests send it. Null texts count as empty; texts are read up to the width of the
// member that receives them (IP 15 characters, MAC 20).
struct LocalAddress {
  const char* ip = nullptr;   // dotted IPv4 text
  int port = 0;
  const char* mac = nullptr;  // "XX-XX-XX-XX-XX-XX"
};

inline constexpr std::uint16_t kQueryRequestMessage = 0xFFEE;

// Message 0x1000 with ZephConnectionInfoField: the local IP, port and MAC; the outer address
// stays zero for the front to fill in.
int ReqGetConnectionInfo(VeloBase::ZephFlowWriter& writer, int request_id, const LocalAddress& local);

// Message 0x1002 with ZephReqUserLoginField. Beyond the member copy: AuthMode and Lang '0'
// when left NUL, InterfaceProductInfo always kTraderApiVersion, InnerIPAddress and
// MacAddress from `local` when left empty.
int ReqUserLogin(VeloBase::ZephFlowWriter& writer, const CVeloZephReqUserLoginField& login, int request_id,
                 const LocalAddress& local);

#define VELO_DECLARE_ENCODER(Op, MessageId, WireField, Struct) \
  int Op(VeloBase::ZephFlowWriter& writer, const Struct& request, int request_id);
#define VELO_SKIP_LOGIN(...)
VELO_TRADER_REQUESTS(VELO_SKIP_LOGIN, VELO_DECLARE_ENCODER)
#undef VELO_SKIP_LOGIN
#undef VELO_DECLARE_ENCODER

#define VELO_DECLARE_QUERY_ENCODER(E, ...) \
  int ReqQry##E(VeloBase::ZephFlowWriter& writer, const CVeloZephQry##E##Field& query, int request_id);
VELO_QRY_PAIRS(VELO_DECLARE_QUERY_ENCODER, VELO_DECLARE_QUERY_ENCODER)
#undef VELO_DECLARE_QUERY_ENCODER

// The trading requests as data, in slot order: ReqGetConnectionInfo, then VELO_TRADER_REQUESTS.
struct TradingRequest {
  const char* operation;
  std::uint16_t message_id;          // the answer comes as message_id + 1
  const wire::FieldInfo* field;      // the one wire field the package carries
  std::uint32_t request_id_offset;   // of UserRequestID in the field
};
std::span<const TradingRequest> trading_requests();

// The queries as data, in slot order (VELO_QRY_PAIRS).
struct QueryRequest {
  const char* operation;
  const wire::FieldInfo* param;      // the parameter field that follows QryReqInfoField
};
std::span<const QueryRequest> query_requests();

}  // namespace encode
}  // namespace ZIVOZUVUVERU
