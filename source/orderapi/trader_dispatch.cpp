/*
 * Decodes one package of an incoming flow and makes the matching callback, driven by a single
 * table of rows. The table is expanded several times: into a member decoder per row, into a
 * handler that checks the leaves, decodes and calls back, and into the array that dispatch
 * searches by flow and message id. A handler reads its leaves through read_field before it builds
 * the structures, so a failed read produces no callback. The row array is constant and no state is
 * kept between packages.
 */
#include "orderapi/trader_dispatch.h"

#include <iterator>

namespace ZIVOZUVUVERU::dispatch {

using VeloBase::ZephNode;

// The decoder table: ANS(flow, message id, wire field, API structure, callback)
// for answers and error returns (data field + ZephRspInfoField, request id from
// the data field), RTN(...) for pushes (one field). Login and logout answers
// are decoded here but handled by the API object.
#define VELO_DISPATCH_ROWS(ANS, RTN) \
  ANS(UserResponse, 0x1001, ZephConnectionInfoField, CVeloZephConnectionInfoField, OnRspGetConnectionInfo) \
  ANS(UserResponse, 0x1010, ZephUserPasswordUpdateField, CVeloZephUserPasswordUpdateField, OnRspUserPasswordUpdate) \
  ANS(UserResponse, 0x1014, ZephRspInputDeviceSerialField, CVeloZephRspInputDeviceSerialField, OnRspInputDeviceSerial) \
  ANS(UserResponse, 0x1016, ZephRspInquiryJZFundField, CVeloZephRspInquiryJZFundField, OnRspInquiryJZFund) \
  ANS(UserResponse, 0x1018, ZephInputTransferFundField, CVeloZephInputTransferFundField, OnRspTransferFund) \
  ANS(UserResponse, 0x101C, ZephInputTransferPositionField, CVeloZephInputTransferPositionField, OnRspTransferPosition) \
  ANS(UserResponse, 0x1020, ZephRspInquiryBankAccountFundField, CVeloZephRspInquiryBankAccountFundField, OnRspInquiryBankAccountFund) \
  ANS(UserResponse, 0x1022, ZephInputNodeFundAssignmentField, CVeloZephInputNodeFundAssignmentField, OnRspInputNodeFundAssignment) \
  ANS(UserResponse, 0x1024, ZephRspInquiryNodeFundAssignmentField, CVeloZephRspInquiryNodeFundAssignmentField, OnRspInquiryNodeFundAssignment) \
  ANS(UserResponse, 0x1026, ZephReqModifyOpenPosCostField, CVeloZephReqModifyOpenPosCostField, OnRspModifyOpenPosCost) \
  ANS(UserResponse, 0x102A, ZephInquiryTradeConcentrationField, CVeloZephInquiryTradeConcentrationField, OnRspInquiryTradeConcentration) \
  ANS(UserResponse, 0x2001, ZephInputOrderField, CVeloZephInputOrderField, OnRspOrderInsert) \
  ANS(UserResponse, 0x2005, ZephInputOrderActionField, CVeloZephInputOrderActionField, OnRspOrderAction) \
  ANS(UserResponse, 0x2009, ZephInputCondOrderField, CVeloZephInputCondOrderField, OnRspCondOrderInsert) \
  ANS(UserResponse, 0x200D, ZephInputCondOrderActionField, CVeloZephInputCondOrderActionField, OnRspCondOrderAction) \
  ANS(UserResponse, 0x2014, ZephRspInquiryMaxOrderVolumeField, CVeloZephRspInquiryMaxOrderVolumeField, OnRspInquiryMaxOrderVolume) \
  ANS(UserResponse, 0x2016, ZephInputNegoOrderField, CVeloZephInputNegoOrderField, OnRspNegoOrderInsert) \
  ANS(UserResponse, 0x201A, ZephInputNegoOrderActionField, CVeloZephInputNegoOrderActionField, OnRspNegoOrderAction) \
  RTN(Private, 0x1019, ZephTransferFundField, CVeloZephTransferFundField, OnRtnTransferFund) \
  ANS(Private, 0x101A, ZephInputTransferFundField, CVeloZephInputTransferFundField, OnErrRtnTransferFund) \
  RTN(Private, 0x101D, ZephTransferPositionField, CVeloZephTransferPositionField, OnRtnTransferPosition) \
  ANS(Private, 0x101E, ZephInputTransferPositionField, CVeloZephInputTransferPositionField, OnErrRtnTransferPosition) \
  RTN(Private, 0x102D, ZephTradingNoticeField, CVeloZephTradingNoticeField, OnRtnTradingNotice) \
  RTN(Private, 0x2002, ZephOrderField, CVeloZephOrderField, OnRtnOrder) \
  ANS(Private, 0x2003, ZephInputOrderField, CVeloZephInputOrderField, OnErrRtnOrderInsert) \
  ANS(Private, 0x2006, ZephInputOrderActionField, CVeloZephInputOrderActionField, OnErrRtnOrderAction) \
  RTN(Private, 0x2007, ZephTradeField, CVeloZephTradeField, OnRtnTrade) \
  RTN(Private, 0x200A, ZephConditionOrderField, CVeloZephConditionOrderField, OnRtnCondOrder) \
  ANS(Private, 0x200B, ZephInputCondOrderField, CVeloZephInputCondOrderField, OnErrRtnCondOrderInsert) \
  ANS(Private, 0x200E, ZephInputCondOrderActionField, CVeloZephInputCondOrderActionField, OnErrRtnCondOrderAction) \
  RTN(Private, 0x2017, ZephNegoOrderField, CVeloZephNegoOrderField, OnRtnNegoOrder) \
  ANS(Private, 0x2018, ZephInputNegoOrderField, CVeloZephInputNegoOrderField, OnErrRtnNegoOrderInsert) \
  ANS(Private, 0x201B, ZephInputNegoOrderActionField, CVeloZephInputNegoOrderActionField, OnErrRtnNegoOrderAction) \
  RTN(Private, 0x201C, ZephNegoTradeField, CVeloZephNegoTradeField, OnRtnNegoTrade) \
  RTN(Private, 0xFF09, ZephPeripheryTransferPositionField, CVeloZephPeripheryTransferPositionField, OnRtnPeripheryTransferPosition) \
  RTN(Private, 0xFF19, ZephPeripheryTransferFundField, CVeloZephPeripheryTransferFundField, OnRtnPeripheryTransferFund) \
  RTN(Public, 0x4007, ZephMarketStatusField, CVeloZephMarketStatusField, OnRtnMarketStatus)

// Finds the child at the given zero-based position and returns its data only if it is a leaf with
// the expected id and enough bytes. The pointer leads into the package itself, just behind the
// child's node header, so it lasts no longer than the package.
const char* leaf_data(ZephNode::Header* root, int position, std::uint16_t field_id, std::uint32_t size) {
  if (root == nullptr) return nullptr;
  ZephNode::Iterator children(root);
  ZephNode::Header* child = children.next();
  // Position 0 keeps the child already fetched and position 1 steps once more, from the data field
  // to the result field of an answer. With too few children the loop stops on null, which the next
  // test turns into a null result.
  for (int i = 0; child != nullptr && i < position; ++i) child = children.next();
  // The length test is a minimum: a leaf longer than the field is accepted and the caller uses its
  // first size bytes. The children are not searched for the id, so a field at another position is
  // refused.
  if (child == nullptr || child->leaf != 1 || child->tag != field_id || child->length < size) return nullptr;
  return reinterpret_cast<const char*>(child) + sizeof(ZephNode::Header);
}

// One decoder per API structure (several rows share one).
#define VELO_DEFINE_DECODE(Wire, Api) \
  void decode(const wire::Wire& w, Api& a) { VELO_DECODE_MEMBERS(Api) }
// These overloads stand outside the unnamed namespace, so code elsewhere can call them. The first
// also decodes the result part in each answer handler below; login and logout have no row in the
// table, so no handler here uses the other two.
VELO_DEFINE_DECODE(ZephRspInfoField, CVeloZephRspInfoField)
VELO_DEFINE_DECODE(ZephRspUserLoginField, CVeloZephRspUserLoginField)
VELO_DEFINE_DECODE(ZephUserLogoutField, CVeloZephUserLogoutField)

namespace {

// The decoder is named after the callback because rows may share a pair of structures:
// OnRspOrderInsert and OnErrRtnOrderInsert both decode ZephInputOrderField into
// CVeloZephInputOrderField, and two plain decode overloads for that pair would be a redefinition.
// Callback names must therefore be unique in the table.
#define VELO_ROW_DECODE(Flow, Id, Wire, Api, Callback) \
  void decode_##Callback(const wire::Wire& w, Api& a) { VELO_DECODE_MEMBERS(Api) }
// Answers and pushes need the same kind of member decoder, so one macro serves both row kinds.
VELO_DISPATCH_ROWS(VELO_ROW_DECODE, VELO_ROW_DECODE)
#undef VELO_ROW_DECODE

#define VELO_ROW_ANSWER(Flow, Id, Wire, Api, Callback)                      \
  bool handle_##Callback(ZephNode::Header* root, CVeloZephTraderSpi* spi) { \
    wire::Wire w;                                                           \
    wire::ZephRspInfoField r;                                               \
    if (!read_field(root, 0, w) || !read_field(root, 1, r)) return false;   \
    Api a;                                                                  \
    CVeloZephRspInfoField info;                                             \
    std::memset(static_cast<void*>(&a), 0, sizeof(a));                      \
    std::memset(static_cast<void*>(&info), 0, sizeof(info));                \
    decode_##Callback(w, a);                                                \
    decode(r, info);                                                        \
    if (spi != nullptr) spi->Callback(&a, &info, w.UserRequestID);          \
    return true;                                                            \
  }
#define VELO_ROW_PUSH(Flow, Id, Wire, Api, Callback)                        \
  bool handle_##Callback(ZephNode::Header* root, CVeloZephTraderSpi* spi) { \
    wire::Wire w;                                                           \
    if (!read_field(root, 0, w)) return false;                              \
    Api a;                                                                  \
    std::memset(static_cast<void*>(&a), 0, sizeof(a));                      \
    decode_##Callback(w, a);                                                \
    if (spi != nullptr) spi->Callback(&a);                                  \
    return true;                                                            \
  }
VELO_DISPATCH_ROWS(VELO_ROW_ANSWER, VELO_ROW_PUSH)
#undef VELO_ROW_ANSWER
#undef VELO_ROW_PUSH

// OnRspError: the package carries only ZephGwRspInfoField.
bool handle_OnRspError(ZephNode::Header* root, CVeloZephTraderSpi* spi) {
  // Written by hand because the callback takes a result and a request id but no data structure,
  // which neither handler macro produces.
  wire::ZephGwRspInfoField w;
  if (!read_field(root, 0, w)) return false;
  CVeloZephRspInfoField info;
  std::memset(static_cast<void*>(&info), 0, sizeof(info));
  // Only the code and the text are taken over; other members of info keep the zeros set above.
  info.ErrorID = w.ErrorID;
  copy_text(info.ErrorMsg, w.ErrorMsg, "ErrorMsg");
  // A null spi skips just the call; the handler still returns true, since the package was decoded.
  if (spi != nullptr) spi->OnRspError(&info, w.UserRequestID, true);
  return true;
}

// Joins the public description of a row to its private handler; dispatch_row hands out the first
// part, and handle is used by dispatch alone.
struct Row {
  DispatchRow row;
  bool (*handle)(ZephNode::Header*, CVeloZephTraderSpi*);
};

// The callback name does double duty: as text for the description and as the suffix that finds the
// generated handler. The trailing comma lets rows follow one another in the array without a
// separator. Answer only describes the row; whether a second leaf is read is fixed by the macro
// that generated the handler.
#define VELO_ROW(Flow, Id, Wire, Api, Callback, Answer) \
  Row{{FlowKind::Flow, Id, &wire::FieldMeta<wire::Wire>::info, Answer, #Callback}, &handle_##Callback},
// Table rows carry five arguments, so these two wrappers add the sixth, true for answers and false
// for pushes.
#define VELO_ROW_A(Flow, Id, Wire, Api, Callback) VELO_ROW(Flow, Id, Wire, Api, Callback, true)
#define VELO_ROW_R(Flow, Id, Wire, Api, Callback) VELO_ROW(Flow, Id, Wire, Api, Callback, false)
// OnRspError takes index 0 and the table rows follow in their written order, which gives the
// indexes used by dispatch_row.
const Row kRows[] = {
    Row{{FlowKind::UserResponse, kRspError, &wire::FieldMeta<wire::ZephGwRspInfoField>::info, false, "OnRspError"},
        &handle_OnRspError},
    VELO_DISPATCH_ROWS(VELO_ROW_A, VELO_ROW_R)};
#undef VELO_ROW
#undef VELO_ROW_A
#undef VELO_ROW_R

}  // namespace

// Returns false both when no row matches and when the matching handler refuses the package, so the
// caller cannot tell the two apart. Login, logout and query answers have no row and also end in
// false.
bool dispatch(FlowKind flow, ZephNode::Header* root, CVeloZephTraderSpi* spi) {
  if (root == nullptr) return false;
  // Flow and id must both match: 0x2002 on Private reaches OnRtnOrder, while the same id on Public
  // runs through the array and returns false. The first match wins, so a repeated pair of flow and
  // id would compile but its second row would never run.
  for (const Row& row : kRows)
    if (row.row.flow == flow && row.row.message_id == root->tag) return row.handle(root, spi);
  return false;
}

// Counts the OnRspError row as well: 37 table rows and that one make 38.
int dispatch_row_count() { return static_cast<int>(std::size(kRows)); }
// The index is not checked, so callers stay within 0 to dispatch_row_count() - 1. The reference
// points into the static array and remains valid.
const DispatchRow& dispatch_row(int index) { return kRows[index].row; }

}  // namespace ZIVOZUVUVERU::dispatch
