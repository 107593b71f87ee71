// Golden bytes of the login, order insert, order action, connection-information and
// ReqQryOrder packages, offsets written out by hand.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "oeencode/package_reader.h"
#include "orderapi/request_encoders.h"

namespace {

using namespace ZIVOZUVUVERU;
using oetest::Package;
using oetest::put_text;
using oetest::put_value;
using oetest::RequestFlow;

// N is deduced from the array, so the whole member is cleared and the copy cannot run past it. A
// text of 25 characters set into char[21] leaves its first 21 and no terminator, which is how the
// tests hand unterminated texts to the encoders.
template <std::size_t N>
void set(char (&member)[N], const char* text) {
  std::memset(member, 0, N);
  std::memcpy(member, text, std::min(std::strlen(text), N));  // may fill all N bytes, no NUL
}

// The length of data becomes the size in the leaf header, so data must already have the full wire
// size, with padding and unused members as zero bytes.
struct Field {
  std::uint16_t id;
  std::string data;
};

// A whole package on flow 1 with sequence number 1: package header, root header, then each
// field as a leaf header and its data.
std::string package(std::uint16_t message, std::initializer_list<Field> fields) {
  std::string body;
  for (const Field& f : fields) {
    // A leaf header takes 8 bytes: a 1 in byte 1 marks it as a leaf, the id is at 2, and the data
    // size stands twice, at 4 and 6. Byte 0 stays zero.
    std::string leaf(8, '\0');
    leaf[1] = 1;
    const auto size = static_cast<std::uint16_t>(f.data.size());
    put_value<std::uint16_t>(leaf, 2, f.id);
    put_value<std::uint16_t>(leaf, 4, size);
    put_value<std::uint16_t>(leaf, 6, size);
    body += leaf + f.data;
  }
  std::string p(16, '\0');
  // Counts the leaves with their headers but not the root's own 8 bytes. For a login field of 736
  // bytes root is 744, the body length written next is 752, and the whole package has 760 bytes.
  const auto root = static_cast<std::uint16_t>(body.size());
  put_value<std::uint16_t>(p, 0, 8 + root);  // body length
  put_value<std::uint16_t>(p, 2, 1);         // flow id
  put_value<std::uint32_t>(p, 4, 1);         // sequence number
  put_value<std::uint16_t>(p, 10, message);  // root: in place, container
  put_value<std::uint16_t>(p, 12, root);
  put_value<std::uint16_t>(p, 14, root);
  return p + body;
}

// The result is 24 bytes longer than the field: 8 each for the package, root and leaf headers.
std::string one_field_package(std::uint16_t message, std::uint16_t field_id, const std::string& field) {
  return package(message, {{field_id, field}});
}

}  // namespace

TEST(GoldenBytes, LoginFillsDefaultsVersionAndLocalAddressWhenEmpty) {
  CVeloZephReqUserLoginField login{};
  set(login.LogInAccount, "000100000001");
  login.LogInAccountType = '1';
  set(login.DepartmentID, "0001");
  set(login.Password, "secret");
  set(login.UserProductInfo, "prod");
  set(login.InterfaceProductInfo, "caller's own text");
  set(login.OuterIPAddress, "192.168.0.9");
  login.DeviceType = '2';
  // The expected package carries sequence number 1, so each comparison with it needs a new flow
  // holding a single request.
  RequestFlow flow;
  ASSERT_EQ(encode::ReqUserLogin(flow.writer(), login, 77, {"10.1.2.3", 4567, "AA-BB-CC-DD-EE-0F"}), 0);

  // Starting from zeros makes each byte not set below part of the check: padding and unused
  // members must be sent as zero. The local port 4567 has no place in this field.
  std::string f(736, '\0');
  put_value<int>(f, 0, 77);
  put_text(f, 4, "000100000001");
  f[25] = '1';
  put_text(f, 26, "0001");
  f[37] = '0';                                  // AuthMode left NUL
  put_text(f, 38, "secret");
  put_text(f, 79, "prod");
  // The caller's InterfaceProductInfo is set above but must not appear; this text takes its place.
  put_text(f, 90, "4.0.3_20220222.17:32:44");   // always the API's version
  put_text(f, 379, "10.1.2.3");                 // InnerIPAddress left empty
  put_text(f, 395, "192.168.0.9");              // OuterIPAddress as given
  put_text(f, 411, "AA-BB-CC-DD-EE-0F");        // MacAddress left empty
  f[432] = '0';                                 // Lang left NUL
  f[732] = '2';
  Package p = flow.only();
  EXPECT_EQ(p.bytes.size(), 760u);
  EXPECT_EQ(p.bytes, one_field_package(0x1002, 0x0107, f));
}

// The counterpart of the test above: codes and addresses that the caller fills in win over the
// defaults and the local end, while the version text still replaces the caller's.
TEST(GoldenBytes, LoginKeepsTheCallersAddressMacAndCodes) {
  CVeloZephReqUserLoginField login{};
  login.AuthMode = '2';
  login.Lang = '1';
  set(login.InnerIPAddress, "172.16.1.1");
  set(login.MacAddress, "01-02-03-04-05-06");
  set(login.InterfaceProductInfo, "0123456789012345678901234567890123456789");  // longer than the member
  RequestFlow flow;
  ASSERT_EQ(encode::ReqUserLogin(flow.writer(), login, -5, {"10.1.2.3", 4567, "AA-BB-CC-DD-EE-0F"}), 0);
  std::string f(736, '\0');
  // The id goes out as a signed 4-byte number; a negative one is sent unchanged.
  put_value<int>(f, 0, -5);
  f[37] = '2';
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
  // Compares the full width of the member, 16 bytes here and 21 for the MAC, so leftovers behind a
  // leading NUL would be noticed.
  EXPECT_EQ(leaf.substr(379, 16), std::string(16, '\0'));
  EXPECT_EQ(leaf.substr(411, 21), std::string(21, '\0'));
  RequestFlow longer;
  // The address has 19 characters for 16 bytes and the MAC 24 for 21, so 15 and 20 are kept and
  // the last byte of each member is NUL.
  ASSERT_EQ(encode::ReqUserLogin(longer.writer(), empty, 1, {"1234567890123456789", 0, "0123456789abcdefghijKLMN"}), 0);
  const std::string cut = longer.only().leaves.at(0).data;
  // Appending the NUL makes it count in the comparison, so the terminator itself is checked and
  // not just the visible text.
  EXPECT_EQ(cut.substr(379, 16), std::string("123456789012345") + '\0');
  EXPECT_EQ(cut.substr(411, 21), std::string("0123456789abcdefghij") + '\0');
}

TEST(GoldenBytes, OrderInsertSendsTheInvestorAsBusinessUnitAndCutsLongTexts) {
  CVeloZephInputOrderField order{};
  order.ExchangeID = '1';
  set(order.InvestorID, "A1");
  set(order.BusinessUnitID, "X9");
  set(order.ShareholderID, "A123456789");
  set(order.SecurityID, "123456789012345678901234567890");  // 30 characters: whole
  order.Direction = '0';
  order.LimitPrice = 10.25;
  order.VolumeTotalOriginal = 300;
  order.OrderPriceType = '2';
  order.TimeCondition = '3';
  order.VolumeCondition = '1';
  order.Operway = 'a';
  order.OrderRef = 12345;
  order.LotType = '0';
  set(order.OrderSysID, "SYS0000000000000000000000");   // 25 characters into char[21]
  order.CondCheck = '0';
  set(order.GTDate, "20240102");
  order.ForceCloseReason = '0';
  set(order.CreditDebtID, "CD1");
  order.CreditQuotaType = '1';
  order.DiscountCouponID = 4242;
  set(order.SInfo, "0123456789012345678901234567890123456789");  // no NUL within the member
  order.IInfo = -7;
  RequestFlow flow;
  ASSERT_EQ(encode::ReqOrderInsert(flow.writer(), order, 42), 0);

  std::string f(200, '\0');
  put_value<int>(f, 0, 42);
  f[4] = '1';
  put_text(f, 5, "A1");
  put_text(f, 21, "A1");  // BusinessUnitID := InvestorID; X9 goes nowhere
  put_text(f, 37, "A123456789");
  put_text(f, 48, "123456789012345678901234567890");
  f[79] = '0';
  put_value<double>(f, 80, 10.25);
  put_value<int>(f, 88, 300);
  // Four one-byte codes lie side by side, which brings the following int to offset 96 without
  // padding.
  f[92] = '2', f[93] = '3', f[94] = '1', f[95] = 'a';
  put_value<int>(f, 96, 12345);
  f[100] = '0';
  put_text(f, 101, "SYS00000000000000000");  // 20 characters and the NUL
  f[122] = '0';
  put_text(f, 123, "20240102");
  f[132] = '0';
  put_text(f, 133, "CD1");
  f[154] = '1';
  // CreditQuotaType ends at 154 and this int starts at 156, so byte 155 is padding and must be
  // zero. The same holds for bytes 193 to 195, between the 33-byte text at 160 and the int at 196.
  put_value<int>(f, 156, 4242);
  put_text(f, 160, "01234567890123456789012345678901");  // 32 characters and the NUL
  put_value<int>(f, 196, -7);
  Package p = flow.only();
  EXPECT_EQ(p.bytes.size(), 224u);
  EXPECT_EQ(p.bytes, one_field_package(0x2000, 0x0400, f));

  // A SecurityID of 31 characters is cut to 30 and NUL-terminated.
  set(order.SecurityID, "1234567890123456789012345678901");
  // A flow of its own, so that the package read back is the one with the longer SecurityID.
  RequestFlow cut;
  ASSERT_EQ(encode::ReqOrderInsert(cut.writer(), order, 42), 0);
  // Offsets 48 to 78 are the whole member; Direction follows at 79. The cut must therefore leave
  // the NUL in the last byte and not spill over.
  EXPECT_EQ(cut.only().leaves.at(0).data.substr(48, 31), std::string("123456789012345678901234567890") + '\0');
}

TEST(GoldenBytes, OrderAction) {
  CVeloZephInputOrderActionField action{};
  action.ExchangeID = '2';
  action.FrontID = 3;
  // Four different bytes, so a swapped byte order or a shortened number would show.
  action.SessionID = 0x12345678;
  action.OrderRef = 99;
  set(action.OrderSysID, "S1");
  action.ActionFlag = '0';
  action.OrderActionRef = 100;
  set(action.CancelOrderSysID, "C2");
  action.Operway = 'b';
  set(action.SInfo, "note");
  action.IInfo = 11;
  RequestFlow flow;
  ASSERT_EQ(encode::ReqOrderAction(flow.writer(), action, 8), 0);
  // The zero fill also covers the gaps before the ints: bytes 5 to 7, 42 and 43, and 103.
  std::string f(108, '\0');
  put_value<int>(f, 0, 8);
  f[4] = '2';
  put_value<int>(f, 8, 3);
  put_value<int>(f, 12, 0x12345678);
  put_value<int>(f, 16, 99);
  put_text(f, 20, "S1");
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

TEST(GoldenBytes, ConnectionInfoCarriesTheLocalEnd) {
  RequestFlow flow;
  ASSERT_EQ(encode::ReqGetConnectionInfo(flow.writer(), 3, {"127.0.0.1", 40001, "00-11-22-33-44-55"}), 0);
  std::string f(68, '\0');
  put_value<int>(f, 0, 3);
  put_text(f, 4, "127.0.0.1");
  // The port is sent as a 4-byte number, here with the local port given to the encoder.
  put_value<int>(f, 20, 40001);
  put_text(f, 44, "00-11-22-33-44-55");  // outer address and port at 24 and 40 stay zero
  EXPECT_EQ(flow.only().bytes, one_field_package(0x1000, 0x0006, f));
}

// A query travels as two leaves: an envelope with the request id and the id of the parameter
// field, then the parameter field itself. The request id is therefore not among the parameters,
// unlike in the order requests.
TEST(GoldenBytes, QueryOrder) {
  CVeloZephQryOrderField q{};
  q.ExchangeID = '1';
  set(q.InvestorID, "0001");
  set(q.BusinessUnitID, "X9");
  set(q.SecurityID, "600000");
  set(q.ShareholderID, "A000000001");
  set(q.OrderSysID, "OS5");
  set(q.InsertTimeStart, "09:30:00");
  set(q.InsertTimeEnd, "15:00:00");
  set(q.SInfo, "s");
  q.IInfo = 6;
  q.IsCancel = 1;
  RequestFlow flow;
  ASSERT_EQ(encode::ReqQryOrder(flow.writer(), q, 7), 0);

  std::string envelope(8, '\0');
  put_value<int>(envelope, 0, 7);
  // Must equal the id of the second leaf below; bytes 6 and 7 of the envelope stay zero.
  put_value<std::uint16_t>(envelope, 4, 0x1035);
  std::string p(156, '\0');  // the parameter field
  p[0] = '1';
  put_text(p, 1, "0001");
  put_text(p, 17, "0001");  // PARAM3: the InvestorID in place of the business unit
  put_text(p, 33, "600000");
  put_text(p, 64, "A000000001");
  put_text(p, 75, "OS5");
  put_text(p, 96, "09:30:00");
  put_text(p, 105, "15:00:00");
  put_text(p, 114, "s");
  put_value<int>(p, 148, 6);
  put_value<int>(p, 152, 1);
  const std::string expected = package(0xFFEE, {{0xFF01, envelope}, {0x1035, p}});
  // Checks the hand-built value itself: 16 bytes of package and root headers, 8 + 8 for the
  // envelope and 8 + 156 for the parameters make 196.
  EXPECT_EQ(expected.size(), 196u);
  EXPECT_EQ(flow.only().bytes, expected);
}

// Two queries with a logout between them share one flow, so the sequence numbers must run 1, 2, 3
// across different kinds of request and each read must end exactly where the next package starts.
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
  // 16 bytes of headers, 16 for the envelope leaf and 8 + 1 for the parameter leaf make 41, so the
  // exchange code is the last byte, at 40.
  EXPECT_EQ(p.bytes.size(), 41u);  // a one-byte parameter field
  EXPECT_EQ(p.sequence_no, 1u);
  EXPECT_EQ(p.bytes[40], '2');
  ASSERT_TRUE(flow.next(p));
  EXPECT_EQ(p.message, 0x1004);
  EXPECT_EQ(p.sequence_no, 2u);
  ASSERT_TRUE(flow.next(p));
  // The envelope's data begins at 24, behind the package, root and leaf headers, and opens with
  // the request id.
  EXPECT_EQ(oetest::int_at(p.bytes, 24), 3);
  EXPECT_EQ(p.sequence_no, 3u);
  // Nothing may be left over once the three packages are read.
  EXPECT_FALSE(flow.next(p));
}
