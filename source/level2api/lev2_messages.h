#pragma once
// The message ids of the level-2 TCP protocol, and the list requests in the order of their
// answers.

#include <cstdint>
#include <iterator>

namespace VELOLEV2API {

// Message ids of the level-2 TCP protocol (flow 1); an answer's id is its request's id + 1.
enum Lev2Message : std::uint16_t {
  L2_REQ_LOGIN = 0x3100,
  L2_RSP_LOGIN = 0x3101,
  L2_REQ_LOGOUT = 0x3102,
  L2_RSP_LOGOUT = 0x3103,
  L2_REQ_SUB_MARKET_DATA = 0x4300,
  L2_REQ_UNSUB_MARKET_DATA = 0x4302,
  L2_REQ_SUB_INDEX = 0x4304,
  L2_REQ_UNSUB_INDEX = 0x4306,
  L2_REQ_SUB_TRANSACTION = 0x4308,
  L2_REQ_UNSUB_TRANSACTION = 0x430A,
  L2_RTN_MARKET_DATA = 0x430C,
  L2_RTN_INDEX = 0x430D,
  L2_RTN_TRANSACTION = 0x430E,
  L2_RTN_ORDER_DETAIL = 0x430F,
  L2_REQ_SUB_ORDER_DETAIL = 0x4310,
  L2_REQ_UNSUB_ORDER_DETAIL = 0x4312,
  L2_REQ_SUB_PH_MARKET_DATA = 0x4314,
  L2_REQ_UNSUB_PH_MARKET_DATA = 0x4316,
  L2_REQ_SUB_PH_TRANSACTION = 0x4318,
  L2_REQ_UNSUB_PH_TRANSACTION = 0x431A,
  L2_RTN_PH_MARKET_DATA = 0x431C,
  L2_RTN_PH_TRANSACTION = 0x431D,
  L2_REQ_SUB_RESEND_ORDER_DETAIL = 0x431E,
  L2_REQ_UNSUB_RESEND_ORDER_DETAIL = 0x4320,
  L2_REQ_SUB_RESEND_TRANSACTION = 0x4322,
  L2_REQ_UNSUB_RESEND_TRANSACTION = 0x4324,
  L2_RTN_RESEND_TRANSACTION = 0x4326,
  L2_RTN_RESEND_ORDER_DETAIL = 0x4327,
};

// The list requests by answer kind: a request's index here is its answer kind, the order of
// the answer callbacks (subscribe, then unsubscribe, for each record kind in turn). Every count
// of requests or record kinds is taken from this list.
inline constexpr std::uint16_t kLev2KindRequests[] = {
    L2_REQ_SUB_MARKET_DATA,         L2_REQ_UNSUB_MARKET_DATA,         L2_REQ_SUB_INDEX,
    L2_REQ_UNSUB_INDEX,             L2_REQ_SUB_TRANSACTION,           L2_REQ_UNSUB_TRANSACTION,
    L2_REQ_SUB_ORDER_DETAIL,        L2_REQ_UNSUB_ORDER_DETAIL,        L2_REQ_SUB_PH_MARKET_DATA,
    L2_REQ_UNSUB_PH_MARKET_DATA,    L2_REQ_SUB_PH_TRANSACTION,        L2_REQ_UNSUB_PH_TRANSACTION,
    L2_REQ_SUB_RESEND_TRANSACTION,  L2_REQ_UNSUB_RESEND_TRANSACTION,  L2_REQ_SUB_RESEND_ORDER_DETAIL,
    L2_REQ_UNSUB_RESEND_ORDER_DETAIL,
};
inline constexpr int kLev2AnswerKinds = static_cast<int>(std::size(kLev2KindRequests));

}  // namespace VELOLEV2API
