// Decoders of the trading connection's answers and pushes (orderapi/answer_rows.def), and the
// entry point for one package of any incoming flow.
#include "orderapi/response_decoders.h"

#include <cstring>

#include "orderapi/answer_rows.def"
#include "orderapi/decode_detail.h"

namespace ZIVOZUVUVERU::decode {

namespace {

using detail::fill;
using detail::LeafWalker;
using detail::take_next;
using detail::zero;
using VeloBase::ZephNode;

using Spi = CVeloZephTraderSpi;

// Selects at compile time which hook a row runs besides its callback; None runs no hook.
enum class Effect : std::uint8_t { None, Login, Logout, OrderAnswer, OrderStatus };

// These four ids have their own cases because none fits answer() or push(): the callback takes
// other arguments, or there is only a hook.
constexpr std::uint16_t kRspError = 0x0001;
constexpr std::uint16_t kNtfCommFluxChanged = 0x1035;
constexpr std::uint16_t kReqApiIndex = 0x1036;
constexpr std::uint16_t kQueryAnswer = 0xFFEF;

template <class Wire, class Api>
constexpr bool carries() {
  // Compares the addresses of the metadata objects, which are equal only for the same API
  // structure; a row that joins a field to the wrong callback then fails to compile.
  return wire::FieldMeta<Wire>::info.api == &meta::StructMeta<Api>::info;
}

// An answer or error return: the data field, then the result.
template <Effect E, class Wire, class Api>
DecodeResult answer(const ZephNode::Header* root, Spi* spi, AnswerHooks& hooks,
                    void (Spi::*callback)(Api*, CVeloZephRspInfoField*, int)) {
  static_assert(carries<Wire, Api>(), "the wire field carries the callback's structure");
  LeafWalker walk(root);
  Wire w;
  wire::ZephRspInfoField r;
  // Both leaves are taken, in package order, before anything is delivered, so a package without
  // its result field causes neither callback nor hook.
  if (!take_next(walk, w) || !take_next(walk, r)) return DecodeResult::Malformed;

  Api api;
  CVeloZephRspInfoField info;
  // fill writes only the members it has a source for; zeroing first gives the others a defined
  // value.
  zero(api);
  zero(info);
  fill(api, w);
  fill(info, r);

  // if constexpr drops the branches of other effects for each row, so only a login row needs an
  // api type that on_login_succeeded accepts. A plain if would not compile for the other
  // structures.
  if constexpr (E == Effect::Login) {
    if (info.ErrorID == 0) hooks.on_login_succeeded(api);
  } else if constexpr (E == Effect::Logout) {
    if (info.ErrorID == 0) hooks.on_logout_succeeded(api);
  }
  // The request id is read from the wire field, so each field used in an answer row needs a
  // UserRequestID member.
  if (spi != nullptr) (spi->*callback)(&api, &info, w.UserRequestID);
  if constexpr (E == Effect::OrderAnswer) hooks.on_order_answered(api.ExchangeID, api.OrderSysID);
  return DecodeResult::Delivered;
}

// A push: the data field alone.
template <Effect E, class Wire, class Api>
DecodeResult push(const ZephNode::Header* root, Spi* spi, AnswerHooks& hooks, void (Spi::*callback)(Api*)) {
  static_assert(carries<Wire, Api>(), "the wire field carries the callback's structure");
  LeafWalker walk(root);
  Wire w;
  if (!take_next(walk, w)) return DecodeResult::Malformed;

  Api api;
  zero(api);
  fill(api, w);
  if (spi != nullptr) (spi->*callback)(&api);
  // Only rows marked OrderStatus need a structure with OrderStatus and OrderSysID; the block is
  // discarded for other pushes.
  if constexpr (E == Effect::OrderStatus) {
    // Status '1' reports true, '0' matches neither branch and reports nothing, and a status such
    // as '3' falls to the second branch and reports false.
    if (api.OrderStatus == '1') {
      hooks.on_order_status(api.OrderSysID, true);
    } else if (api.OrderStatus != '0') {
      hooks.on_order_status(api.OrderSysID, false);
    }
  }
  return DecodeResult::Delivered;
}

// 0x0001: ZephGwRspInfoField alone.
DecodeResult gateway_error(const ZephNode::Header* root, Spi* spi) {
  LeafWalker walk(root);
  // This one field supplies both the error and the request id, so no separate result leaf is
  // expected.
  wire::ZephGwRspInfoField w;
  if (!take_next(walk, w)) return DecodeResult::Malformed;
  CVeloZephRspInfoField info;
  zero(info);
  fill(info, w);
  if (spi != nullptr) spi->OnRspError(&info, w.UserRequestID, true);
  return DecodeResult::Delivered;
}

// 0x1035: the front's new order-rate limits.
DecodeResult comm_flux_changed(const ZephNode::Header* root, AnswerHooks& hooks) {
  LeafWalker walk(root);
  wire::ZephNtfCommFluxChangedField w;
  if (!take_next(walk, w)) return DecodeResult::Malformed;
  hooks.on_comm_flux_changed(w.OrderInsertCommFlux, w.OrderActionCommFlux);
  return DecodeResult::Delivered;
}

// 0x1036: the front asks for the latency report; any leaf will do.
DecodeResult latency_request(const ZephNode::Header* root, AnswerHooks& hooks) {
  LeafWalker walk(root);
  detail::Leaf leaf;
  // The leaf is a presence test only: its id and content are not looked at, and a root without a
  // usable leaf gives Malformed and no hook.
  if (!walk.next(leaf)) return DecodeResult::Malformed;
  hooks.on_latency_report_requested();
  return DecodeResult::Delivered;
}

}  // namespace

DecodeResult dispatch_answer(AnswerFlow flow, const ZephNode::Header* root, CVeloZephTraderSpi* spi,
                             AnswerHooks& hooks) {
  if (root == nullptr) return DecodeResult::Malformed;
  // A message id counts only on its own flow: 0xFFEF arriving on UserResponse is Unknown, although
  // it has a case below.
  const auto on = [flow](AnswerFlow expected) { return flow == expected; };
  switch (root->tag) {
    case kRspError:
      return on(AnswerFlow::UserResponse) ? gateway_error(root, spi) : DecodeResult::Unknown;
    case kNtfCommFluxChanged:
      return on(AnswerFlow::UserResponse) ? comm_flux_changed(root, hooks) : DecodeResult::Unknown;
    case kReqApiIndex:
      return on(AnswerFlow::UserResponse) ? latency_request(root, hooks) : DecodeResult::Unknown;
    case kQueryAnswer:
      return on(AnswerFlow::QueryResponse) ? handle_query_answer(root, spi) : DecodeResult::Unknown;
// Each row becomes a case label, so a message id can stand in the table once; a second row with
// the same id, even for another flow, does not compile. The Api argument of answer is deduced from
// the callback.
#define VELO_ANSWER_CASE(Flow, MessageId, WireField, Callback, E)                                             \
  case MessageId:                                                                                            \
    return on(AnswerFlow::Flow) ? answer<Effect::E, wire::WireField>(root, spi, hooks, &Spi::Callback)       \
                                : DecodeResult::Unknown;
#define VELO_PUSH_CASE(Flow, MessageId, WireField, Callback, E)                                               \
  case MessageId:                                                                                            \
    return on(AnswerFlow::Flow) ? push<Effect::E, wire::WireField>(root, spi, hooks, &Spi::Callback)         \
                                : DecodeResult::Unknown;
      VELO_TRADER_ANSWERS(VELO_ANSWER_CASE, VELO_PUSH_CASE)
#undef VELO_ANSWER_CASE
#undef VELO_PUSH_CASE
    default:
      return DecodeResult::Unknown;
  }
}

DecodeResult dispatch_answer_bytes(AnswerFlow flow, const void* package, std::size_t size, CVeloZephTraderSpi* spi,
                                   AnswerHooks& hooks) {
  // A null root from zeph_package_root needs no test here, since dispatch_answer turns it into
  // Malformed.
  return dispatch_answer(flow, VeloBase::zeph_package_root(package, size), spi, hooks);
}

}  // namespace ZIVOZUVUVERU::decode
