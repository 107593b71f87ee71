#pragma once
// The order requests that pass the order-rate limit, and the latency report, as the trading
// session runs them with its mutex held.
//
//   send_request        any trading request after the limit its row of the request list names
//   send_order_insert   -2 with nothing written and nothing recorded when the insert limit
//                       refuses; otherwise the send moment is recorded and the package written
//   send_order_action   -2 when the action limit refuses; otherwise the package written
//   encode::RspApiIndex one row of the latency report as a 0x1037 package; the session
//                       writes one per row of LatencySampleStore::take_report

#include "orderapi/VeloZephTraderApiStruct.h"
#include "orderapi/latency_samples.h"
#include "orderapi/order_rate_limiter.h"
#include "zeph/zephflow.h"

namespace ZIVOZUVUVERU {

inline constexpr int kRateLimitRefused = -2;

// The order-rate limit a trading request passes first: the last column of the request list
// (VELO_TRADER_REQUEST_TABLE).
enum class RequestLimit { None, Insert, Action };

// Writes one trading request after its limit: -2 with nothing written (and, for an insert,
// nothing recorded) when the limit refuses; an insert's send moment is recorded for the
// latency report.
template <RequestLimit Limit, class Struct>
int send_request(VeloBase::ZephFlowWriter& writer, OrderRateLimits& limits, LatencySampleStore* samples,
                 const Struct& field, int request_id, int (*encoder)(VeloBase::ZephFlowWriter&, const Struct&, int)) {
  if constexpr (Limit == RequestLimit::Insert) {
    if (!limits.try_insert()) return kRateLimitRefused;
    if (samples != nullptr) samples->add_send();
  } else if constexpr (Limit == RequestLimit::Action) {
    if (!limits.try_action()) return kRateLimitRefused;
  }
  return encoder(writer, field, request_id);
}

int send_order_insert(VeloBase::ZephFlowWriter& writer, OrderRateLimits& limits, LatencySampleStore& samples,
                      const CVeloZephInputOrderField& order, int request_id);
int send_order_action(VeloBase::ZephFlowWriter& writer, OrderRateLimits& limits,
                      const CVeloZephInputOrderActionField& action, int request_id);

namespace encode {
// Message 0x1037 with ZephApiIndexField (0x011d, 36 bytes) from one report row.
int RspApiIndex(VeloBase::ZephFlowWriter& writer, const LatencyReportRow& row);
}  // namespace encode

}  // namespace ZIVOZUVUVERU
