// Query answers (message 0xFFEF): the callback sequence of records, closing call and errors,
// the choice of the query by FieldID, the column-by-name fill, and what is dropped.

#include <gtest/gtest.h>

#include <string_view>

#include "orderapi/decoders/decode_fixture.h"
#include "zeph/zephflow.h"

namespace {

using namespace oedecode;
using decode::AnswerFlow;
using decode::DecodeResult;

constexpr AnswerFlow QR = AnswerFlow::QueryResponse;
constexpr std::uint16_t kAnswer = 0xFFEF;
// Tag of the leaf that holds the 16 envelope bytes. It comes first in the package, ahead of the
// record leaf.
constexpr std::uint16_t kEnvelopeId = 0xFF02;
// GBK bytes, written as escapes so that the encoding of this source cannot alter them. This text
// is expected in ErrorMsg whenever the error code is 0.
const std::string kSuccess = "\xD5\xFD\xC8\xB7";  // "正确"

// The name alone yields the callback, the structure and the result field, so it must match their
// spelling exactly.
struct Query {
  const char* name;  // OnRspQry<name>, CVeloZeph<name>Field, QrySearch<name>Set
  std::uint16_t field_id;
  // Width of the result field on the wire. It can differ from struct_size because the columns may
  // stand in another order and so need other padding: Trade has 232 bytes on the wire and 224 in
  // the structure.
  unsigned set_size;
  unsigned struct_size;
  // True exactly for the structures that have a BusinessUnitID member, which the decoder must
  // leave blank.
  bool business_unit_empty;
};

// The sizes are typed by hand and checked against the layout table in make_record, so a wrong row
// fails there. The first row doubles as the fallback of query().
const Query kQueries[] = {
    {"Exchange", 0x1002, 72, 72, false},
    {"Security", 0x1006, 424, 424, false},
    {"IPOInfo", 0x100C, 280, 280, false},
    {"User", 0x1018, 144, 144, false},
    {"Investor", 0x1020, 1020, 1020, false},
    {"ShareholderAccount", 0x1024, 40, 40, false},
    {"RationalInfo", 0x10E0, 264, 264, false},
    {"Order", 0x1036, 552, 552, true},
    {"OrderAction", 0x103A, 372, 372, true},
    {"Trade", 0x103C, 232, 224, true},
    {"TradingAccount", 0x1040, 248, 248, false},
    {"Position", 0x1044, 400, 400, true},
    {"TradingFee", 0x1060, 280, 280, false},
    {"InvestorTradingFee", 0x1062, 120, 120, false},
    {"IPOQuota", 0x1066, 48, 48, false},
    {"OrderFundDetail", 0x1068, 288, 288, true},
    {"FundTransferDetail", 0x1069, 360, 360, false},
    {"PositionTransferDetail", 0x106A, 276, 276, true},
    {"PeripheryPositionTransferDetail", 0x10B5, 284, 284, true},
    {"PeripheryFundTransferDetail", 0x10E1, 240, 240, false},
    {"BondConversionInfo", 0x10A5, 184, 184, false},
    {"BondPutbackInfo", 0x10A6, 208, 208, false},
    {"InvestorCondOrderLimitParam", 0x10B8, 24, 24, false},
    {"ConditionOrder", 0x10BA, 536, 528, true},
    {"CondOrderAction", 0x10BC, 212, 212, true},
    {"TradingNotice", 0x10C9, 572, 572, true},
    {"IPONumberResult", 0x10CC, 188, 188, false},
    {"IPOMatchNumberResult", 0x10CD, 208, 208, false},
    {"ShareholderSpecPrivilege", 0x10D9, 36, 36, false},
    {"Market", 0x1067, 64, 64, false},
    {"ETFFile", 0x1008, 216, 216, false},
    {"ETFBasket", 0x100A, 200, 200, false},
    {"InvestorPositionLimit", 0x10DB, 144, 144, false},
    {"SZSEImcParams", 0x10D6, 32, 32, false},
    {"SZSEImcExchangeRate", 0x10D7, 32, 32, false},
    {"SZSEHKPriceTickInfo", 0x10D8, 40, 40, false},
    {"LofFundInfo", 0x10E4, 88, 88, false},
    {"PledgePosition", 0x10A2, 112, 112, true},
    {"PledgeInfo", 0x10A3, 208, 208, false},
    {"SystemNodeInfo", 0x10E3, 44, 44, false},
    {"StandardBondPosition", 0x10A7, 100, 100, true},
    {"PrematurityRepoOrder", 0x10AE, 256, 256, true},
    {"NegoOrder", 0x10E5, 552, 552, true},
    {"NegoOrderAction", 0x10E7, 348, 348, true},
    {"NegoTrade", 0x10E9, 240, 240, true},
    {"NegotiationParam", 0x10EB, 88, 88, false},
};

// QryRspInfoField: RequestID, FieldID, pad, ErrorID, EndFlag, pad.
std::string envelope(int rid, std::uint16_t field_id, int error_id, char end_flag) {
  // Starting from 16 zero bytes leaves the padding at 6 to 7 and 13 to 15 zero. The gap after the
  // two-byte FieldID puts the int ErrorID on offset 8.
  std::string e(16, '\0');
  put_int(e, 0, rid);
  put_u16(e, 4, field_id);
  put_int(e, 8, error_id);
  e[12] = end_flag;
  return e;
}

// The same id goes into the envelope and onto the record leaf, so an unknown id given here is
// refused as a FieldID and not as a mismatch between the two. A nonzero error_id turns the package
// into an error that still carries a record.
std::string record_package(int rid, std::uint16_t field_id, const std::string& set, int error_id = 0) {
  return raw_package(kAnswer, {{kEnvelopeId, envelope(rid, field_id, error_id, '0')}, {field_id, set}}, 1);
}
// The closing package has the end flag '3' and no record leaf, which is why its callback gets a
// null record.
std::string end_package(int rid, std::uint16_t field_id) {
  return raw_package(kAnswer, {{kEnvelopeId, envelope(rid, field_id, 0, '3')}}, 1);
}

// One expected callback. There is no field for the presence of the info argument because
// expect_calls requires it for every call, successful ones included.
struct Expect {
  std::string name;
  bool has_record;
  std::string record;
  int error_id;
  std::string msg;
  int rid;
  bool last;
};

// The ASSERTs in here return from this helper only, and the calling test goes on. A caller that
// indexes r.events afterwards needs its own check.
void expect_calls(const Recorder& r, const std::vector<Expect>& calls) {
  ASSERT_EQ(r.events.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    const Event& e = r.events[i];
    const Expect& x = calls[i];
    EXPECT_EQ(e.name, x.name);
    EXPECT_EQ(e.has_record, x.has_record);
    // Compared only when a record is due. For a null record the has_record comparison above
    // already says everything.
    if (x.has_record) {
      EXPECT_EQ(e.record, x.record);
    }
    ASSERT_TRUE(e.has_info);
    EXPECT_EQ(e.error_id, x.error_id);
    // All 81 bytes are compared, so leftovers behind the text would fail as well as a wrong text.
    EXPECT_EQ(e.error_msg, msg81(x.msg));
    EXPECT_EQ(e.request_id, x.rid);
    EXPECT_EQ(e.last, x.last);
  }
}

// (By value: a reference to a temporary name would look to the compiler like
// the reference returned.)
const Query& query(std::string_view name) {
  for (const Query& q : kQueries)
    if (name == q.name) return q;
  // Marks the test as failed without ending it, so a valid reference still has to be returned.
  ADD_FAILURE() << name;
  return kQueries[0];
}

struct Record {
  std::string set;       // the result field's bytes
  std::string expected;  // the structure the callback should get
};

// Builds wire bytes for a query and, from the layout tables and not from the decoder, the
// structure that should come out. Different seeds give different bytes, which lets a test tell
// records apart.
Record make_record(const Query& q, unsigned seed) {
  const std::string set_name = std::string("QrySearch") + q.name + "Set";
  auto it = tables().fields.find(set_name);
  EXPECT_NE(it, tables().fields.end()) << set_name;
  Record r;
  // The pattern has no NUL, so each text fills its whole width and the expected copy is cut to one
  // character less. A column of 5 bytes yields 4 characters and a NUL.
  r.set = pattern(q.set_size, seed);
  // Avoids dereferencing the end iterator after the failure reported above. The expected structure
  // then stays empty.
  if (it == tables().fields.end()) return r;
  EXPECT_EQ(it->second.size, q.set_size);
  const Layout api = api_layout(std::string("CVeloZeph") + q.name + "Field");
  EXPECT_EQ(api.size, q.struct_size);
  // The last argument ignores case, so a column pairs with its member even where the two spellings
  // differ in upper and lower case.
  r.expected = expected_api(api, it->second, r.set, true);
  return r;
}

TEST(QueryAnswers, TwoRecordsThenTheEndThroughTheQueryFlow) {
  const Query& q = query("TradingAccount");
  const Record a = make_record(q, 1), b = make_record(q, 2);
  // Written to a flow with its writer and read back as the API object reads it.
  VeloBase::ZephFlow flow(1, {.first_segment_size = 64 * 1024, .later_segment_size = 64 * 1024, .name = "query"});
  VeloBase::ZephFlowWriter writer(&flow, false);
  // Writes one package: envelope first, then the record if there is one. add_field returns the
  // place for the leaf's data, which is filled before end() is called.
  auto write = [&](char end_flag, const std::string* set) {
    VeloBase::ZephNode* root = writer.begin(kAnswer);
    const std::string e = envelope(9, q.field_id, 0, end_flag);
    std::memcpy(root->add_field(kEnvelopeId, 16), e.data(), 16);
    if (set != nullptr)
      std::memcpy(root->add_field(q.field_id, static_cast<std::uint16_t>(set->size())), set->data(), set->size());
    writer.end();
  };
  write('0', &a.set);
  // A zero byte as end flag means "more to come" just as '0' does: this record must also arrive
  // with last false.
  write('\0', &b.set);
  write('3', nullptr);

  VeloBase::CachedFlow::Iterator reader(&flow, nullptr, nullptr);
  Recorder r;
  // A null pointer from read_package ends the loop. Each package must be delivered by itself, and
  // the recorder collects the calls across all three.
  while (VeloBase::ZephNode::Header* p = VeloBase::ZephFlow::read_package(reader))
    EXPECT_EQ(decode::dispatch_answer(QR, p, &r, r), DecodeResult::Delivered);
  expect_calls(r, {{"OnRspQryTradingAccount", true, a.expected, 0, kSuccess, 9, false},
                   {"OnRspQryTradingAccount", true, b.expected, 0, kSuccess, 9, false},
                   {"OnRspQryTradingAccount", false, "", 0, kSuccess, 9, true}});
}

TEST(QueryAnswers, ErrorsCarryTheErrorTextTablesTextAndCloseTheAnswer) {
  const Query& q = query("TradingAccount");
  const Record a = make_record(q, 1);
  struct Case {
    const char* what;
    std::string package;
    int error_id;
    std::string text;
  };
  // Codes 10 and -3 have no text of their own and fall back to "Unknown Error"; -3 also shows that
  // negative codes count as errors. The short record would be malformed with code 0, but here the
  // error is delivered, so the code has to be looked at before the record leaf.
  const Case cases[] = {
      {"code without text", raw_package(kAnswer, {{kEnvelopeId, envelope(9, q.field_id, 10, '0')}}), 10, "Unknown Error"},
      {"code with text", raw_package(kAnswer, {{kEnvelopeId, envelope(9, q.field_id, 310, '0')}}), 310,
       "QXL:\xC3\xDC\xC2\xEB\xB2\xBB\xD5\xFD\xC8\xB7"},  // QXL:密码不正确
      {"negative code", raw_package(kAnswer, {{kEnvelopeId, envelope(9, q.field_id, -3, '3')}}), -3, "Unknown Error"},
      {"error with a record", record_package(9, q.field_id, a.set, 256), 256,
       "QXL:\xBD\xBB\xD2\xD7\xCB\xF9\xCE\xB4\xB3\xF5\xCA\xBC\xBB\xAF"},  // QXL:交易所未初始化
      {"error with a short record", record_package(9, q.field_id, a.set.substr(0, 10), 1), 1,
       "QXL:\xCF\xB5\xCD\xB3\xC4\xDA\xB2\xBF\xB4\xED\xCE\xF3"},  // QXL:系统内部错误
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    EXPECT_EQ(run(QR, c.package, &r, r), DecodeResult::Delivered);
    // One call per package, with no record even where one was sent, and last is true although most
    // of these envelopes carry the flag '0': an error closes the answer by itself.
    expect_calls(r, {{"OnRspQryTradingAccount", false, "", c.error_id, c.text, 9, true}});
  }
}

TEST(QueryAnswers, EveryQueryIsChosenByFieldIdAndFilledByColumnName) {
  int rid = 100;
  for (const Query& q : kQueries) {
    SCOPED_TRACE(q.name);
    ++rid;
    // The request id serves as the seed, so neighbouring queries get different bytes as well as
    // different ids.
    const Record rec = make_record(q, static_cast<unsigned>(rid));
    const std::string callback = std::string("OnRspQry") + q.name;
    Recorder r;
    EXPECT_EQ(run(QR, record_package(rid, q.field_id, rec.set), &r, r), DecodeResult::Delivered);
    EXPECT_EQ(run(QR, end_package(rid, q.field_id), &r, r), DecodeResult::Delivered);
    expect_calls(r, {{callback, true, rec.expected, 0, kSuccess, rid, false}, {callback, false, "", 0, kSuccess, rid, true}});
    // expect_calls cannot stop this test, so this check protects the events[0] accesses below.
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events[0].structure, std::string("CVeloZeph") + q.name + "Field");
    const Layout api = api_layout(r.events[0].structure);
    const Member* bu = api.find("BusinessUnitID");
    // Checked in both directions: a structure that gains or loses BusinessUnitID fails until its
    // row in kQueries is changed.
    EXPECT_EQ(bu != nullptr, q.business_unit_empty);
    if (bu != nullptr) {
      // The wire pattern contains no zero byte, so a blank member proves that no column was copied
      // into it.
      EXPECT_EQ(r.events[0].record.substr(bu->offset, bu->bytes), std::string(bu->bytes, '\0'));
    }

    // A record leaf one byte short (last in the package), or under another id: dropped.
    for (const std::string& bad :
         {record_package(rid, q.field_id, rec.set.substr(0, q.set_size - 1)),
          raw_package(kAnswer, {{kEnvelopeId, envelope(rid, q.field_id, 0, '0')},
                                {static_cast<std::uint16_t>(q.field_id - 1), rec.set}}),
          raw_package(kAnswer, {{kEnvelopeId, envelope(rid, q.field_id, 0, '0')}})})
      expect_silent(QR, bad, DecodeResult::Malformed);
  }
}

TEST(QueryAnswers, ReorderedSetsLandByName) {
  // QrySearchTradeSet: PbuID at 129 and OrderRef at 224 of 232; CVeloZephTradeField has PbuID
  // after TradingDay and OrderRef before AccountID.
  const Query& q = query("Trade");
  // Zeros everywhere but in the chosen columns: the texts written below get their NUL from this
  // fill, and a value found in the structure can only come from its own column.
  std::string set(232, '\0');
  std::memcpy(set.data() + 129, "PBU1", 4);
  put_int(set, 224, 77);
  std::memcpy(set.data() + 140, "LOC", 3);  // OrderLocalID
  set[220] = 'C';                              // CurrencyID
  Recorder r;
  ASSERT_EQ(run(QR, record_package(1, q.field_id, set), &r, r), DecodeResult::Delivered);
  const Layout trade = api_layout("CVeloZephTradeField");
  const std::string& rec = r.events.at(0).record;
  // The explicit length 5 keeps the trailing NUL in the expected string; without it the literal
  // would end after "PBU1" and the comparison would fail.
  EXPECT_EQ(rec.substr(trade.find("PbuID")->offset, 5), std::string("PBU1\0", 5));
  int order_ref = 0;
  // The record is a string of bytes, so the int is copied out instead of being read through a cast
  // pointer, which could be misaligned.
  std::memcpy(&order_ref, rec.data() + trade.find("OrderRef")->offset, 4);
  EXPECT_EQ(order_ref, 77);
  EXPECT_EQ(rec.substr(trade.find("OrderLocalID")->offset, 4), std::string("LOC\0", 4));
  EXPECT_EQ(rec[trade.find("CurrencyID")->offset], 'C');

  // QrySearchConditionOrderSet: ForceCloseReason at 466, DiscountCouponID at 492 of 536.
  const Query& c = query("ConditionOrder");
  std::string cset(536, '\0');
  cset[466] = 'F';
  put_int(cset, 492, 1234);
  // A fresh recorder, so that at(0) below is this query's record and not the trade's.
  Recorder rc;
  ASSERT_EQ(run(QR, record_package(2, c.field_id, cset), &rc, rc), DecodeResult::Delivered);
  // Positions in the structure come from the layout model, while those in the set are typed above.
  // The two differ in size, 528 against 536 bytes, so a plain block copy would not do.
  const Layout cond = api_layout("CVeloZephConditionOrderField");
  const std::string& crec = rc.events.at(0).record;
  EXPECT_EQ(crec[cond.find("ForceCloseReason")->offset], 'F');
  int coupon = 0;
  std::memcpy(&coupon, crec.data() + cond.find("DiscountCouponID")->offset, 4);
  EXPECT_EQ(coupon, 1234);
}

TEST(QueryAnswers, WhatIsDropped) {
  const Query& q = query("Exchange");
  const Record rec = make_record(q, 3);
  struct Case {
    const char* what;
    AnswerFlow flow;
    std::string package;
    DecodeResult result;
  };
  // Unknown stands for a flow, message or FieldID that leads to no query, Malformed for a missing,
  // short or wrongly tagged envelope. The envelope of 15 bytes lacks only a padding byte and is
  // still refused.
  const Case cases[] = {
      {"FieldID of a parameter", QR, record_package(1, 0x1001, rec.set), DecodeResult::Unknown},
      {"FieldID outside the queries", QR, record_package(1, 0x1080, rec.set), DecodeResult::Unknown},
      {"FieldID of a super-user result", QR, record_package(1, 0x1082, rec.set), DecodeResult::Unknown},
      {"FieldID of a result no operation reads", QR, record_package(1, 0x1003, rec.set), DecodeResult::Unknown},
      {"end with an unknown FieldID", QR, end_package(1, 0x1080), DecodeResult::Unknown},
      {"no envelope", QR, raw_package(kAnswer, {}), DecodeResult::Malformed},
      {"envelope one byte short", QR, raw_package(kAnswer, {{kEnvelopeId, envelope(1, q.field_id, 0, '3').substr(0, 15)}}),
       DecodeResult::Malformed},
      {"envelope under another id", QR, raw_package(kAnswer, {{0xFF04, envelope(1, q.field_id, 0, '3')}}),
       DecodeResult::Malformed},
      {"query answer on the trading dialogue flow", AnswerFlow::UserResponse, end_package(1, q.field_id),
       DecodeResult::Unknown},
      {"query answer on the private flow", AnswerFlow::Private, end_package(1, q.field_id), DecodeResult::Unknown},
      {"another message on the query flow", QR, raw_package(0x1009, {{kEnvelopeId, envelope(1, q.field_id, 0, '3')}}),
       DecodeResult::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_silent(c.flow, c.package, c.result);
  }

  // No callback object: consumed, nothing called.
  HooksOnly h;
  // Delivered is expected without a callback object too, so the result says that the package was
  // understood, not that somebody was called. The empty event list also shows that query answers
  // trigger no hook.
  EXPECT_EQ(run(QR, record_package(1, q.field_id, rec.set), nullptr, h), DecodeResult::Delivered);
  EXPECT_EQ(run(QR, end_package(1, q.field_id), nullptr, h), DecodeResult::Delivered);
  EXPECT_TRUE(h.r.events.empty());
}

TEST(QueryAnswers, FurtherLeavesAfterTheRecordAreNotRead) {
  const Query& q = query("Market");
  const Record rec = make_record(q, 4);
  // Another seed gives the second leaf different bytes, so a decoder that used the last matching
  // leaf would hand out the wrong record.
  const Record other = make_record(q, 5);
  Recorder r;
  const std::string package = raw_package(
      kAnswer, {{kEnvelopeId, envelope(3, q.field_id, 0, '0')}, {q.field_id, rec.set}, {q.field_id, other.set}});
  EXPECT_EQ(run(QR, package, &r, r), DecodeResult::Delivered);
  // Exactly one call with the first record is expected. Its last is false because the end flag is
  // '0'; the extra leaf neither adds a call nor closes the answer.
  expect_calls(r, {{"OnRspQryMarket", true, rec.expected, 0, kSuccess, 3, false}});
}

}  // namespace
