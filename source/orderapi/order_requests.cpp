#include "orderapi/order_requests.h"

#include "orderapi/encode_detail.h"
#include "orderapi/request_encoders.h"

namespace ZIVOZUVUVERU {

int send_order_insert(VeloBase::ZephFlowWriter& writer, OrderRateLimits& limits, LatencySampleStore& samples,
                      const CVeloZephInputOrderField& order, int request_id) {
  if (!limits.try_insert()) return kRateLimitRefused;
  samples.add_send();
  return encode::ReqOrderInsert(writer, order, request_id);
}

int send_order_action(VeloBase::ZephFlowWriter& writer, OrderRateLimits& limits,
                      const CVeloZephInputOrderActionField& action, int request_id) {
  if (!limits.try_action()) return kRateLimitRefused;
  return encode::ReqOrderAction(writer, action, request_id);
}

int encode::RspApiIndex(VeloBase::ZephFlowWriter& writer, const LatencyReportRow& row) {
  wire::ZephApiIndexField field;
  detail::zero(field);
  field.ExchangeID = row.ExchangeID;
  VeloBase::zeph_copy_text(field.OrderSysID, row.OrderSysID);
  field.Index1 = row.Index1;
  field.Index2 = row.Index2;
  field.Index3 = row.Index3;
  return detail::write_package(writer, 0x1037, wire::FieldMeta<wire::ZephApiIndexField>::info.id, field);
}

}  // namespace ZIVOZUVUVERU
