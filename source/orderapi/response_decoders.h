#pragma once
// The answer side of the order-entry API: what the fronts send, turned into callbacks.
// Pure functions over one received package; they own no connection and keep no state. The
// API object reads its four incoming flows on its reactor thread and hands every package to
// dispatch_answer together with the flow it came from, the registered callback object (may
// be null) and its AnswerHooks.
//
//   dispatch_answer(flow, root, spi, hooks)          one package of a flow, by its root node
//   dispatch_answer_bytes(flow, bytes, size, ...)    the same for a package given as bytes
//   handle_query_answer(root, spi)                   one 0xFFEF package (query answers)
//
// Every package is checked before anything is read from it: each leaf used must be an
// in-place leaf lying wholly inside the package, carry the expected field id and be at
// least as long as that field. A package that fails, an answer without its
// ZephRspInfoField, a message id without a row on the flow it arrived on: dropped, no
// callback, no hook. Texts are copied with at most N - 1 characters into their N bytes, so
// every text handed out ends in NUL; BusinessUnitID is never filled. The structures handed
// to a callback live on the calling thread's stack for the duration of the call.
//
// Trading rows (orderapi/answer_rows.def): an answer or error return calls its callback with
// (structure, result, the field's UserRequestID); a push with (structure). 0x0001 on the
// dialogue flow calls OnRspError(result, UserRequestID, true).
//
// Query answers (message 0xFFEF, QryRspInfoField + at most one QrySearch<X>Set): the query
// is selected by the envelope's FieldID (the result field's id); then
//   ErrorID != 0     OnRspQry<X>(null, {ErrorID, the server error text}, RequestID, true)
//   EndFlag '3'      OnRspQry<X>(null, {0, "正确"}, RequestID, true)
//   otherwise        OnRspQry<X>(record, {0, "正确"}, RequestID, false), the record filled
//                    column by column by name from the package's second leaf.
// The error text is the error-text table's text for the code with system '0' (at most 80
// bytes; "Unknown Error" for a code without text). "正确" is GB2312, without the "QXL:"
// prefix the table gives code 0.

#include <cstddef>
#include <cstdint>

#include "orderapi/VeloZephTraderApi.h"
#include "zeph/zephpackage.h"

namespace ZIVOZUVUVERU::decode {

// The flow a package was read from.
enum class AnswerFlow : std::uint8_t {
  UserResponse,   // the trading session's dialogue flow (flow 1)
  Private,        // flow 2
  Public,         // flow 3
  QueryResponse,  // the query session's dialogue flow
};

enum class DecodeResult : std::uint8_t {
  Delivered,  // decoded: the callback was called (when there is a callback object) and the
              // row's hooks ran; also 0x1035 and 0x1036, which have hooks only
  Unknown,    // no row for this message id on this flow, or a FieldID outside the queries
  Malformed,  // the row's leaves are missing, too short, of another field id or not in place
};

// What the API object does itself when certain answers arrive. Called on the thread that
// decodes (the API reactor), in this order relative to the callback:
//
//   0x1003 login answer, ErrorID 0:
//     on_login_succeeded(answer), then OnRspUserLogin(answer, result, request id).
//     The hook does what a successful login brings while the API is not yet logged in
//     (order-rate limits from OrderInsertCommFlux/OrderActionCommFlux when > 0, latency
//     alignment, resume files and start counts from TradingDay/PrivateFlowCount/
//     PublicFlowCount, public then private flow subscription, query-session start with
//     {FrontID, SessionID, UserID} and the wait for its login mark, logged-in state) and
//     nothing while already logged in. It must be done when it returns: the callback that
//     follows may send requests. A login answer with an error only calls OnRspUserLogin.
//   0x1005 logout answer, ErrorID 0:
//     on_logout_succeeded(answer) (query session stopped, logged-in state cleared, private
//     and public flow state closed), then OnRspUserLogout. With an error: the callback only.
//   0x2001 order insert answer:
//     OnRspOrderInsert, then on_order_answered(ExchangeID, OrderSysID) (latency sample).
//   0x2002 order push:
//     OnRtnOrder, then on_order_status(OrderSysID, true) when OrderStatus is '1',
//     on_order_status(OrderSysID, false) for a status other than '0' and '1', nothing for '0'.
//   0x1035 (ZephNtfCommFluxChangedField): on_comm_flux_changed(insert, action) as sent.
//   0x1036 (at least one leaf): on_latency_report_requested().
//
// Hooks run whether or not a callback object is registered; the texts they receive are
// NUL-terminated and live only for the call.
class AnswerHooks {
 public:
  virtual void on_login_succeeded(const CVeloZephRspUserLoginField& answer) = 0;
  virtual void on_logout_succeeded(const CVeloZephUserLogoutField& answer) = 0;
  virtual void on_comm_flux_changed(int order_insert_limit, int order_action_limit) = 0;
  virtual void on_latency_report_requested() = 0;
  virtual void on_order_answered(char exchange_id, const char* order_sys_id) = 0;
  virtual void on_order_status(const char* order_sys_id, bool first_status) = 0;

 protected:
  ~AnswerHooks() = default;
};

// One package of `flow`, `root` being its root node as ZephFlow::read_package returns it.
// The root's mem_length bounds everything read; packages that reached a flow through the
// channel have had their lengths and node headers checked on receipt.
DecodeResult dispatch_answer(AnswerFlow flow, const VeloBase::ZephNode::Header* root, CVeloZephTraderSpi* spi,
                             AnswerHooks& hooks);

// The same for a package given as `size` bytes (package header, root, leaves): the header's
// body length and the root's length are checked against `size` first (Malformed when they do
// not fit). A scrambled package is not accepted (Malformed).
DecodeResult dispatch_answer_bytes(AnswerFlow flow, const void* package, std::size_t size, CVeloZephTraderSpi* spi,
                                   AnswerHooks& hooks);

// One query answer package (root tag 0xFFEF). Also reached through dispatch_answer with
// AnswerFlow::QueryResponse.
DecodeResult handle_query_answer(const VeloBase::ZephNode::Header* root, CVeloZephTraderSpi* spi);

// The text that accompanies success in query answers: "正确" in GB2312.
inline constexpr char kQuerySuccessText[] = "\xD5\xFD\xC8\xB7";

}  // namespace ZIVOZUVUVERU::decode
