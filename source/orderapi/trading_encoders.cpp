// Encoders of the trading requests: connection information, then the rows of
// VELO_TRADER_REQUESTS (the login with members of its own).
#include <cstddef>
#include <iterator>

#include "orderapi/encode_detail.h"
#include "orderapi/request_encoders.h"

namespace ZIVOZUVUVERU::encode {

using detail::write_package;
using detail::zero;
using VeloBase::zeph_copy_cstr;
using VeloBase::zeph_copy_text;

// Has no API structure as input, so it is written out by hand instead of coming from the request
// list. When the session has no connection, its caller passes empty texts and port 0, and those
// are what the field then carries.
int ReqGetConnectionInfo(VeloBase::ZephFlowWriter& writer, int request_id, const LocalAddress& local) {
  wire::ZephConnectionInfoField field;
  // A local record starts with indeterminate bytes, so this has to come before the members are
  // set.
  zero(field);
  zeph_copy_cstr(field.InnerIPAddress, local.ip);
  field.InnerPort = local.port;
  zeph_copy_cstr(field.MacAddress, local.mac);
  field.UserRequestID = request_id;
  // The field id is looked up from the type of the record passed, so the two cannot disagree. The
  // message id is a literal that the table below repeats; change both together.
  return write_package(writer, 0x1000, wire::FieldMeta<wire::ZephConnectionInfoField>::info.id, field);
}

// The login with the members the API fills in itself.
#define VELO_DEFINE_LOGIN(Op, MessageId, WireField, Struct)                                              \
  int Op(VeloBase::ZephFlowWriter& writer, const Struct& a, int request_id, const LocalAddress& local) { \
    wire::WireField w;                                                                                   \
    zero(w);                                                                                             \
    VELO_ENCODE_COPY_MEMBERS(Struct)                                                                     \
    if (w.AuthMode == '\0') w.AuthMode = '0';                                                            \
    zero(w.InterfaceProductInfo);                                                                        \
    zeph_copy_text(w.InterfaceProductInfo, kTraderApiVersion);                                           \
    if (w.InnerIPAddress[0] == '\0') zeph_copy_cstr(w.InnerIPAddress, local.ip);                         \
    if (w.MacAddress[0] == '\0') zeph_copy_cstr(w.MacAddress, local.mac);                                \
    if (w.Lang == '\0') w.Lang = '0';                                                                    \
    w.UserRequestID = request_id;                                                                        \
    return write_package(writer, MessageId, wire::FieldMeta<wire::WireField>::info.id, w);               \
  }

// The generated signature is the one UserApiSession::request accepts as its encoder pointer. The
// member-copy macro is given just the structure's name, so the parameter `a` and the local `w`
// must keep their names. UserRequestID is set after the copy, so the request_id argument wins over
// a copied value.
#define VELO_DEFINE_ENCODER(Op, MessageId, WireField, Struct)                               \
  int Op(VeloBase::ZephFlowWriter& writer, const Struct& a, int request_id) {               \
    wire::WireField w;                                                                      \
    zero(w);                                                                                \
    VELO_ENCODE_COPY_MEMBERS(Struct)                                                        \
    w.UserRequestID = request_id;                                                           \
    return write_package(writer, MessageId, wire::FieldMeta<wire::WireField>::info.id, w); \
  }

VELO_TRADER_REQUESTS(VELO_DEFINE_LOGIN, VELO_DEFINE_ENCODER)
#undef VELO_DEFINE_LOGIN
#undef VELO_DEFINE_ENCODER

namespace {

// Takes the same four columns as the encoder macros, although Struct is not used here. The
// trailing comma lets the rows follow one another in the initializer.
#define VELO_TRADING_ROW(Op, MessageId, WireField, Struct) \
  TradingRequest{#Op, MessageId, &wire::FieldMeta<wire::WireField>::info, offsetof(wire::WireField, UserRequestID)},
// The login needs no special row, so one macro serves both kinds. Connection information is not in
// the list and gets its row by hand.
constexpr TradingRequest kTradingRequests[] = {
    TradingRequest{"ReqGetConnectionInfo", 0x1000, &wire::FieldMeta<wire::ZephConnectionInfoField>::info,
                   offsetof(wire::ZephConnectionInfoField, UserRequestID)},
    VELO_TRADER_REQUESTS(VELO_TRADING_ROW, VELO_TRADING_ROW)};
#undef VELO_TRADING_ROW

}  // namespace

// The span views a static array, so it stays valid after the call, and its length follows the
// list.
std::span<const TradingRequest> trading_requests() { return kTradingRequests; }

}  // namespace ZIVOZUVUVERU::encode
