// Encoders of the queries (VELO_QRY_PAIRS): message 0xFFEE with QryReqInfoField and the query's
// parameter field, the k-th parameter member taken from the k-th member of the query.
#include <iterator>

#include "orderapi/encode_detail.h"
#include "orderapi/request_encoders.h"

namespace ZIVOZUVUVERU::encode {

namespace {

template <class Param>
int write_query(VeloBase::ZephFlowWriter& writer, int request_id, const Param& param) {
  // Leaves Param at most 4064 bytes (24 + 4064 = 4088), which also keeps the cast to a 16-bit
  // length below from losing bits.
  static_assert(24 + sizeof(Param) <= 4088, "a query fits one package");
  constexpr const wire::FieldInfo& info = wire::FieldMeta<Param>::info;
  // The structure goes out as its raw bytes, so its C++ size must be the size the metadata gives
  // for the field.
  static_assert(info.size == sizeof(Param));
  wire::QryReqInfoField envelope;
  detail::zero(envelope);
  envelope.RequestID = request_id;
  envelope.QueryID = info.id;

  // The order of add_field calls sets the order of the leaves, envelope first. head is filled only
  // after the second call, so it has to stay valid across it; end comes after both copies.
  VeloBase::ZephNode* root = writer.begin(kQueryRequestMessage);
  char* head = root->add_field(wire::FieldMeta<wire::QryReqInfoField>::info.id, sizeof(envelope));
  char* data = root->add_field(info.id, static_cast<std::uint16_t>(sizeof(Param)));
  VELO_ASSERT(head != nullptr && data != nullptr);
  std::memcpy(head, &envelope, sizeof(envelope));
  std::memcpy(data, &param, sizeof(Param));
  writer.end();
  return 0;
}

}  // namespace

// The copy macro gets only the structure's name and works on the a and w in scope, so those names
// must stay. w is zeroed first because write_query sends all of its bytes, set or not.
#define VELO_DEFINE_QUERY_ENCODER(E, ...)                                                         \
  int ReqQry##E(VeloBase::ZephFlowWriter& writer, const CVeloZephQry##E##Field& a, int request_id) { \
    wire::QrySearch##E##Param w;                                                                  \
    detail::zero(w);                                                                              \
    VELO_ENCODE_COPY_MEMBERS(CVeloZephQry##E##Field)                                              \
    return write_query(writer, request_id, w);                                                    \
  }
VELO_QRY_PAIRS(VELO_DEFINE_QUERY_ENCODER, VELO_DEFINE_QUERY_ENCODER)
#undef VELO_DEFINE_QUERY_ENCODER

namespace {

#define VELO_QUERY_ROW(E, ...) QueryRequest{"ReqQry" #E, &wire::FieldMeta<wire::QrySearch##E##Param>::info},
constexpr QueryRequest kQueryRequests[] = {VELO_QRY_PAIRS(VELO_QUERY_ROW, VELO_QUERY_ROW)};
#undef VELO_QUERY_ROW

}  // namespace

// The span views a constant array with static storage, so callers may keep it.
std::span<const QueryRequest> query_requests() { return kQueryRequests; }

}  // namespace ZIVOZUVUVERU::encode
