// Decoding of answers, error returns and pushes: every row of the decoder
// table, and packages that must be dropped.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "oeapi/package_builder.h"
#include "oeapi/recording_spi.h"
#include "orderapi/trader_dispatch.h"

using namespace ZIVOZUVUVERU;
using dispatch::FlowKind;
using oetest::bytes_of;

namespace {

// Matches by exact text, case included. Null means that the field has no such member, so a caller
// must test the result before using it, as filled does.
const meta::MemberInfo* member(const wire::FieldInfo& field, const char* name) {
  for (const meta::MemberInfo& m : field.member_list())
    if (std::strcmp(m.name, name) == 0) return &m;
  return nullptr;
}

// A field whose every byte is 'A' (texts without NUL), with the request id set.
std::vector<char> filled(const wire::FieldInfo& field, int request_id) {
  // With 'A' in every byte no text has a terminator, so a decoder that relied on finding one would
  // be caught. A number becomes a pattern whose first byte is 'A', which the row test looks for.
  std::vector<char> bytes(field.size, 'A');
  // Written after the fill so that it replaces the 'A's. A field without this member keeps them
  // throughout.
  if (const meta::MemberInfo* rid = member(field, "UserRequestID"))
    std::memcpy(bytes.data() + rid->offset, &request_id, sizeof(int));
  return bytes;
}

// The structure starts zeroed and the copy stops one byte short of the member, so the text ends in
// NUL however long it is.
std::vector<char> result(int error_id, const char* text) {
  wire::ZephRspInfoField info{};
  info.ErrorID = error_id;
  std::strncpy(info.ErrorMsg, text, sizeof(info.ErrorMsg) - 1);
  return bytes_of(info);
}

}  // namespace

TEST(Dispatch, EveryRowReachesItsCallbackWithItsStructureAndRequestId) {
  oetest::PackageBuilder packages;
  // Pins the size of the table: adding or removing a row fails here until the number is changed
  // too.
  ASSERT_EQ(dispatch::dispatch_row_count(), 38);
  for (int i = 0; i < dispatch::dispatch_row_count(); ++i) {
    const dispatch::DispatchRow& row = dispatch::dispatch_row(i);
    SCOPED_TRACE(row.callback);
    // A recorder for each row, so that exactly one recorded call can be demanded below.
    oetest::RecordingSpi spi;
    // Each row has its own id, 1000 for the first and 1037 for the last, so an id kept from an
    // earlier row cannot pass.
    const int rid = 1000 + i;
    std::vector<std::pair<std::uint16_t, std::vector<char>>> leaves = {{row.field->id, filled(*row.field, rid)}};
    // An answer needs the result leaf 0x0106 beside its data; a push carries its data leaf alone.
    if (row.answer) leaves.push_back({0x0106, result(17, "rejected")});
    ASSERT_TRUE(dispatch::dispatch(row.flow, packages.make(row.message_id, leaves), &spi));
    auto calls = spi.calls();
    ASSERT_EQ(calls.size(), 1u);
    const oetest::Call& call = calls[0];
    EXPECT_EQ(call.name, row.callback);
    // Here the error text comes out of the row's own field, so it is a run of 'A's and not
    // "rejected". The structure checks further down are skipped for this row.
    if (row.message_id == dispatch::kRspError) {
      EXPECT_EQ(call.request_id, rid);
      EXPECT_TRUE(call.last);
      EXPECT_EQ(call.error_msg.size(), 80u);  // a text without NUL is cut to N - 1
      continue;
    }
    if (row.answer) {
      EXPECT_EQ(call.request_id, rid);
      EXPECT_EQ(call.error_id, 17);
      EXPECT_EQ(call.error_msg, "rejected");
    }
    // Every member arrived from the wire member of the same name: texts cut to
    // N - 1 characters, BusinessUnitID empty, numbers as sent.
    const meta::StructInfo* api = row.field->api;
    ASSERT_NE(api, nullptr);
    // Must hold before the loop, which reads the recorded bytes at the offsets of the API
    // structure.
    ASSERT_EQ(call.data.size(), api->size);
    for (const meta::MemberInfo& m : api->member_list()) {
      const char* at = call.data.data() + m.offset;
      if (m.kind == meta::Kind::Text) {
        const std::size_t expected = std::strcmp(m.name, "BusinessUnitID") == 0 ? 0 : m.size - 1;
        // strnlen stops at the end of the member, so a missing NUL yields m.size and fails,
        // without reading into the next member.
        EXPECT_EQ(strnlen(at, m.size), expected) << m.name;
      } else {
        // Comparing the first byte suits one-byte codes and wider numbers alike; a member left at
        // zero fails.
        EXPECT_EQ(static_cast<unsigned char>(at[0]), 'A') << m.name;
      }
    }
  }
}

TEST(Dispatch, MalformedOrMisplacedPackagesAreDroppedWithoutCallback) {
  oetest::PackageBuilder packages;
  // One recorder serves the whole table, so a callback made by any case shows in the check after
  // the loop.
  oetest::RecordingSpi spi;
  wire::ZephInputOrderField order{};
  order.UserRequestID = 42;
  wire::ZephOrderField pushed{};
  struct Case {
    const char* what;
    FlowKind flow;
    std::uint16_t message;
    std::vector<std::pair<std::uint16_t, std::vector<char>>> leaves;
  };
  // 0x2001 is an answer that needs leaves 0x0400 and 0x0106 on the dialogue flow; 0x2002 is a push
  // that needs leaf 0x0401 on the private flow. The cases break these conditions in turn.
  const Case cases[] = {
      {"answer without its result", FlowKind::UserResponse, 0x2001, {{0x0400, bytes_of(order)}}},
      {"answer with a short result", FlowKind::UserResponse, 0x2001,
       {{0x0400, bytes_of(order)}, {0x0106, std::vector<char>(40, 0)}}},
      {"answer on the private flow", FlowKind::Private, 0x2001, {{0x0400, bytes_of(order)}, {0x0106, result(0, "")}}},
      {"push on the dialogue flow", FlowKind::UserResponse, 0x2002, {{0x0401, bytes_of(pushed)}}},
      {"push on the public flow", FlowKind::Public, 0x2002, {{0x0401, bytes_of(pushed)}}},
      {"push without its field", FlowKind::Private, 0x2002, {}},
      {"push with a 4-byte leaf", FlowKind::Private, 0x2002, {{0x0401, std::vector<char>(4, 'x')}}},
      {"push with another field id", FlowKind::Private, 0x2002, {{0x0400, std::vector<char>(552, 'x')}}},
      {"unknown message", FlowKind::UserResponse, 0x7777, {{0x0400, bytes_of(order)}}},
      {"error without its field", FlowKind::UserResponse, 0x0001, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(dispatch::dispatch(c.flow, packages.make(c.message, c.leaves), &spi));
  }
  // Has to come before the well-formed answers, because the second of them does reach the
  // recorder.
  EXPECT_TRUE(spi.calls().empty());
  // The same answer, well-formed, is delivered; also without a callback object.
  EXPECT_TRUE(dispatch::dispatch(FlowKind::UserResponse,
                                 packages.make(0x2001, {{0x0400, bytes_of(order)}, {0x0106, result(0, "")}}), nullptr));
  EXPECT_TRUE(dispatch::dispatch(FlowKind::UserResponse,
                                 packages.make(0x2001, {{0x0400, bytes_of(order)}, {0x0106, result(3, "x")}}), &spi));
  // Both well-formed packages were accepted, but the first had no callback object, so one call is
  // recorded and it sits at index 0.
  ASSERT_EQ(spi.count("OnRspOrderInsert"), 1);
  EXPECT_EQ(spi.calls()[0].request_id, 42);
}

TEST(Dispatch, OrderAnswerKeepsTextsWholeAndBusinessUnitEmpty) {
  oetest::PackageBuilder packages;
  oetest::RecordingSpi spi;
  wire::ZephInputOrderField w{};
  w.UserRequestID = 42;
  std::strcpy(w.InvestorID, "A1");
  // Set on the wire only to show that it is discarded: the API structure must come out with this
  // text empty.
  std::strcpy(w.BusinessUnitID, "X9");
  std::memset(w.SecurityID, '7', sizeof(w.SecurityID) - 1);  // 30 characters and the NUL
  w.LimitPrice = 10.25;
  w.VolumeTotalOriginal = 300;
  ASSERT_TRUE(dispatch::dispatch(FlowKind::UserResponse,
                                 packages.make(0x2001, {{0x0400, bytes_of(w)}, {0x0106, result(9, "no")}}), &spi));
  // Kept in a named variable because order below is a reference obtained from it.
  const oetest::Call call = spi.wait("OnRspOrderInsert");
  const auto& order = call.as<CVeloZephInputOrderField>();
  EXPECT_STREQ(order.InvestorID, "A1");
  EXPECT_STREQ(order.BusinessUnitID, "");
  EXPECT_EQ(std::string(order.SecurityID), std::string(30, '7'));
  // 10.25 has an exact binary form, so plain equality is enough.
  EXPECT_EQ(order.LimitPrice, 10.25);
  EXPECT_EQ(order.VolumeTotalOriginal, 300);
  EXPECT_EQ(call.request_id, 42);
  EXPECT_EQ(call.error_id, 9);
}
