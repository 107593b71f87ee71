/*
 * Answers requests and delivers market records for one multicast group. The request methods copy
 * their arguments to the heap and post them as events; handle_event takes the copies over on the
 * reactor thread, answers through the API object and sets flags in m_tables. OnRecv reads those
 * flags on the same thread to filter records, so the tables need no lock, while m_connected is
 * atomic because callers read it on their own threads. Records that pass are scaled when raw and
 * then pushed. A disconnect clears all flags, so subscriptions have to be made again afterwards.
 */
#include "level2api/lev2_multicast.h"

#include <cstring>

#include "level2api/VeloZephLev2MdApiImpl.h"
#include "level2api/lev2_datagram.h"

namespace VELOLEV2API {

namespace {

constexpr int kEventLogin = 10000;
constexpr int kEventLogout = 10001;
// The 16 answer kinds take up events 10002 to 10017, so a new event type has to lie outside that
// range.
constexpr int kEventSubscription = 10002;  // + the answer kind

// "QXL:正确" and "QXL:未知的交易所代码" in the texts' GB2312 form.
constexpr char kTextRight[] = "QXL:\xD5\xFD\xC8\xB7";
constexpr char kTextUnknownExchange[] = "QXL:\xCE\xB4\xD6\xAA\xB5\xC4\xBD\xBB\xD2\xD7\xCB\xF9\xB4\xFA\xC2\xEB";

// A copy of the caller's structure, which need not outlive the call that posted it.
struct LoginRequest {
  CVeloZephReqUserLoginField request;
  int request_id;
};
struct LogoutRequest {
  CVeloZephUserLogoutField request;
  int request_id;
};
// One subscription call with its codes in fixed slots. A single exchange holds for the whole list.
struct CodeList {
  int kind_op;
  int count;
  char exchange;
  std::vector<char> codes;  // count slots of kCodeSlot bytes
};

// Cuts the text to N - 1 characters and always terminates it; the source needs no terminator
// within that length. Bytes behind the terminator are not touched, which is why callers zero their
// structures first.
template <std::size_t N>
void copy_bounded(char (&to)[N], const char* from) {
  const std::size_t n = strnlen(from, N - 1);
  std::memcpy(to, from, n);
  to[n] = '\0';
}

// The six-digit value of a code; -1 when its first six characters are not all digits.
int code_index(const char* code) {
  // "600000" gives 600000 and "000001" gives 1, so a result stays within 0 to 999999, below
  // kTableSize. The loop ends at the first character that is no digit, so a short text is not read
  // past its terminator.
  int value = 0;
  for (int i = 0; i < 6; ++i) {
    if (code[i] < '0' || code[i] > '9') return -1;
    value = value * 10 + (code[i] - '0');
  }
  return value;
}

// A raw price: the member's bytes hold a signed 64-bit integer.
void price(double& member, long long divisor) {
  // A raw 12345 with divisor 1000 becomes 12.345. This may run only once per member: a second run
  // would take the bytes of the finished double for an integer.
  std::int64_t raw;
  std::memcpy(&raw, &member, sizeof(raw));
  member = static_cast<double>(raw) / static_cast<double>(divisor);
}
// Integer division drops the remainder: 1999 divided by 1000 gives 1.
void volume(long long& member, long long divisor) { member /= divisor; }

void convert(CVeloZephLev2MarketDataField& r, bool sse) {
  // The previous close has its own scale outside SSE: 10000, where the other prices below use
  // 1000000.
  price(r.PreClosePrice, sse ? 1000 : 10000);
  const long long p = sse ? 1000 : 1000000;
  for (double* m : {&r.OpenPrice, &r.AvgBidPrice, &r.AvgAskPrice, &r.HighestPrice, &r.LowestPrice, &r.LastPrice,
                    &r.BidPrice1, &r.BidPrice2, &r.BidPrice3, &r.BidPrice4, &r.BidPrice5, &r.BidPrice6, &r.BidPrice7,
                    &r.BidPrice8, &r.BidPrice9, &r.BidPrice10, &r.AskPrice1, &r.AskPrice2, &r.AskPrice3, &r.AskPrice4,
                    &r.AskPrice5, &r.AskPrice6, &r.AskPrice7, &r.AskPrice8, &r.AskPrice9, &r.AskPrice10, &r.IOPV})
    price(*m, p);
  // The close price is scaled only for SSE and the two limit prices only for the other exchange;
  // what is not listed for an exchange is handed on as received.
  if (sse) {
    price(r.ClosePrice, 1000);
  } else {
    price(r.UpperLimitPrice, 1000000);
    price(r.LowerLimitPrice, 1000000);
  }
  price(r.TotalValueTrade, sse ? 100000 : 10000);
  const long long v = sse ? 1000 : 100;
  for (long long* m : {&r.TotalVolumeTrade, &r.TotalBidVolume, &r.TotalAskVolume, &r.BidVolume1, &r.BidVolume2,
                       &r.BidVolume3, &r.BidVolume4, &r.BidVolume5, &r.BidVolume6, &r.BidVolume7, &r.BidVolume8,
                       &r.BidVolume9, &r.BidVolume10, &r.AskVolume1, &r.AskVolume2, &r.AskVolume3, &r.AskVolume4,
                       &r.AskVolume5, &r.AskVolume6, &r.AskVolume7, &r.AskVolume8, &r.AskVolume9, &r.AskVolume10})
    volume(*m, v);
}

// The exchanges differ in each scale here: a raw index value of 300000000 means 3000 for SSE and
// 300 for SZSE.
void convert(CVeloZephLev2IndexField& r, bool sse) {
  for (double* m : {&r.PreCloseIndex, &r.OpenIndex, &r.HighIndex, &r.LowIndex, &r.LastIndex, &r.CloseIndex})
    price(*m, sse ? 100000 : 1000000);
  price(r.Turnover, sse ? 10 : 10000);
  volume(r.TotalVolumeTraded, sse ? 100000 : 100);
}

template <class T>
void convert_trade(T& r, bool sse) {
  price(r.TradePrice, sse ? 1000 : 10000);
  volume(r.TradeVolume, sse ? 1000 : 100);
}
void convert(CVeloZephLev2TransactionField& r, bool sse) { convert_trade(r, sse); }
void convert(CVeloZephLev2ResendTransactionField& r, bool sse) { convert_trade(r, sse); }

template <class T>
void convert_order(T& r, bool sse) {
  price(r.Price, sse ? 1000 : 10000);
  volume(r.Volume, sse ? 1000 : 100);
}
void convert(CVeloZephLev2OrderDetailField& r, bool sse) { convert_order(r, sse); }
void convert(CVeloZephLev2ResendOrderDetailField& r, bool sse) { convert_order(r, sse); }

// Outside SSE only the total value and the three quantities are scaled; the remaining totals keep
// their received values. OnRecv uses a volume list divisor of 1 there to match.
void convert(CVeloZephLev2PHMarketDataField& r, bool sse) {
  if (sse) price(r.ClosePrice, 1000);
  price(r.TotalValueTrade, sse ? 100000 : 10000);
  for (long long* m : {&r.TotalVolumeTrade, &r.BidOrderQty, &r.AskOrderQty}) volume(*m, sse ? 1000 : 100);
  if (sse)
    for (long long* m : {&r.TotalBidVolume, &r.TotalAskVolume, &r.WithdrawBuyAmount, &r.WithdrawSellAmount})
      volume(*m, 1000);
}

// Only SSE records are changed; a record of the other exchange passes through as it came, even
// when marked raw.
void convert(CVeloZephLev2PHTransactionField& r, bool sse) {
  if (!sse) return;
  price(r.TradePrice, 1000);
  volume(r.TradeVolume, 1000);
  price(r.TradeMoney, 100000);
}

// A volume list copied out of the datagram (at most the 50 a snapshot keeps), converted when
// the record is raw. The count is handed on as received.
struct VolumeCopy {
  // The result of take points into this object, so the object has to live until the push call has
  // returned. Working on a copy leaves the datagram itself unchanged.
  std::int32_t volumes[CVeloZephLev2MdApiImpl::kMaxVolumes] = {};
  Lev2VolumeSide side;
  const Lev2VolumeSide* take(bool present, const Lev2VolumeList& list, bool raw, int divisor) {
    if (!present) return nullptr;
    const int n = list.copy_to(volumes, CVeloZephLev2MdApiImpl::kMaxVolumes);
    if (raw && divisor > 1)
      for (int i = 0; i < n; ++i) volumes[i] /= divisor;
    // With a received count of 80, count says 80 while volumes holds no more than 50 entries, so a
    // reader has to bound its loop by kMaxVolumes as well.
    side.count = list.count;
    side.volumes = volumes;
    return &side;
  }
};

}  // namespace

// The tables take 2 * 8 * 1,000,000 = 16,000,000 bytes and start at zero, which means nothing is
// subscribed.
MDMulticastSession::MDMulticastSession(CVeloZephLev2MdApiImpl* api, const char* group, const int& port,
                                       const char* interface, const char* source)
    : m_api(api),
      m_reactor(nullptr, VeloBase::ChannelReactor::kDefaultHotPeriodUs),
      m_tables(static_cast<std::size_t>(2 * kKinds) * kTableSize, 0) {
  m_handler = std::make_unique<VeloBase::UMulticastRecvHandler>(&m_reactor, this, kSilenceUs);
  m_handler->channel().multicast_socket().set_join_receive_buffer(kReceiveBuffer);
  // Init takes the source before the interface, the reverse of this constructor's order. Both are
  // plain strings, so the compiler would not notice a swap.
  m_handler->Init(group, port, source, interface);
}

// The handler was built on the reactor and therefore goes first, while the reactor still exists.
// Stop and join run here even if the owner has already called stop().
MDMulticastSession::~MDMulticastSession() {
  m_handler.reset();  // removes the timer, closes the socket without a callback
  m_reactor.stop();
  m_reactor.join();
}

// The result is true in every case; whether the feed is up shows only through OnConnected.
bool MDMulticastSession::start() {
  m_reactor.start();
  m_handler->Start();
  return true;
}

void MDMulticastSession::stop() {
  m_reactor.stop();
  m_reactor.join();
}

int MDMulticastSession::ReqUserLogin(const CVeloZephReqUserLoginField* request, int request_id) {
  // A null request gives the same -2 as a missing connection. Otherwise the event owns the copy
  // until handle_event puts it into a unique_ptr.
  if (!m_connected.load() || request == nullptr) return -2;
  auto* param = new LoginRequest{*request, request_id};
  m_reactor.post_event(kEventLogin, param, nullptr, this);
  return 0;
}

int MDMulticastSession::ReqUserLogout(const CVeloZephUserLogoutField* request, int request_id) {
  if (!m_connected.load() || request == nullptr) return -2;
  auto* param = new LogoutRequest{*request, request_id};
  m_reactor.post_event(kEventLogout, param, nullptr, this);
  return 0;
}

int MDMulticastSession::post_subscription(int kind_op, char* codes[], int count, char exchange) {
  // An empty list also returns 0 but posts nothing, so no answer follows. Unlike login, a
  // subscription is accepted without a connection.
  if (codes == nullptr || count <= 0) return 0;
  auto* list = new CodeList{kind_op, count, exchange, std::vector<char>(static_cast<std::size_t>(count) * kCodeSlot, 0)};
  // Copying at most 29 characters into a zeroed 30-byte slot keeps the terminator. A null entry
  // leaves an empty code, which is still answered.
  for (int i = 0; i < count; ++i)
    if (codes[i] != nullptr) std::strncpy(&list->codes[static_cast<std::size_t>(i) * kCodeSlot], codes[i], kCodeSlot - 1);
  m_reactor.post_event(kEventSubscription + kind_op, list, nullptr, this);
  return 0;
}

int MDMulticastSession::handle_event(VeloBase::Event* event, void* param) {
  const int type = event->type;
  if (type == kEventLogin) {
    std::unique_ptr<LoginRequest> login(static_cast<LoginRequest*>(param));
    CVeloZephRspUserLoginField answer;
    // Members that are not filled in below reach the application as zero. The answer comes from
    // the request alone, with ErrorID 0.
    std::memset(static_cast<void*>(&answer), 0, sizeof(answer));
    copy_bounded(answer.LogInAccount, login->request.LogInAccount);
    answer.LogInAccountType = login->request.LogInAccountType;
    copy_bounded(answer.DepartmentID, login->request.DepartmentID);
    CVeloZephRspInfoField info{};
    copy_bounded(info.ErrorMsg, kTextRight);
    m_api->OnRspUserLogin(&answer, &info, login->request_id);
  } else if (type == kEventLogout) {
    std::unique_ptr<LogoutRequest> logout(static_cast<LogoutRequest*>(param));
    CVeloZephUserLogoutField answer;
    std::memset(static_cast<void*>(&answer), 0, sizeof(answer));
    copy_bounded(answer.UserID, logout->request.UserID);
    CVeloZephRspInfoField info{};
    copy_bounded(info.ErrorMsg, kTextRight);
    m_api->OnRspUserLogout(&answer, &info, logout->request_id);
  } else if (type >= kEventSubscription && type < kEventSubscription + 2 * kKinds) {
    std::unique_ptr<CodeList> list(static_cast<CodeList*>(param));
    on_subscription(list->kind_op, list->codes.data(), list->count, list->exchange);
  }
  return 0;
}

void MDMulticastSession::on_subscription(int kind_op, const char* codes, int count, char exchange) {
  // Answer kinds follow the callback order (market data, index, transaction, order detail,
  // ...), which is also the order of the tables.
  const int kind = kind_op / 2;
  // For kind_op 5 the kind is 2 and the flag 0: transactions are unsubscribed, in table 2 for SSE
  // and table 10 for SZSE.
  const std::uint8_t flag = (kind_op % 2 == 0) ? 1 : 0;
  std::uint8_t* sse = &m_tables[static_cast<std::size_t>(kind) * kTableSize];
  std::uint8_t* szse = &m_tables[static_cast<std::size_t>(kind + kKinds) * kTableSize];
  CVeloZephRspInfoField info{};
  for (int i = 0; i < count; ++i) {
    const char* code = codes + static_cast<std::size_t>(i) * kCodeSlot;
    CVeloZephSpecificSecurityField answer;
    std::memset(static_cast<void*>(&answer), 0, sizeof(answer));
    answer.ExchangeID = exchange;
    copy_bounded(answer.SecurityID, code);
    // Exchange '0' switches both exchanges as a whole, whatever the code says.
    if (exchange == '0') {
      std::memset(sse, flag, kTableSize);
      std::memset(szse, flag, kTableSize);
    } else if (exchange == '1' || exchange == '2') {
      std::uint8_t* table = exchange == '1' ? sse : szse;
      // Eight zeros stand for the whole exchange, while six zeros are the single code 0. A later
      // unsubscribe of one code clears just that flag.
      if (std::strcmp(code, "00000000") == 0) {
        std::memset(table, flag, kTableSize);
      } else {
        // The value of the code's leading digits; a code without one changes nothing.
        int value = -1;
        // "6005a1" sets entry 6005, and "1" sets the same entry as "000001". Stopping after six
        // digits keeps the index inside the table.
        for (int c = 0; c < 6 && code[c] >= '0' && code[c] <= '9'; ++c) value = (value < 0 ? 0 : value * 10) + (code[c] - '0');
        if (value >= 0) table[value] = flag;
      }
    } else {
      // info is shared by all codes of the list, which works because they all have the same
      // exchange.
      info.ErrorID = kUnknownExchange;
      copy_bounded(info.ErrorMsg, kTextUnknownExchange);
    }
    // Each code gets its own callback, after its flag has been changed.
    m_api->OnRspSubscription(&answer, &info, kind_op);
  }
}

bool MDMulticastSession::passes(int kind, char exchange, const char* security_id) const {
  int table;
  if (exchange == '1') {
    table = kind;
  } else if (exchange == '2') {
    table = kind + kKinds;
  } else {
    return false;
  }
  // A record whose code does not begin with six digits is dropped even when the whole exchange is
  // subscribed.
  const int index = code_index(security_id);
  return index >= 0 && m_tables[static_cast<std::size_t>(table) * kTableSize + index] == 1;
}

void MDMulticastSession::OnRecv(unsigned length, const char* data) {
  Lev2Datagram d;
  const Lev2DatagramKind what = parse_lev2_datagram(reinterpret_cast<const std::uint8_t*>(data), length, d);
  if (what == Lev2DatagramKind::Ignored || what == Lev2DatagramKind::RegistrationAck) return;
  // Each record is copied into its structure, filtered, converted when raw, and handed on.
  auto handle = [&](auto record, int kind, auto push) {
    read_record(d.record, record);
    // Filtering comes before the conversion, so unsubscribed records cost only the copy and a
    // lookup. The kind passed by each case below has to match the request order in
    // kLev2KindRequests, or another kind's flags would decide.
    if (!passes(kind, record.ExchangeID, record.SecurityID)) return;
    // The mark is not removed, so the pushed record still carries it after conversion.
    const bool raw = record.SecurityID[29] == '~';
    if (raw) convert(record, record.ExchangeID == '1');
    push(&record, raw);
  };
  switch (d.type) {
    case kLev2MarketData:
      handle(CVeloZephLev2MarketDataField{}, 0, [&](const CVeloZephLev2MarketDataField* r, bool raw) {
        // The same divisors that convert uses for the volumes of this record kind.
        const int divisor = r->ExchangeID == '1' ? 1000 : 100;
        VolumeCopy bid, ask;
        m_api->PushMarketData(r, bid.take(d.has_bid, d.bid, raw, divisor), ask.take(d.has_ask, d.ask, raw, divisor));
      });
      break;
    case kLev2PHMarketData:
      handle(CVeloZephLev2PHMarketDataField{}, 4, [&](const CVeloZephLev2PHMarketDataField* r, bool raw) {
        const int divisor = r->ExchangeID == '1' ? 1000 : 1;
        VolumeCopy bid, ask;
        m_api->PushPHMarketData(r, bid.take(d.has_bid, d.bid, raw, divisor), ask.take(d.has_ask, d.ask, raw, divisor));
      });
      break;
    case kLev2Index:
      handle(CVeloZephLev2IndexField{}, 1, [&](const void* r, bool) { m_api->PushIndex(r); });
      break;
    case kLev2Transaction:
      handle(CVeloZephLev2TransactionField{}, 2, [&](const void* r, bool) { m_api->PushTransaction(r); });
      break;
    case kLev2OrderDetail:
      handle(CVeloZephLev2OrderDetailField{}, 3, [&](const void* r, bool) { m_api->PushOrderDetail(r); });
      break;
    case kLev2PHTransaction:
      handle(CVeloZephLev2PHTransactionField{}, 5, [&](const void* r, bool) { m_api->PushPHTransaction(r); });
      break;
    case kLev2ResendTransaction:
      handle(CVeloZephLev2ResendTransactionField{}, 6, [&](const void* r, bool) { m_api->PushResendTransaction(r); });
      break;
    case kLev2ResendOrderDetail:
      handle(CVeloZephLev2ResendOrderDetailField{}, 7, [&](const void* r, bool) { m_api->PushResendOrderDetail(r); });
      break;
    default:
      break;
  }
}

void MDMulticastSession::OnConnected() {
  // Set before the callback, so that a login sent from within OnFrontConnected is not refused with
  // -2.
  m_connected.store(true);
  m_api->OnFrontConnected();
}

void MDMulticastSession::OnDisconnected(const int& reason) {
  // Cleared before the callback, so that a login or logout tried from within it gets -2.
  m_connected.store(false);
  m_api->OnFrontDisconnected(reason);
  std::fill(m_tables.begin(), m_tables.end(), 0);
}

}  // namespace VELOLEV2API
