// Golden bytes of the login, order insert, order action, connection-information and
// ReqQryOrder packages, offsets written out by hand.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "orderapi/encoders/package_reader.h"
#include "orderapi/request_encoders.h"
#include "support/oe_golden.h"

namespace {

using namespace ZIVOZUVUVERU;
using oetest::Package;
using oetest::put_text;
using oetest::put_value;
using oetest::RequestFlow;
using oetest::set_member;

// Wraps one field's expected data in a complete package, so that the tests compare headers and
// lengths along with the field.
std::string one_field_package(std::uint16_t message, std::uint16_t field_id, const std::string& field) {
  return oetest::golden_package(message, {{field_id, field}});
}

}  // namespace

// The login structure here leaves the address members to the encoder, which takes them from its
// last argument.
TEST(GoldenBytes, LoginFillsDefaultsVersionAndLocalAddressWhenEmpty) {
  RequestFlow flow;
  ASSERT_EQ(encode::ReqUserLogin(flow.writer(), oetest::golden_login(), 77, {"10.1.2.3", 4567, "AA-BB-CC-DD-EE-0F"}), 0);
  Package p = flow.only();
  // The 736-byte field and 24 bytes around it; checked first because a wrong size reads more
  // plainly than a mismatch of whole packages.
  EXPECT_EQ(p.bytes.size(), 760u);
  EXPECT_EQ(p.bytes, one_field_package(0x1002, 0x0107, oetest::golden_login_field(77, "10.1.2.3", "AA-BB-CC-DD-EE-0F")));
}

// The counterpart: values set by the caller win over the local address passed in.
TEST(GoldenBytes, LoginKeepsTheCallersAddressMacAndCodes) {
  CVeloZephReqUserLoginField login{};
  login.AuthMode = '2';
  login.Lang = '1';
  set_member(login.InnerIPAddress, "172.16.1.1");
  set_member(login.MacAddress, "01-02-03-04-05-06");
  set_member(login.InterfaceProductInfo, "0123456789012345678901234567890123456789");  // longer than the member
  RequestFlow flow;
  ASSERT_EQ(encode::ReqUserLogin(flow.writer(), login, -5, {"10.1.2.3", 4567, "AA-BB-CC-DD-EE-0F"}), 0);
  // Starts zeroed, so every byte not written below is also an expectation.
  std::string f(736, '\0');
  put_value<int>(f, 0, -5);
  f[37] = '2';
  // The API's version text is expected here although the caller filled InterfaceProductInfo: its
  // digits appear nowhere in the expected field.
  put_text(f, 90, "4.0.3_20220222.17:32:44");
  put_text(f, 379, "172.16.1.1");
  put_text(f, 411, "01-02-03-04-05-06");
  f[432] = '1';
  EXPECT_EQ(flow.only().bytes, one_field_package(0x1002, 0x0107, f));

  // No local address known: the members stay empty; over-long local texts are cut.
  RequestFlow none;
  CVeloZephReqUserLoginField empty{};
  ASSERT_EQ(encode::ReqUserLogin(none.writer(), empty, 1, {}), 0);
  const std::string leaf = none.only().leaves.at(0).data;
  EXPECT_EQ(leaf.substr(379, 16), std::string(16, '\0'));
  EXPECT_EQ(leaf.substr(411, 21), std::string(21, '\0'));
  RequestFlow longer;
  // Cut to the member's width less one: 19 characters to 15 in the 16-byte address, 24 to 20 in
  // the 21-byte MAC member.
  ASSERT_EQ(encode::ReqUserLogin(longer.writer(), empty, 1, {"1234567890123456789", 0, "0123456789abcdefghijKLMN"}), 0);
  const std::string cut = longer.only().leaves.at(0).data;
  // The NUL is appended separately because a string built from a literal ends before its
  // terminator, and the comparison must include it.
  EXPECT_EQ(cut.substr(379, 16), std::string("123456789012345") + '\0');
  EXPECT_EQ(cut.substr(411, 21), std::string("0123456789abcdefghij") + '\0');
}

// Compares a whole order package, then repeats the request with one text changed to show the cut.
TEST(GoldenBytes, OrderInsertSendsTheInvestorAsBusinessUnitAndCutsLongTexts) {
  CVeloZephInputOrderField order = oetest::golden_order();
  RequestFlow flow;
  ASSERT_EQ(encode::ReqOrderInsert(flow.writer(), order, 42), 0);
  Package p = flow.only();
  EXPECT_EQ(p.bytes.size(), 224u);
  EXPECT_EQ(p.bytes, one_field_package(0x2000, 0x0400, oetest::golden_order_field(42)));

  // A SecurityID of 31 characters is cut to 30 and NUL-terminated.
  set_member(order.SecurityID, "1234567890123456789012345678901");
  RequestFlow cut;
  ASSERT_EQ(encode::ReqOrderInsert(cut.writer(), order, 42), 0);
  // The member takes 31 bytes from offset 48, so the last digit gives way to the NUL.
  EXPECT_EQ(cut.only().leaves.at(0).data.substr(48, 31), std::string("123456789012345678901234567890") + '\0');
}

// Each member gets a value of its own, so two swapped members would show up in the comparison.
TEST(GoldenBytes, OrderAction) {
  CVeloZephInputOrderActionField action{};
  action.ExchangeID = '2';
  action.FrontID = 3;
  action.SessionID = 0x12345678;
  action.OrderRef = 99;
  set_member(action.OrderSysID, "S1");
  action.ActionFlag = '0';
  action.OrderActionRef = 100;
  set_member(action.CancelOrderSysID, "C2");
  action.Operway = 'b';
  set_member(action.SInfo, "note");
  action.IInfo = 11;
  RequestFlow flow;
  ASSERT_EQ(encode::ReqOrderAction(flow.writer(), action, 8), 0);
  std::string f(108, '\0');
  put_value<int>(f, 0, 8);
  f[4] = '2';
  put_value<int>(f, 8, 3);
  put_value<int>(f, 12, 0x12345678);
  put_value<int>(f, 16, 99);
  put_text(f, 20, "S1");
  // The next int starts at 44, so bytes 42 and 43 are alignment and stay zero.
  f[41] = '0';
  put_value<int>(f, 44, 100);
  put_text(f, 48, "C2");
  f[69] = 'b';
  put_text(f, 70, "note");
  put_value<int>(f, 104, 11);
  Package p = flow.only();
  EXPECT_EQ(p.bytes.size(), 132u);
  EXPECT_EQ(p.bytes, one_field_package(0x2004, 0x0404, f));
}

// This request has no caller's structure; apart from the request id, its contents come from the
// local address argument.
TEST(GoldenBytes, ConnectionInfoCarriesTheLocalEnd) {
  RequestFlow flow;
  ASSERT_EQ(encode::ReqGetConnectionInfo(flow.writer(), 3, {"127.0.0.1", 40001, "00-11-22-33-44-55"}), 0);
  std::string f(68, '\0');
  put_value<int>(f, 0, 3);
  put_text(f, 4, "127.0.0.1");
  // The port goes out as a four-byte int, directly after the 16 bytes of the address.
  put_value<int>(f, 20, 40001);
  put_text(f, 44, "00-11-22-33-44-55");  // outer address and port at 24 and 40 stay zero
  EXPECT_EQ(flow.only().bytes, one_field_package(0x1000, 0x0006, f));
}

TEST(GoldenBytes, QueryOrder) {
  RequestFlow flow;
  ASSERT_EQ(encode::ReqQryOrder(flow.writer(), oetest::golden_query_order(), 7), 0);
  const std::string expected = oetest::golden_query_order_package(7);
  // Checks the expected package itself, 40 bytes ahead of a 156-byte parameter field, so a mistake
  // in the helper is not blamed on the encoder.
  EXPECT_EQ(expected.size(), 196u);
  EXPECT_EQ(flow.only().bytes, expected);
}

// Writes all three requests before reading any, mixing query and trading packages, so a wrong
// length in one would spoil the reading of the next. The sequence number runs on across both
// kinds.
TEST(GoldenBytes, ConsecutiveRequestsAreWholePackagesInOrder) {
  RequestFlow flow;
  CVeloZephQryExchangeField exchange{};
  exchange.ExchangeID = '2';
  CVeloZephUserLogoutField logout{};
  ASSERT_EQ(encode::ReqQryExchange(flow.writer(), exchange, 1), 0);
  ASSERT_EQ(encode::ReqUserLogout(flow.writer(), logout, 2), 0);
  ASSERT_EQ(encode::ReqQryExchange(flow.writer(), exchange, 3), 0);
  Package p;
  ASSERT_TRUE(flow.next(p));
  EXPECT_EQ(p.bytes.size(), 41u);  // a one-byte parameter field
  EXPECT_EQ(p.sequence_no, 1u);
  // The parameter data of a query starts at byte 40, after the envelope and the header leaf.
  EXPECT_EQ(p.bytes[40], '2');
  ASSERT_TRUE(flow.next(p));
  EXPECT_EQ(p.message, 0x1004);
  EXPECT_EQ(p.sequence_no, 2u);
  ASSERT_TRUE(flow.next(p));
  // The request id is the first value in the query's header leaf, whose data starts at byte 24.
  EXPECT_EQ(oetest::int_at(p.bytes, 24), 3);
  EXPECT_EQ(p.sequence_no, 3u);
  // Nothing may follow the third package, not even a stray remainder.
  EXPECT_FALSE(flow.next(p));
}
