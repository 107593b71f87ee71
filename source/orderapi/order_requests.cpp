/*
 * Binds the order insert and order action to their rate limits and encoders, and turns a latency
 * report row into a package. Both sends go through send_request, which checks the limit before the
 * encoder touches the writer.
 */
#include "orderapi/order_requests.h"

#include "orderapi/encode_detail.h"
#include "orderapi/request_encoders.h"

namespace ZIVOZUVUVERU {

int send_order_insert(VeloBase::ZephFlowWriter& writer, OrderRateLimits& limits, LatencySampleStore& samples,
                      const CVeloZephInputOrderField& order, int request_id) {
  return send_request<RequestLimit::Insert>(writer, limits, &samples, order, request_id, &encode::ReqOrderInsert);
}

int send_order_action(VeloBase::ZephFlowWriter& writer, OrderRateLimits& limits,
                      const CVeloZephInputOrderActionField& action, int request_id) {
  // Actions leave no latency sample, hence the null store.
  return send_request<RequestLimit::Action>(writer, limits, nullptr, action, request_id, &encode::ReqOrderAction);
}

int encode::RspApiIndex(VeloBase::ZephFlowWriter& writer, const LatencyReportRow& row) {
  wire::ZephApiIndexField field;
  // write_package copies the whole struct as raw bytes, so any byte not assigned below must
  // already be zero.
  detail::zero(field);
  field.ExchangeID = row.ExchangeID;
  VeloBase::zeph_copy_text(field.OrderSysID, row.OrderSysID);
  field.Index1 = row.Index1;
  field.Index2 = row.Index2;
  field.Index3 = row.Index3;
  return detail::write_package(writer, 0x1037, wire::FieldMeta<wire::ZephApiIndexField>::info.id, field);
}

}  // namespace ZIVOZUVUVERU
