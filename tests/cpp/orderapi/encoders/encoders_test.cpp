// The request encoders: every trading request and every query written into a request flow
// and read back. Expected ids, sizes, offsets and golden bytes are transcribed here by hand;
// the encoders' own lists are used only to call them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "orderapi/encoders/package_reader.h"
#include "support/oe_query_table.h"
#include "support/wire_table.h"
#include "orderapi/VeloZephTraderApiStructMeta.h"
#include "orderapi/request_encoders.h"

namespace {

using namespace ZIVOZUVUVERU;
using meta::Kind;
using meta::StructInfo;
using oetest::int_at;
using oetest::Package;
using oetest::put_text;
using oetest::put_value;
using oetest::kQueries;
using oetest::QueryRow;
using oetest::RequestFlow;
using oetest::u16_at;

// The local end given to the login and connection-information encoders, the only ones that take an
// address. Being at namespace scope, it is usable in the lambdas below without a capture.
const encode::LocalAddress kLocal{"10.1.2.3", 4567, "AA-BB-CC-DD-EE-0F"};

// Calls an encoder with a structure given as bytes.
struct Encoder {
  const StructInfo* api;  // null: the request takes no structure
  // The arguments are the flow to write to, the structure's bytes and the request id. The pointer
  // must address at least api->size bytes laid out as that structure; with a null api it is
  // ignored. The result is the encoder's own, and the tests take 0 as success.
  std::function<int(VeloBase::ZephFlowWriter&, const void*, int)> call;
};

// Maps an operation name to its encoder, so that the tests can drive differently typed encoders
// from tables of names. It is built once, on first use. Lookups go through at(), so a name missing
// here throws and fails the test.
const std::map<std::string, Encoder>& encoders() {
  static const std::map<std::string, Encoder> all = [] {
    std::map<std::string, Encoder> m;
    // Written out by hand because there is no structure to cast to, which the macros below need.
    m["ReqGetConnectionInfo"] = {nullptr, [](VeloBase::ZephFlowWriter& w, const void*, int rid) {
                                   return encode::ReqGetConnectionInfo(w, rid, kLocal);
                                 }};
// The list supplies an id and a wire type too, but the macro drops both, so that no expected value
// can slip in from the encoders' side. LOGIN differs from REQ in passing the local address.
#define LOGIN(Op, Id, Wire, S)                                                                 \
  m[#Op] = {&meta::StructMeta<S>::info, [](VeloBase::ZephFlowWriter& w, const void* p, int rid) { \
              return encode::Op(w, *static_cast<const S*>(p), rid, kLocal);                    \
            }};
#define REQ(Op, Id, Wire, S)                                                                   \
  m[#Op] = {&meta::StructMeta<S>::info, [](VeloBase::ZephFlowWriter& w, const void* p, int rid) { \
              return encode::Op(w, *static_cast<const S*>(p), rid);                            \
            }};
// All names derive from E: Order gives the key ReqQryOrder, the structure CVeloZephQryOrderField
// and the encoder encode::ReqQryOrder. The remaining arguments of the list entry are swallowed by
// the ellipsis.
#define QRY(E, ...)                                                                               \
  m["ReqQry" #E] = {&meta::StructMeta<CVeloZephQry##E##Field>::info,                             \
                    [](VeloBase::ZephFlowWriter& w, const void* p, int rid) {                    \
                      return encode::ReqQry##E(w, *static_cast<const CVeloZephQry##E##Field*>(p), rid); \
                    }};
    // The pair list takes two macros; both are QRY, since a query is called the same way whichever
    // one its entry uses.
    VELO_TRADER_REQUESTS(LOGIN, REQ)
    VELO_QRY_PAIRS(QRY, QRY)
#undef LOGIN
#undef REQ
#undef QRY
    return m;
  }();
  return all;
}

// A structure's bytes, zeroed.
std::string blank(const StructInfo* s) { return std::string(s ? s->size : 0, '\0'); }

// Writes a text into the member found by name, clearing its full width first so that no tail of a
// longer earlier text survives. A failed ASSERT leaves only this helper, and the calling test runs
// on.
void set_text(std::string& rec, const StructInfo* s, const char* member, const char* text) {
  const meta::MemberInfo* m = s->find(member);
  ASSERT_NE(m, nullptr) << member;
  // Strictly less, so that at least one NUL remains after the text.
  ASSERT_LT(std::strlen(text), m->size);
  std::memset(rec.data() + m->offset, 0, m->size);
  std::memcpy(rec.data() + m->offset, text, std::strlen(text));
}

// The search resumes one character after each hit, so overlapping matches count as well: AA occurs
// twice in AAA.
std::size_t occurrences(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// One expected trading request. The request id offset counts from the start of the field's data;
// it is mostly 0, but ReqUserPasswordUpdate has it at 100 and ReqInquiryNodeFundAssignment at 40.
struct TradingRow {
  // Position of the operation in the API class, 9 to 28; the test also builds a distinct request
  // id from it.
  int slot;
  const char* op;
  std::uint16_t message, field;
  std::uint32_t size, request_id_at;
  bool business_unit;  // the wire field has BusinessUnitID
};

// Message id, field id and size, offset of UserRequestID, BusinessUnitID present.
const TradingRow kTrading[] = {
    {9, "ReqGetConnectionInfo", 0x1000, 0x0006, 68, 0, false},
    {10, "ReqUserLogin", 0x1002, 0x0107, 736, 0, false},
    {11, "ReqUserLogout", 0x1004, 0x0109, 20, 0, false},
    {12, "ReqUserPasswordUpdate", 0x100F, 0x010c, 104, 100, false},
    {13, "ReqInputDeviceSerial", 0x1013, 0x0116, 280, 0, false},
    {14, "ReqOrderInsert", 0x2000, 0x0400, 200, 0, true},
    {15, "ReqOrderAction", 0x2004, 0x0404, 108, 0, false},
    {16, "ReqCondOrderInsert", 0x2008, 0x0500, 296, 0, true},
    {17, "ReqCondOrderAction", 0x200C, 0x0502, 76, 0, false},
    {18, "ReqNegoOrderInsert", 0x2015, 0x0419, 264, 0, true},
    {19, "ReqNegoOrderAction", 0x2019, 0x041d, 88, 0, false},
    {20, "ReqTransferFund", 0x1017, 0x0600, 184, 0, false},
    {21, "ReqTransferPosition", 0x101B, 0x0602, 104, 92, true},
    {22, "ReqInquiryJZFund", 0x1015, 0x060d, 40, 24, false},
    {23, "ReqInquiryBankAccountFund", 0x101F, 0x061a, 80, 0, false},
    {24, "ReqInquiryMaxOrderVolume", 0x2013, 0x8001, 128, 0, true},
    {25, "ReqInquiryTradeConcentration", 0x1029, 0x8011, 120, 0, true},
    {26, "ReqModifyOpenPosCost", 0x1025, 0x0622, 88, 0, true},
    {27, "ReqInputNodeFundAssignment", 0x1021, 0x0412, 136, 0, false},
    {28, "ReqInquiryNodeFundAssignment", 0x1023, 0x0415, 44, 40, false},
};

}  // namespace

// Each row is checked twice, against the encoders' published table and against a package really
// written, so the table and the writing code cannot drift apart unseen.
TEST(TradingRequests, IdsSizesAndRequestIdOfAllTwenty) {
  // Fatal, because the loop indexes both tables with the same i.
  ASSERT_EQ(encode::trading_requests().size(), std::size(kTrading));
  for (std::size_t i = 0; i < std::size(kTrading); ++i) {
    const TradingRow& row = kTrading[i];
    SCOPED_TRACE(row.op);
    // The encoders' table says the same.
    const encode::TradingRequest& listed = encode::trading_requests()[i];
    EXPECT_STREQ(listed.operation, row.op);
    EXPECT_EQ(listed.message_id, row.message);
    EXPECT_EQ(listed.field->id, row.field);
    EXPECT_EQ(listed.field->size, row.size);
    EXPECT_EQ(listed.request_id_offset, row.request_id_at);

    // A new flow for each row, which is why the sequence number is 1 every time.
    RequestFlow flow;
    const Encoder& e = encoders().at(row.op);
    const std::string request = blank(e.api);
    // Distinct per row, 0x5A5A0009 for slot 9, so a value left from another request or a plain
    // zero cannot pass for it.
    const int rid = 0x5A5A0000 + row.slot;
    ASSERT_EQ(e.call(flow.writer(), request.data(), rid), 0);
    Package p = flow.only();
    // Three nested lengths: ReqUserLogout with its 20-byte field makes 44 bytes in all, a body
    // length of 36 and a root length of 28. The leaf takes eight bytes on top of its data.
    EXPECT_EQ(p.bytes.size(), 24 + row.size);
    EXPECT_EQ(u16_at(p.bytes, 0), 16 + row.size);  // body length
    EXPECT_EQ(p.flow_id, 1);
    EXPECT_EQ(p.sequence_no, 1u);
    EXPECT_EQ(p.message, row.message);
    EXPECT_EQ(p.root_length, 8 + row.size);
    ASSERT_EQ(p.leaves.size(), 1u);
    EXPECT_EQ(p.leaves[0].tag, row.field);
    ASSERT_EQ(p.leaves[0].data.size(), row.size);
    EXPECT_EQ(int_at(p.leaves[0].data, row.request_id_at), rid);
    if (row.slot == 9 || row.slot == 10) continue;  // fill members of their own (golden tests)
    // A zeroed structure gives a zeroed field apart from the request id.
    std::string rest = p.leaves[0].data;
    // The id is the one value expected in a blank request, so it is wiped before the rest is
    // compared with zeros.
    std::memset(rest.data() + row.request_id_at, 0, 4);
    EXPECT_EQ(rest, std::string(row.size, '\0'));
  }
}

// Puts one marker in InvestorID and another in BusinessUnitID, then counts both in the field
// written. Counting needs no offsets, so one loop serves all the layouts.
TEST(TradingRequests, BusinessUnitCarriesTheInvestorAndNeverTheCallersValue) {
  for (const TradingRow& row : kTrading) {
    const Encoder& e = encoders().at(row.op);
    // With no investor in the structure there is nothing to copy, so the table must not claim a
    // business unit for such a request.
    if (e.api == nullptr || e.api->find("InvestorID") == nullptr) {
      EXPECT_FALSE(row.business_unit) << row.op;
      continue;
    }
    SCOPED_TRACE(row.op);
    std::string request = blank(e.api);
    set_text(request, e.api, "InvestorID", "INV7");
    // Some structures may lack the member while their wire field has it, so the marker is set only
    // where there is room for it.
    if (e.api->find("BusinessUnitID")) set_text(request, e.api, "BusinessUnitID", "BUX9");
    RequestFlow flow;
    ASSERT_EQ(e.call(flow.writer(), request.data(), 1), 0);
    const std::string leaf = flow.only().leaves.at(0).data;
    // Two hits mean InvestorID itself plus its copy in BusinessUnitID; one hit means the wire
    // field has just the investor.
    EXPECT_EQ(occurrences(leaf, "INV7"), row.business_unit ? 2u : 1u);
    EXPECT_EQ(occurrences(leaf, "BUX9"), 0u);
  }
}

// A query is sent as two leaves under one common message id: a small header with the request id
// and the parameter field's id, then the parameter field. The query is thus told apart by the
// field id and not by the message.
TEST(QueryRequests, EnvelopeParameterFieldAndReplacedMemberOfAllFortySix) {
  ASSERT_EQ(encode::query_requests().size(), std::size(kQueries));
  for (std::size_t i = 0; i < std::size(kQueries); ++i) {
    const QueryRow& row = kQueries[i];
    SCOPED_TRACE(row.op);
    const encode::QueryRequest& listed = encode::query_requests()[i];
    EXPECT_STREQ(listed.operation, row.op);
    EXPECT_EQ(listed.param->id, row.param);
    EXPECT_EQ(listed.param->size, row.size);
    // Fatal, as are the counts of the structure below, because row.from and row.replaced index
    // these member arrays.
    ASSERT_EQ(listed.param->member_count, row.members);

    const Encoder& e = encoders().at(row.op);
    ASSERT_EQ(e.api->member_count, row.members);
    // The empty investor is the edge case: BusinessUnitID must then go out as zeros and not fall
    // back to the caller's BUX9.
    for (const char* investor : {"INV0001", ""}) {
      std::string query = blank(e.api);
      // Member numbers in the table start at 1, and replaced is 0 for a query without such a
      // member; hence the - 1 in the indexing.
      if (row.replaced) {
        EXPECT_STREQ(e.api->members[row.from - 1].name, "InvestorID");
        EXPECT_STREQ(e.api->members[row.replaced - 1].name, "BusinessUnitID");
        set_text(query, e.api, "InvestorID", investor);
        set_text(query, e.api, "BusinessUnitID", "BUX9");
      }
      RequestFlow flow;
      const int rid = -1000 - row.slot;  // passed through, negative included
      ASSERT_EQ(e.call(flow.writer(), query.data(), rid), 0);
      Package p = flow.only();
      // Sixteen bytes more than a trading request of equal size: the header leaf has eight bytes
      // of data and eight of its own overhead.
      EXPECT_EQ(p.bytes.size(), 40 + row.size);
      EXPECT_EQ(u16_at(p.bytes, 0), 32 + row.size);
      EXPECT_EQ(p.message, 0xFFEE);
      EXPECT_EQ(p.root_length, 24 + row.size);
      ASSERT_EQ(p.leaves.size(), 2u);
      EXPECT_EQ(p.leaves[0].tag, 0xFF01);
      ASSERT_EQ(p.leaves[0].data.size(), 8u);
      EXPECT_EQ(int_at(p.leaves[0].data, 0), rid);
      EXPECT_EQ(u16_at(p.leaves[0].data, 4), row.param);
      EXPECT_EQ(u16_at(p.leaves[0].data, 6), 0);
      EXPECT_EQ(p.leaves[1].tag, row.param);
      ASSERT_EQ(p.leaves[1].data.size(), row.size);
      EXPECT_EQ(p.leaves[1].offset, 40u);
      const std::string& param = p.leaves[1].data;
      if (row.replaced == 0) {
        EXPECT_EQ(param, std::string(row.size, '\0'));
        // No investor was put into this query, so a second pass would only repeat the first.
        break;
      }
      // Both the replaced member and the InvestorID member carry the investor's text.
      const std::string expected = std::string(investor) + std::string(16 - std::strlen(investor), '\0');
      // Comparing all 16 bytes checks the padding too: INV0001 must be followed by nine NULs.
      EXPECT_EQ(param.substr(listed.param->members[row.from - 1].offset, 16), expected);
      EXPECT_EQ(param.substr(listed.param->members[row.replaced - 1].offset, 16), expected);
      // Searches the whole package, so the header leaf is covered as well.
      EXPECT_EQ(occurrences(p.bytes, "BUX9"), 0u);
    }
  }
}

// Every member of every request structure, filled to the last byte of its width (texts
// without a NUL), arrives in the wire member of the same name at its typed offset; texts are cut to N - 1 bytes
// and NUL-terminated; bytes that belong to no member stay zero.
TEST(RequestEncoders, CopyEveryMemberByName) {
  // Pairs each operation with its wire field so that one loop handles both families. The
  // connection-information request is left out because it has no structure to fill.
  std::vector<std::pair<const char*, const wire::FieldInfo*>> fields;
  for (const auto& r : encode::trading_requests())
    if (std::string(r.operation) != "ReqGetConnectionInfo") fields.emplace_back(r.operation, r.field);
  for (const auto& q : encode::query_requests()) fields.emplace_back(q.operation, q.param);
  ASSERT_EQ(fields.size(), 19u + 46u);

  // Members that the encoder may set by itself; comparing them with the caller's bytes would fail,
  // so the login golden tests check them.
  const std::vector<std::string> filled_by_api = {"AuthMode", "InterfaceProductInfo", "Lang"};
  for (const auto& [op, field] : fields) {
    SCOPED_TRACE(op);
    const Encoder& e = encoders().at(op);
    std::string request = blank(e.api);
    int k = 0;
    for (const meta::MemberInfo& m : e.api->member_list()) {
      char* at = request.data() + m.offset;
      ++k;
      switch (m.kind) {
        // The letter changes from member to member, B for the first and C for the second, so a
        // text copied from its neighbour shows. The letters repeat after 26 members.
        case Kind::Text: std::memset(at, 'A' + k % 26, m.size); break;
        case Kind::Char: *at = static_cast<char>('a' + k % 26); break;
        // The numbers are chosen to need more than their lowest byte, 301 for the first member
        // here, so a copy that is too narrow is caught.
        case Kind::Short: { short v = static_cast<short>(300 + k); std::memcpy(at, &v, 2); break; }
        case Kind::Int: { int v = 100000 * k + 7; std::memcpy(at, &v, 4); break; }
        // Already beyond 32 bits at k = 1, so a copy through an int would lose the upper half.
        case Kind::Int64: { long long v = 10000000000LL * k; std::memcpy(at, &v, 8); break; }
        case Kind::Double: { double v = k + 0.25; std::memcpy(at, &v, 8); break; }
        case Kind::UInt16: { unsigned short v = static_cast<unsigned short>(k); std::memcpy(at, &v, 2); break; }
      }
    }
    RequestFlow flow;
    ASSERT_EQ(e.call(flow.writer(), request.data(), 0), 0);
    Package p = flow.only();
    // The last leaf is the data field in both families: the only leaf of a trading request, the
    // second of a query.
    const std::string& leaf = p.leaves.back().data;
    ASSERT_EQ(leaf.size(), field->size);

    // Offsets and widths as typed from the dictionary; a query parameter's PARAM<k> is the
    // structure's k-th member.
    const velotest::WireField& typed = velotest::wire_field(field->name);
    ASSERT_EQ(typed.size, leaf.size());
    // Without members the loop below would check nothing and still pass.
    ASSERT_FALSE(typed.members.empty());
    std::string covered(leaf.size(), '\0');
    for (const velotest::WireMember& w : typed.members) {
      // Marked before the two skips below, so that members left uncompared are not taken for
      // padding in the final loop.
      std::fill_n(covered.begin() + w.offset, w.bytes, '\1');
      if (w.name == "UserRequestID") continue;
      if (std::find(filled_by_api.begin(), filled_by_api.end(), w.name) != filled_by_api.end()) continue;
      std::string name = w.name;
      if (name.rfind("PARAM", 0) == 0) {
        // PARAM12 becomes 12 and so names members[11]. The check that follows keeps a number
        // beyond the structure from indexing past its end.
        const unsigned k = static_cast<unsigned>(std::stoul(name.substr(5)));
        ASSERT_LE(k, e.api->member_count) << name;
        name = e.api->members[k - 1].name;
      }
      // The substitution comes after the PARAM lookup, so it also applies to query fields, whose
      // wire names do not show BusinessUnitID.
      const meta::MemberInfo* source = e.api->find(name == "BusinessUnitID" ? "InvestorID" : name);
      ASSERT_NE(source, nullptr) << w.name;
      const std::string got = leaf.substr(w.offset, w.bytes);
      if (w.kind == "text") {
        // The narrower side decides: with 31 bytes on both, 30 characters are copied; from 16 into
        // 21, only 15. The rest of the wire member must be NUL.
        const std::size_t n = std::min<std::size_t>(w.bytes, source->size) - 1;
        std::string want(w.bytes, '\0');
        std::memcpy(want.data(), request.data() + source->offset, n);
        EXPECT_EQ(got, want) << w.name;
      } else {
        // Numbers and single characters are neither cut nor widened, so equal widths and equal raw
        // bytes suffice, whatever the type.
        ASSERT_EQ(w.bytes, source->size) << w.name;
        EXPECT_EQ(got, request.substr(source->offset, source->size)) << w.name;
      }
    }
    // Gaps come from alignment, such as bytes 5 to 7 of the order action field, between a one-byte
    // member at 4 and an int at 8. Stale memory must not be sent in them.
    for (std::size_t b = 0; b < leaf.size(); ++b) {
      if (!covered[b]) {
        EXPECT_EQ(leaf[b], 0) << "padding byte " << b;
      }
    }
  }
}
