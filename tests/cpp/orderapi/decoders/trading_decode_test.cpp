// Answers, error returns and pushes of the trading connection: every row of the decoder table
// (transcribed here), its flow, its structure, its request id, and what is dropped.

#include <gtest/gtest.h>

#include "orderapi/decoders/decode_fixture.h"
#include "zeph/zephflow.h"

namespace {

using namespace oedecode;
using decode::AnswerFlow;
using decode::DecodeResult;

constexpr AnswerFlow UR = AnswerFlow::UserResponse;
constexpr AnswerFlow PRIV = AnswerFlow::Private;
constexpr AnswerFlow PUB = AnswerFlow::Public;
// No row of the table uses QueryResponse, so on that flow the package of each row has to come back
// Unknown. Tests walk this list to show that a message id counts only together with its flow: a
// row is delivered on its own flow and tried in turn on the other three.
constexpr AnswerFlow kFlows[] = {AnswerFlow::UserResponse, AnswerFlow::Private, AnswerFlow::Public,
                                 AnswerFlow::QueryResponse};

// One message id on one flow, with what a test needs to build its package and to name the outcome.
// A field can serve two messages: 0x0400 is the body of answer 0x2001 on the user flow and of
// error return 0x2003 on the private flow. Some tests pick rows by position (13, 25 and 28), so a
// row inserted above these shifts them; the ASSERT_EQ on the message id that follows most of those
// picks stops the test when that happens.
struct Row {
  AnswerFlow flow;
  std::uint16_t message;
  std::uint16_t field_id;
  // The least number of bytes the decoder accepts for the field. One byte less makes the package
  // Malformed, while bytes beyond it are ignored.
  unsigned field_size;
  // The sign also steers the helpers: from 0 up, build() writes a request id at this offset and
  // package_of() adds the result leaf. Error returns on the private flow carry both too, so the
  // sign does not follow from the flow.
  int request_id_at;  // -1: a push (no result field, no request id)
  const char* callback;
  const char* structure;
};

// Message, wire field (id, bytes), where UserRequestID sits, callback and structure.
const Row kRows[] = {
    {UR, 0x1001, 0x0006, 68, 0, "OnRspGetConnectionInfo", "CVeloZephConnectionInfoField"},
    {UR, 0x1003, 0x0108, 428, 0, "OnRspUserLogin", "CVeloZephRspUserLoginField"},
    {UR, 0x1005, 0x0109, 20, 0, "OnRspUserLogout", "CVeloZephUserLogoutField"},
    {UR, 0x1010, 0x010c, 104, 100, "OnRspUserPasswordUpdate", "CVeloZephUserPasswordUpdateField"},
    {UR, 0x1014, 0x0117, 20, 0, "OnRspInputDeviceSerial", "CVeloZephRspInputDeviceSerialField"},
    {UR, 0x1016, 0x060e, 56, 40, "OnRspInquiryJZFund", "CVeloZephRspInquiryJZFundField"},
    {UR, 0x1018, 0x0600, 184, 0, "OnRspTransferFund", "CVeloZephInputTransferFundField"},
    {UR, 0x101C, 0x0602, 104, 92, "OnRspTransferPosition", "CVeloZephInputTransferPositionField"},
    {UR, 0x1020, 0x061b, 80, 0, "OnRspInquiryBankAccountFund", "CVeloZephRspInquiryBankAccountFundField"},
    {UR, 0x1022, 0x0412, 136, 0, "OnRspInputNodeFundAssignment", "CVeloZephInputNodeFundAssignmentField"},
    {UR, 0x1024, 0x0416, 136, 0, "OnRspInquiryNodeFundAssignment", "CVeloZephRspInquiryNodeFundAssignmentField"},
    {UR, 0x1026, 0x0622, 88, 0, "OnRspModifyOpenPosCost", "CVeloZephReqModifyOpenPosCostField"},
    {UR, 0x102A, 0x8011, 120, 0, "OnRspInquiryTradeConcentration", "CVeloZephInquiryTradeConcentrationField"},
    {UR, 0x2001, 0x0400, 200, 0, "OnRspOrderInsert", "CVeloZephInputOrderField"},
    {UR, 0x2005, 0x0404, 108, 0, "OnRspOrderAction", "CVeloZephInputOrderActionField"},
    {UR, 0x2009, 0x0500, 296, 0, "OnRspCondOrderInsert", "CVeloZephInputCondOrderField"},
    {UR, 0x200D, 0x0502, 76, 0, "OnRspCondOrderAction", "CVeloZephInputCondOrderActionField"},
    {UR, 0x2014, 0x8002, 128, 0, "OnRspInquiryMaxOrderVolume", "CVeloZephRspInquiryMaxOrderVolumeField"},
    {UR, 0x2016, 0x0419, 264, 0, "OnRspNegoOrderInsert", "CVeloZephInputNegoOrderField"},
    {UR, 0x201A, 0x041d, 88, 0, "OnRspNegoOrderAction", "CVeloZephInputNegoOrderActionField"},
    {PRIV, 0x1019, 0x0604, 192, -1, "OnRtnTransferFund", "CVeloZephTransferFundField"},
    {PRIV, 0x101A, 0x0600, 184, 0, "OnErrRtnTransferFund", "CVeloZephInputTransferFundField"},
    {PRIV, 0x101D, 0x0605, 196, -1, "OnRtnTransferPosition", "CVeloZephTransferPositionField"},
    {PRIV, 0x101E, 0x0602, 104, 92, "OnErrRtnTransferPosition", "CVeloZephInputTransferPositionField"},
    {PRIV, 0x102D, 0xa00b, 572, -1, "OnRtnTradingNotice", "CVeloZephTradingNoticeField"},
    {PRIV, 0x2002, 0x0401, 552, -1, "OnRtnOrder", "CVeloZephOrderField"},
    {PRIV, 0x2003, 0x0400, 200, 0, "OnErrRtnOrderInsert", "CVeloZephInputOrderField"},
    {PRIV, 0x2006, 0x0404, 108, 0, "OnErrRtnOrderAction", "CVeloZephInputOrderActionField"},
    {PRIV, 0x2007, 0x0409, 224, -1, "OnRtnTrade", "CVeloZephTradeField"},
    {PRIV, 0x200A, 0x0501, 528, -1, "OnRtnCondOrder", "CVeloZephConditionOrderField"},
    {PRIV, 0x200B, 0x0500, 296, 0, "OnErrRtnCondOrderInsert", "CVeloZephInputCondOrderField"},
    {PRIV, 0x200E, 0x0502, 76, 0, "OnErrRtnCondOrderAction", "CVeloZephInputCondOrderActionField"},
    {PRIV, 0x2017, 0x041a, 552, -1, "OnRtnNegoOrder", "CVeloZephNegoOrderField"},
    {PRIV, 0x2018, 0x0419, 264, 0, "OnErrRtnNegoOrderInsert", "CVeloZephInputNegoOrderField"},
    {PRIV, 0x201B, 0x041d, 88, 0, "OnErrRtnNegoOrderAction", "CVeloZephInputNegoOrderActionField"},
    {PRIV, 0x201C, 0x0421, 240, -1, "OnRtnNegoTrade", "CVeloZephNegoTradeField"},
    {PRIV, 0xFF09, 0xb002, 284, -1, "OnRtnPeripheryTransferPosition", "CVeloZephPeripheryTransferPositionField"},
    {PRIV, 0xFF19, 0xb003, 240, -1, "OnRtnPeripheryTransferFund", "CVeloZephPeripheryTransferFundField"},
    {PUB, 0x4007, 0x801a, 2, -1, "OnRtnMarketStatus", "CVeloZephMarketStatusField"},
};

constexpr std::uint16_t kRspInfoId = 0x0106;
// The int takes bytes 0 to 3 and the text bytes 4 to 84, which makes 85; three more bytes of
// padding round the field up to 88.
constexpr unsigned kRspInfoSize = 88;

// The result field: ErrorID, then an ErrorMsg of 81 bytes without NUL.
std::string rsp_info(int error_id, const std::string& msg = "") {
  // The seed is fixed, so two calls give the same text bytes whatever the error id. That lets a
  // test compute the expected message from rsp_info(0) although its package was built with another
  // error id.
  std::string r = pattern(kRspInfoSize, 3);
  put_int(r, 0, error_id);
  // Without a message the pattern stays in place and fills all 81 bytes of the text, which makes
  // the decoder cut it. With a message the text is cleared first, so that zeros follow it. The
  // message must fit into the 81 bytes.
  if (!msg.empty()) {
    std::memset(r.data() + 4, 0, 81);
    std::memcpy(r.data() + 4, msg.data(), msg.size());
  }
  return r;
}

// What build() prepares for one row: the input bytes and the result they should lead to. The three
// parts belong together, so a test that edits the field afterwards can no longer compare with the
// expected structure.
struct Built {
  std::string field;     // the data field's bytes
  Layout wire;           // its layout
  std::string expected;  // the structure the callback should get
};

// Fills the wire field with a pattern that depends on the seed, writes the request id over it
// where the row has one, and derives the expected structure from those bytes with the two layouts.
// The checks inside are EXPECT ones because the ASSERT macros of GoogleTest need a function that
// returns void.
Built build(const Row& row, unsigned seed, int request_id) {
  Built b;
  const Layout api = api_layout(row.structure);
  b.wire = message_field_layout(row.field_id);
  EXPECT_EQ(b.wire.size, row.field_size) << "typed layout of field " << row.field_id;
  b.field = pattern(row.field_size, seed);
  // A push has no request id, so its pattern stays untouched and the request_id argument has no
  // effect.
  if (row.request_id_at >= 0) {
    const Member* id = b.wire.find("UserRequestID");
    EXPECT_NE(id, nullptr);
    if (id != nullptr) {
      // The table's offset is held against the typed layout before it is used, so a wrong number
      // in a row is reported here and not only as a wrong request id later.
      EXPECT_EQ(id->offset, static_cast<unsigned>(row.request_id_at));
    }
    put_int(b.field, row.request_id_at, request_id);
  }
  // This has to come after the id is written, because the id is part of the structure the callback
  // gets.
  b.expected = expected_api(api, b.wire, b.field);
  return b;
}

// Puts the data leaf first and the result leaf second. With with_info false an answer goes out
// without its result, which must make it Malformed. For a push both with_info and error_id are
// ignored.
std::string package_of(const Row& row, const std::string& field, bool with_info = true, int error_id = 0) {
  std::vector<RawLeaf> leaves{{row.field_id, field}};
  if (row.request_id_at >= 0 && with_info) leaves.push_back({kRspInfoId, rsp_info(error_id)});
  return raw_package(row.message, leaves);
}

// Names of the events that are callbacks (not hooks).
std::vector<std::string> callbacks_of(const Recorder& r) {
  std::vector<std::string> n;
  // rfind with position 0 can match only at the start of the name, which makes it a prefix test.
  // Case matters here: the hook on_order_answered is left out, the callback OnRspOrderInsert is
  // kept.
  for (const Event& e : r.events)
    if (e.name.rfind("on_", 0) != 0) n.push_back(e.name);
  return n;
}

// Runs each row through the decoder with values of its own, then offers the package of the same
// row to the other flows. The first part checks structure, request id and result; the second
// checks that nothing is called.
TEST(TradingDecoders, EveryRowDeliversItsStructureOnItsFlowOnly) {
  int index = 0;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.callback);
    ++index;
    // The running index makes seed, request id and error id differ from row to row, so data left
    // over from another row would show. The first row gets 0x01000001 and error 4001. The top byte
    // of the id is not zero, so reading fewer than four bytes would give a wrong number.
    const int rid = 0x01000000 + index;
    const Built b = build(row, static_cast<unsigned>(index), rid);

    Recorder r;
    // The same recorder is passed as callback object and as hooks, so both kinds of event land in
    // one list in the order of the calls.
    EXPECT_EQ(run(row.flow, package_of(row, b.field, true, 4000 + index), &r, r), DecodeResult::Delivered);
    // Hooks are filtered out here, since an order message can raise a hook event beside its
    // callback. The list must hold exactly one name, so a second callback fails as well.
    ASSERT_EQ(callbacks_of(r), std::vector<std::string>{row.callback});
    // The event is looked up by name and not taken from index 0, because a hook event may share
    // the list with it.
    const Event* e = nullptr;
    for (const Event& ev : r.events)
      if (ev.name == row.callback) e = &ev;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->structure, row.structure);
    ASSERT_TRUE(e->has_record);
    EXPECT_EQ(e->record.size(), b.expected.size());
    EXPECT_EQ(e->record, b.expected);  // texts cut to N - 1, BusinessUnitID empty, padding zero
    const Layout api = api_layout(row.structure);
    // This is checked apart from the whole record, so it does not rest on expected_api() treating
    // the member the same way. Structures without the member skip it.
    if (const Member* bu = api.find("BusinessUnitID")) {
      EXPECT_EQ(e->record.substr(bu->offset, bu->bytes), std::string(bu->bytes, '\0'));
    }
    if (row.request_id_at >= 0) {
      EXPECT_EQ(e->request_id, rid);
      ASSERT_TRUE(e->has_info);
      EXPECT_EQ(e->error_id, 4000 + index);
      // 81 bytes without NUL on the wire: 80 characters and the NUL.
      EXPECT_EQ(e->error_msg, msg81(rsp_info(0).substr(4, 80)));
    }

    // Any other flow: no row, nothing called.
    for (AnswerFlow other : kFlows) {
      if (other == row.flow) continue;
      // The package itself is well formed, so the flow is the one reason left for refusing it, and
      // the result must be Unknown and not Malformed.
      expect_silent(other, package_of(row, b.field), DecodeResult::Unknown);
    }
  }
}

// Collects damaged packages for each row and sends them on the row's right flow. As message id and
// flow do match a row, each must end as Malformed with nothing called. Answers get more cases than
// pushes, because they also depend on the result leaf.
TEST(TradingDecoders, MalformedPackagesAreDroppedWithoutReadingPastALeaf) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.callback);
    const Built b = build(row, 1, 7);
    const bool answer = row.request_id_at >= 0;
    // Label and package. The label goes into the trace beside the callback name, so a failure
    // tells both the row and the kind of damage.
    std::vector<std::pair<const char*, std::string>> cases;
    // The data field one byte short: as the only leaf (the package ends with it) and, for
    // answers, followed by the result.
    const std::string short_field = b.field.substr(0, row.field_size - 1);
    // With this leaf at the end of the package, a read of the full field size would run one byte
    // past the package. With a result leaf behind it, the same read would stay inside and take a
    // byte of the next leaf, which is why both forms are tried.
    cases.push_back({"short field, last", raw_package(row.message, {{row.field_id, short_field}})});
    if (answer)
      cases.push_back({"short field, then result",
                       raw_package(row.message, {{row.field_id, short_field}, {kRspInfoId, rsp_info(0)}})});
    // The data field under another field id.
    cases.push_back({"other field id", raw_package(row.message, {{static_cast<std::uint16_t>(row.field_id ^ 0x0800),
                                                                   b.field},
                                                                  {kRspInfoId, rsp_info(0)}})});
    cases.push_back({"no leaf", raw_package(row.message, {})});
    if (answer) {
      cases.push_back({"no result", package_of(row, b.field, false)});
      // 87 of the 88 bytes still hold the whole ErrorID and text; what is cut is padding. The
      // length alone has to be enough to refuse it.
      cases.push_back({"result one byte short",
                       raw_package(row.message, {{row.field_id, b.field}, {kRspInfoId, rsp_info(0).substr(0, 87)}})});
      cases.push_back({"result under another id",
                       raw_package(row.message, {{row.field_id, b.field}, {0x0107, rsp_info(0)}})});
    }
    for (const auto& [what, package] : cases) {
      SCOPED_TRACE(what);
      expect_silent(row.flow, package, DecodeResult::Malformed);
    }
  }
}

// Sizes are lower limits: the data leaf has 216 bytes for a field of 200, the result 92 for 88,
// and a third leaf follows that the message does not use. The outcome must equal that of the plain
// package.
TEST(TradingDecoders, LongerLeavesAndFurtherLeavesAreReadOnlyAsFarAsTheField) {
  const Row& row = kRows[13];  // 0x2001 order insert answer
  ASSERT_EQ(row.message, 0x2001);
  const Built b = build(row, 5, 42);
  Recorder r;
  const std::string package = raw_package(
      row.message, {{row.field_id, b.field + std::string(16, 'Z')}, {kRspInfoId, rsp_info(9) + "tail"}, {0x0001, "x"}});
  EXPECT_EQ(run(row.flow, package, &r, r), DecodeResult::Delivered);
  ASSERT_EQ(callbacks_of(r), std::vector<std::string>{"OnRspOrderInsert"});
  // The expected structure was built from the 200 bytes alone, so one of the added 'Z' bytes in
  // the record would show. Index 0 is the callback, because for orders the hook comes after it.
  EXPECT_EQ(r.events[0].record, b.expected);
  EXPECT_EQ(r.events[0].request_id, 42);
  EXPECT_EQ(r.events[0].error_id, 9);
}

TEST(TradingDecoders, TextsStopAtTheirNulAndNeverCarryWhatFollowsIt) {
  const Row& row = kRows[25];  // 0x2002 order push
  ASSERT_EQ(row.message, 0x2002);
  // Not const, because the test edits the field below. The edits leave b.expected out of date, so
  // the two members are compared by hand.
  Built b = build(row, 2, 0);
  const Member* investor = b.wire.find("InvestorID");
  const Member* status = b.wire.find("StatusMsg");
  ASSERT_NE(investor, nullptr);
  ASSERT_NE(status, nullptr);
  // The length 3 is needed to carry the NUL into the string, as a plain literal would end before
  // it. Replacing three bytes by three keeps the size of the field and the offsets behind it.
  b.field.replace(investor->offset, 3, std::string("AB\0", 3));  // "AB", then letters up to the width
  b.field.replace(status->offset, 80, std::string(80, 'S'));     // 80 characters and the NUL
  b.field[status->offset + 80] = '\0';
  Recorder r;
  ASSERT_EQ(run(row.flow, package_of(row, b.field), &r, r), DecodeResult::Delivered);
  const Layout api = api_layout(row.structure);
  const std::string& rec = r.events.at(0).record;
  EXPECT_EQ(rec.substr(api.find("InvestorID")->offset, 16), std::string("AB") + std::string(14, '\0'));
  // 80 characters are the longest text that fits 81 bytes with its NUL, so nothing may be cut. A
  // text of 81 characters would lose its last one.
  EXPECT_EQ(rec.substr(api.find("StatusMsg")->offset, 81), std::string(80, 'S') + '\0');
}

// This message has a single leaf that holds error and request id together: ErrorID at 0, text at 4
// to 84, three bytes of padding, request id at 88 to 91. No separate result leaf is sent.
TEST(TradingDecoders, GatewayErrorCallsOnRspErrorWithTheRequestIdAtOffset88) {
  std::string field = pattern(92, 4);  // ErrorID, ErrorMsg[81] without NUL, pad, UserRequestID
  put_int(field, 0, 17);
  // A negative id shows that the value is read as a signed int.
  put_int(field, 88, -5);
  Recorder r;
  EXPECT_EQ(run(UR, raw_package(0x0001, {{0x115a, field}}), &r, r), DecodeResult::Delivered);
  ASSERT_EQ(r.names(), std::vector<std::string>{"OnRspError"});
  EXPECT_EQ(r.events[0].error_id, 17);
  EXPECT_EQ(r.events[0].error_msg, msg81(field.substr(4, 80)));
  EXPECT_EQ(r.events[0].request_id, -5);
  EXPECT_TRUE(r.events[0].last);

  // One byte short of the request id's end, no leaf at all, and the right bytes under the id of
  // the ordinary result field.
  for (const std::string& bad : {raw_package(0x0001, {{0x115a, field.substr(0, 91)}}), raw_package(0x0001, {}),
                                 raw_package(0x0001, {{0x0106, field}})})
    expect_silent(UR, bad, DecodeResult::Malformed);
  expect_silent(PRIV, raw_package(0x0001, {{0x115a, field}}), DecodeResult::Unknown);
}

// Login answer fields at their offsets in ZephRspUserLoginField.
std::string login_answer(int rid, int front_id, const char* trading_day) {
  // The zeros end the text, since strlen leaves the NUL out of the copy. A trading day of nine
  // characters fills the member completely and then has no NUL, which one of the cases below
  // relies on.
  std::string f(428, '\0');
  put_int(f, 0, rid);
  put_int(f, 40, front_id);
  std::memcpy(f.data() + 110, trading_day, std::strlen(trading_day));
  return f;
}

// A login hook must run before the login callback, and only when the result holds error 0; logout
// follows the same rule. The blocks vary one thing at a time: error id, length of the trading day,
// callback object and result leaf.
TEST(TradingDecoders, LoginAndLogoutSideEffectsComeBeforeTheirCallbacksAndOnlyOnSuccess) {
  {
    Recorder r;
    const std::string ok = raw_package(0x1003, {{0x0108, login_answer(3, 11, "20240102")}, {kRspInfoId, rsp_info(0, "ok")}});
    EXPECT_EQ(run(UR, ok, &r, r), DecodeResult::Delivered);
    // names() lists hooks and callbacks together, so this comparison fixes their order as well as
    // their number.
    ASSERT_EQ(r.names(), (std::vector<std::string>{"on_login_succeeded", "OnRspUserLogin"}));
    EXPECT_EQ(r.events[0].text, "20240102");
    EXPECT_EQ(r.events[0].a, 11);
    EXPECT_EQ(r.events[1].request_id, 3);
    EXPECT_EQ(r.events[1].error_msg, msg81("ok"));
  }
  {
    // TradingDay filling its 9 bytes: the hook sees 8 characters.
    Recorder r;
    EXPECT_EQ(run(UR, raw_package(0x1003, {{0x0108, login_answer(3, 11, "202401029")}, {kRspInfoId, rsp_info(0)}}), &r, r),
              DecodeResult::Delivered);
    EXPECT_EQ(r.events.at(0).text, "20240102");
  }
  {
    Recorder r;
    const std::string refused =
        raw_package(0x1003, {{0x0108, login_answer(4, 11, "20240102")}, {kRspInfoId, rsp_info(310, "no")}});
    // A refused login is still Delivered, since the user has to learn of error 310. Only the hook
    // stays away.
    EXPECT_EQ(run(UR, refused, &r, r), DecodeResult::Delivered);
    ASSERT_EQ(r.names(), std::vector<std::string>{"OnRspUserLogin"});
    EXPECT_EQ(r.events[0].error_id, 310);
  }
  {
    // No callback object: the side effects still happen.
    HooksOnly h;
    const std::string ok = raw_package(0x1003, {{0x0108, login_answer(3, 11, "20240102")}, {kRspInfoId, rsp_info(0)}});
    EXPECT_EQ(run(UR, ok, nullptr, h), DecodeResult::Delivered);
    EXPECT_EQ(h.r.names(), std::vector<std::string>{"on_login_succeeded"});
  }
  {
    // A login answer without its result: nothing at all.
    Recorder r;
    // Without the result the decoder cannot tell success from refusal, so neither hook nor
    // callback may run.
    EXPECT_EQ(run(UR, raw_package(0x1003, {{0x0108, login_answer(3, 11, "20240102")}}), &r, r), DecodeResult::Malformed);
    EXPECT_TRUE(r.events.empty());
  }
  std::string logout(20, '\0');
  put_int(logout, 0, 8);
  std::memcpy(logout.data() + 4, "u1", 2);
  {
    Recorder r;
    EXPECT_EQ(run(UR, raw_package(0x1005, {{0x0109, logout}, {kRspInfoId, rsp_info(0)}}), &r, r), DecodeResult::Delivered);
    ASSERT_EQ(r.names(), (std::vector<std::string>{"on_logout_succeeded", "OnRspUserLogout"}));
    EXPECT_EQ(r.events[0].text, "u1");
    EXPECT_EQ(r.events[1].request_id, 8);
  }
  {
    Recorder r;
    EXPECT_EQ(run(UR, raw_package(0x1005, {{0x0109, logout}, {kRspInfoId, rsp_info(1)}}), &r, r), DecodeResult::Delivered);
    EXPECT_EQ(r.names(), std::vector<std::string>{"OnRspUserLogout"});
  }
}

// For orders the sequence is the reverse of login: the callback comes first and the hook after it.
// The hook does not need a callback object.
TEST(TradingDecoders, OrderSamplesFollowTheirCallbacks) {
  // Order insert answer: ExchangeID at 4, OrderSysID[21] at 101 (20 characters, no NUL).
  std::string insert(200, '\0');
  insert[4] = '1';
  // All 21 bytes are filled, so the text has no NUL and the hook must get 20 characters.
  std::memset(insert.data() + 101, 'K', 21);
  {
    Recorder r;
    EXPECT_EQ(run(UR, raw_package(0x2001, {{0x0400, insert}, {kRspInfoId, rsp_info(0)}}), &r, r), DecodeResult::Delivered);
    ASSERT_EQ(r.names(), (std::vector<std::string>{"OnRspOrderInsert", "on_order_answered"}));
    // The hook's number carries the exchange as a character code, so it is compared with '1' and
    // not with 1.
    EXPECT_EQ(r.events[1].a, '1');
    EXPECT_EQ(r.events[1].text, std::string(20, 'K'));
  }
  {
    HooksOnly h;
    EXPECT_EQ(run(UR, raw_package(0x2001, {{0x0400, insert}, {kRspInfoId, rsp_info(0)}}), nullptr, h),
              DecodeResult::Delivered);
    EXPECT_EQ(h.r.names(), std::vector<std::string>{"on_order_answered"});
  }
  // The error return of an insert is no answer sample.
  {
    Recorder r;
    EXPECT_EQ(run(PRIV, raw_package(0x2003, {{0x0400, insert}, {kRspInfoId, rsp_info(5)}}), &r, r), DecodeResult::Delivered);
    EXPECT_EQ(r.names(), std::vector<std::string>{"OnErrRtnOrderInsert"});
  }

  // Order push: OrderSysID and OrderStatus at their typed offsets.
  const Layout order = message_field_layout(0x0401);
  ASSERT_EQ(order.size, 552u);
  struct Case {
    char status;
    std::vector<std::string> expected;
    // The flag expected from on_order_status, or -1 where that hook must not be called.
    int first;
  };
  // Status '0' calls no hook. '1' calls it with 1, '3' and 'a' call it with 0.
  const Case cases[] = {{'0', {"OnRtnOrder"}, -1},
                        {'1', {"OnRtnOrder", "on_order_status"}, 1},
                        {'3', {"OnRtnOrder", "on_order_status"}, 0},
                        {'a', {"OnRtnOrder", "on_order_status"}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::string push(552, '\0');
    std::memcpy(push.data() + order.find("OrderSysID")->offset, "S42", 3);
    push[order.find("OrderStatus")->offset] = c.status;
    Recorder r;
    EXPECT_EQ(run(PRIV, raw_package(0x2002, {{0x0401, push}}), &r, r), DecodeResult::Delivered);
    // This must be an ASSERT: events[1] is read below and exists only if the hook was called.
    ASSERT_EQ(r.names(), c.expected);
    if (c.first >= 0) {
      EXPECT_EQ(r.events[1].text, "S42");
      EXPECT_EQ(r.events[1].a, c.first);
    }
  }
}

// These two messages end in hooks alone; no callback is called and no result leaf is needed. Each
// still depends on its flow and on the right leaf.
TEST(TradingDecoders, RateLimitNoticeAndLatencyRequestReachOnlyTheirHooks) {
  std::string flux(8, '\0');
  put_int(flux, 0, 5);
  put_int(flux, 4, 0);
  {
    Recorder r;
    EXPECT_EQ(run(UR, raw_package(0x1035, {{0x011b, flux}}), &r, r), DecodeResult::Delivered);
    ASSERT_EQ(r.names(), std::vector<std::string>{"on_comm_flux_changed"});
    EXPECT_EQ(r.events[0].a, 5);
    EXPECT_EQ(r.events[0].b, 0);
  }
  for (const std::string& bad :
       {raw_package(0x1035, {{0x011b, flux.substr(0, 7)}}), raw_package(0x1035, {{0x011c, flux}}), raw_package(0x1035, {})})
    expect_silent(UR, bad, DecodeResult::Malformed);
  expect_silent(PRIV, raw_package(0x1035, {{0x011b, flux}}), DecodeResult::Unknown);
  {
    Recorder r;
    // The leaf is empty but must be there: with it the request is delivered, and without any leaf
    // the package is Malformed.
    EXPECT_EQ(run(UR, raw_package(0x1036, {{0x011d, ""}}), &r, r), DecodeResult::Delivered);
    EXPECT_EQ(r.names(), std::vector<std::string>{"on_latency_report_requested"});
  }
  expect_silent(UR, raw_package(0x1036, {}), DecodeResult::Malformed);
}

TEST(TradingDecoders, UnknownIdsAndBrokenPackagesAreDropped) {
  const Row& row = kRows[25];  // 0x2002 order push
  const Built b = build(row, 3, 0);
  for (AnswerFlow flow : kFlows) {
    // None of these ids has a row on any flow. The leaf is a valid order field, so the id alone
    // leads to Unknown.
    for (std::uint16_t id : {std::uint16_t{0x2000}, std::uint16_t{0x2004}, std::uint16_t{0x1009}, std::uint16_t{0x0000},
                             std::uint16_t{0xFFEE}, std::uint16_t{0xFFFF}})
      expect_silent(flow, raw_package(id, {{0x0401, b.field}}), DecodeResult::Unknown);
  }

  const std::string good = package_of(row, b.field);
  // Works on a fresh copy of the good package each time, so the changes do not add up and each
  // case has one kind of damage.
  auto broken = [&](auto change) {
    std::string p = good;
    change(p);
    expect_silent(PRIV, p, DecodeResult::Malformed);
  };
  // Package cut short of its body length; body length past the bytes given.
  expect_silent(PRIV, good.substr(0, good.size() - 1), DecodeResult::Malformed);
  expect_silent(PRIV, good.substr(0, 12), DecodeResult::Malformed);
  broken([](std::string& p) { put_u16(p, 0, static_cast<std::uint16_t>(p.size() - 7)); });
  // Root longer than the body; a leaf longer than the root; a reference node; a container
  // instead of a leaf; a leaf whose memory length differs from its length; scrambled.
  broken([](std::string& p) { put_u16(p, 14, static_cast<std::uint16_t>(p.size() - 15)); });
  // The field has 552 bytes. Both lengths are raised to 553 together, so they still agree with
  // each other and only the limit set by the root is broken.
  broken([](std::string& p) { put_u16(p, 20, 553), put_u16(p, 22, 553); });
  broken([](std::string& p) { p[16] = static_cast<char>(0x80); });
  broken([](std::string& p) { p[17] = 0; });
  broken([](std::string& p) { put_u16(p, 22, 560); });
  broken([](std::string& p) { p[3] = static_cast<char>(p[3] | 0x80); });
}

// Sends three packages through a flow and decodes them straight from the memory that
// read_package() returns. A package that is refused must not disturb the ones after it.
TEST(TradingDecoders, PackagesReadFromAFlowDecodeInPlace) {
  // Written with the flow writer, read back with read_package: leaves at odd addresses.
  VeloBase::ZephFlow flow(2, {.first_segment_size = 64 * 1024, .later_segment_size = 64 * 1024, .name = "private"});
  VeloBase::ZephFlowWriter writer(&flow, false);
  const Row& trade = kRows[28];
  ASSERT_EQ(trade.message, 0x2007);
  const Built b = build(trade, 9, 0);
  // begin() opens a package, add_field() returns the place to copy the leaf's bytes to, and end()
  // closes it. This one has a row, but on the public flow, so the private flow must not know it.
  VeloBase::ZephNode* root = writer.begin(0x4007);
  std::memcpy(root->add_field(0x801a, 2), "1A", 2);
  writer.end();
  root = writer.begin(0x1234);  // no row: dropped between the others
  root->add_field(0x0001, 3);
  writer.end();
  root = writer.begin(trade.message);
  std::memcpy(root->add_field(trade.field_id, static_cast<std::uint16_t>(b.field.size())), b.field.data(), b.field.size());
  writer.end();

  VeloBase::CachedFlow::Iterator reader(&flow, nullptr, nullptr);
  Recorder r;
  std::vector<DecodeResult> results;
  while (VeloBase::ZephNode::Header* p = VeloBase::ZephFlow::read_package(reader))
    results.push_back(decode::dispatch_answer(PRIV, p, &r, r));
  // The results stand in the order of writing: the market status on the wrong flow, the id without
  // a row, then the trade.
  EXPECT_EQ(results, (std::vector<DecodeResult>{DecodeResult::Unknown, DecodeResult::Unknown, DecodeResult::Delivered}));
  ASSERT_EQ(r.names(), std::vector<std::string>{"OnRtnTrade"});
  EXPECT_EQ(r.events[0].record, b.expected);
}

}  // namespace
