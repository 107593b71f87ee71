#pragma once
// Golden order-entry packages, offsets written out by hand: the requests the golden tests
// send (login, order insert, ReqQryOrder) and the exact bytes each must become. Shared by
// the encoder tests (written into a flow) and the API tests (as the test front records them).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "orderapi/VeloZephTraderApiStruct.h"

namespace oetest {

// Writes bytes into an expected image.
inline void put(std::string& image, std::size_t at, const void* data, std::size_t n) {
  std::memcpy(image.data() + at, data, n);
}
inline void put_text(std::string& image, std::size_t at, const char* text) {
  put(image, at, text, std::strlen(text));
}
template <class T>
inline void put_value(std::string& image, std::size_t at, T value) {
  put(image, at, &value, sizeof value);
}

// Sets a text member; the text may fill all N bytes (then without a NUL).
template <std::size_t N>
void set_member(char (&member)[N], const char* text) {
  std::memset(member, 0, N);
  std::memcpy(member, text, std::min(std::strlen(text), N));
}

struct GoldenField {
  std::uint16_t id;
  std::string data;
};

// A whole package on flow 1: package header, root header, then each field as a leaf header
// and its data.
inline std::string golden_package(std::uint16_t message, std::initializer_list<GoldenField> fields,
                                  std::uint32_t sequence_no = 1) {
  std::string body;
  for (const GoldenField& f : fields) {
    std::string leaf(8, '\0');
    leaf[1] = 1;
    const auto size = static_cast<std::uint16_t>(f.data.size());
    put_value<std::uint16_t>(leaf, 2, f.id);
    put_value<std::uint16_t>(leaf, 4, size);
    put_value<std::uint16_t>(leaf, 6, size);
    body += leaf + f.data;
  }
  std::string p(16, '\0');
  const auto root = static_cast<std::uint16_t>(body.size());
  put_value<std::uint16_t>(p, 0, 8 + root);  // body length
  put_value<std::uint16_t>(p, 2, 1);         // flow id
  put_value<std::uint32_t>(p, 4, sequence_no);
  put_value<std::uint16_t>(p, 10, message);  // root: in place, container
  put_value<std::uint16_t>(p, 12, root);
  put_value<std::uint16_t>(p, 14, root);
  return p + body;
}

// ---- Login: defaults, version text and the local end filled in where the caller left them empty.

inline ZIVOZUVUVERU::CVeloZephReqUserLoginField golden_login() {
  ZIVOZUVUVERU::CVeloZephReqUserLoginField login{};
  set_member(login.LogInAccount, "000100000001");
  login.LogInAccountType = '1';
  set_member(login.DepartmentID, "0001");
  set_member(login.Password, "secret");
  set_member(login.UserProductInfo, "prod");
  set_member(login.InterfaceProductInfo, "caller's own text");
  set_member(login.OuterIPAddress, "192.168.0.9");
  login.DeviceType = '2';
  return login;
}

// The 736-byte ZephReqUserLoginField of golden_login() with the local address `ip` and `mac`.
inline std::string golden_login_field(int request_id, const char* ip, const char* mac) {
  std::string f(736, '\0');
  put_value<int>(f, 0, request_id);
  put_text(f, 4, "000100000001");
  f[25] = '1';
  put_text(f, 26, "0001");
  f[37] = '0';                                  // AuthMode left NUL
  put_text(f, 38, "secret");
  put_text(f, 79, "prod");
  put_text(f, 90, "4.0.3_20220222.17:32:44");   // always the API's version
  put_text(f, 379, ip);                         // InnerIPAddress left empty
  put_text(f, 395, "192.168.0.9");              // OuterIPAddress as given
  put_text(f, 411, mac);                        // MacAddress left empty
  f[432] = '0';                                 // Lang left NUL
  f[732] = '2';
  return f;
}

// ---- Order insert: the investor as business unit, long texts cut.

inline ZIVOZUVUVERU::CVeloZephInputOrderField golden_order() {
  ZIVOZUVUVERU::CVeloZephInputOrderField order{};
  order.ExchangeID = '1';
  set_member(order.InvestorID, "A1");
  set_member(order.BusinessUnitID, "X9");
  set_member(order.ShareholderID, "A123456789");
  set_member(order.SecurityID, "123456789012345678901234567890");  // 30 characters: whole
  order.Direction = '0';
  order.LimitPrice = 10.25;
  order.VolumeTotalOriginal = 300;
  order.OrderPriceType = '2';
  order.TimeCondition = '3';
  order.VolumeCondition = '1';
  order.Operway = 'a';
  order.OrderRef = 12345;
  order.LotType = '0';
  set_member(order.OrderSysID, "SYS0000000000000000000000");   // 25 characters into char[21]
  order.CondCheck = '0';
  set_member(order.GTDate, "20240102");
  order.ForceCloseReason = '0';
  set_member(order.CreditDebtID, "CD1");
  order.CreditQuotaType = '1';
  order.DiscountCouponID = 4242;
  set_member(order.SInfo, "0123456789012345678901234567890123456789");  // no NUL within the member
  order.IInfo = -7;
  return order;
}

// The 200-byte ZephInputOrderField of golden_order().
inline std::string golden_order_field(int request_id) {
  std::string f(200, '\0');
  put_value<int>(f, 0, request_id);
  f[4] = '1';
  put_text(f, 5, "A1");
  put_text(f, 21, "A1");  // BusinessUnitID := InvestorID; X9 goes nowhere
  put_text(f, 37, "A123456789");
  put_text(f, 48, "123456789012345678901234567890");
  f[79] = '0';
  put_value<double>(f, 80, 10.25);
  put_value<int>(f, 88, 300);
  f[92] = '2', f[93] = '3', f[94] = '1', f[95] = 'a';
  put_value<int>(f, 96, 12345);
  f[100] = '0';
  put_text(f, 101, "SYS00000000000000000");  // 20 characters and the NUL
  f[122] = '0';
  put_text(f, 123, "20240102");
  f[132] = '0';
  put_text(f, 133, "CD1");
  f[154] = '1';
  put_value<int>(f, 156, 4242);
  put_text(f, 160, "01234567890123456789012345678901");  // 32 characters and the NUL
  put_value<int>(f, 196, -7);
  return f;
}

// ---- ReqQryOrder: the investor in place of the business unit.

inline ZIVOZUVUVERU::CVeloZephQryOrderField golden_query_order() {
  ZIVOZUVUVERU::CVeloZephQryOrderField q{};
  q.ExchangeID = '1';
  set_member(q.InvestorID, "0001");
  set_member(q.BusinessUnitID, "X9");
  set_member(q.SecurityID, "600000");
  set_member(q.ShareholderID, "A000000001");
  set_member(q.OrderSysID, "OS5");
  set_member(q.InsertTimeStart, "09:30:00");
  set_member(q.InsertTimeEnd, "15:00:00");
  set_member(q.SInfo, "s");
  q.IInfo = 6;
  q.IsCancel = 1;
  return q;
}

// The whole 196-byte 0xFFEE package of golden_query_order().
inline std::string golden_query_order_package(int request_id, std::uint32_t sequence_no = 1) {
  std::string envelope(8, '\0');
  put_value<int>(envelope, 0, request_id);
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
  return golden_package(0xFFEE, {{0xFF01, envelope}, {0x1035, p}}, sequence_no);
}

}  // namespace oetest
