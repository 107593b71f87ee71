/*
 * Turns the caller's registrations into running sessions and carries traffic both ways. Init picks
 * TCP or multicast from the two sub modes, creates the sessions with a flow iterator for each, and
 * publishes the session pointers through atomics. Requests load those pointers on the caller's
 * thread and go straight to a session. Incoming data takes the other way: poll drains the flows on
 * the API reactor and lev1_dispatch hands each package on. A successful login comes back through
 * on_login_succeeded and opens the gate that the code-list, market and inquiry requests check
 * first. Release takes everything down in a fixed order and deletes the object.
 */
#include "level1api/VeloZephXMdApiImpl.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "level1api/derivemulticastsession.h"
#include "level1api/derivesession.h"
#include "level1api/mdmulticastsession.h"
#include "net/netaddress.h"
#include "platform/thread.h"
#include "zeph/zephcodec.h"

namespace VELOLEV1API {

using namespace VeloBase;

// One table for the process, built on first use and returned by reference, so an entry can be
// replaced. Init reads it when it creates a session, so a change affects only sessions created
// later. A null entry means that session is not created.
Lev1SessionFactories& lev1_session_factories() {
  static Lev1SessionFactories factories{.multicast = &make_multicast_md_session,
                                        .derive = &make_derive_session,
                                        .derive_multicast = &make_derive_multicast_session};
  return factories;
}

CVeloZephXMdApi* CVeloZephXMdApi::CreateZephXMdApi(const TVeloZephMDSubModeType& cMdSubMode,
                                                   const TVeloZephMDSubModeType& cDeriveSubMode) {
  // Yields null instead of throwing when memory runs out. The destructor is not public, so the
  // object is given back through Release.
  return new (std::nothrow) CVeloZephMdApiImpl(cMdSubMode, cDeriveSubMode);
}

const char* CVeloZephXMdApi::GetApiVersion() { return VELO_LEV1_VERSION_TEXT; }

// ---------------------------------------------------------------- address lists

Lev1AddressList::Lev1AddressList() : m_entries(kEntrySize, 0, 0, nullptr) {}

void Lev1AddressList::append(const char* text, std::size_t length) {
  // The limit leaves room for the NUL in the 32-byte entry: 31 characters fit, 32 do not.
  if (length >= static_cast<std::size_t>(kEntrySize)) return;  // would lose its NUL: refused
  char entry[kEntrySize] = {};
  std::memcpy(entry, text, length);
  m_entries.set(m_entries.count(), entry);
}

// Splits at commas and skips empty pieces: "a:1,,b:2" appends two entries and returns 2.
int Lev1AddressList::add(const char* text) {
  if (text == nullptr) return 0;
  // One byte longer than the longest text read and zeroed, so the text stays terminated. Text
  // beyond 1023 characters is cut off, which can shorten the last piece.
  char buffer[kMaxText + 1] = {};
  std::size_t length = 0;
  while (length < static_cast<std::size_t>(kMaxText) && text[length] != '\0') ++length;
  std::memcpy(buffer, text, length);
  const int before = count();
  bool any_piece = false;
  std::size_t start = 0;
  while (start < length) {
    std::size_t end = start;
    while (end < length && buffer[end] != ',') ++end;
    if (end > start) {
      // Set even if append then refuses the piece. Otherwise one overlong address would count as a
      // text without pieces and be tried again whole.
      any_piece = true;
      append(buffer + start, end - start);
    }
    // Steps over the comma. After the last piece end equals length, so start becomes length + 1
    // and the loop ends.
    start = end + 1;
  }
  if (!any_piece) append(buffer, length);
  // Measured from the list itself, so refused pieces are not counted.
  return count() - before;
}

bool Lev1AddressList::next(Lev1Endpoint& out) {
  // Cleared before the empty check, so a false return leaves an empty host and port 0.
  std::memset(&out, 0, sizeof(out));
  const int total = count();
  if (total == 0) return false;
  // Reduced here and not after the increment, because the list may have grown since the last call.
  // With two entries the calls give 0, 1, 0; if a third is added after the first two calls, m_next
  // is 2 and the new entry comes next.
  m_next %= total;
  const char* text = m_entries.get(m_next);
  ++m_next;
  NetAddress address(text);
  if (address.m_host != nullptr) zeph_copy_text(out.host, sizeof(out.host), address.m_host, sizeof(out.host));
  out.port = address.m_port;
  return true;
}

// Runs the text through a scratch list, so the verdict follows the same splitting and length rules
// as m_fronts without changing it.
bool lev1_gives_a_front(const char* text) {
  Lev1AddressList fronts;
  return fronts.add(text) > 0;
}

// ---------------------------------------------------------------- object

CVeloZephMdApiImpl::CVeloZephMdApiImpl(char md_sub_mode, char derive_sub_mode)
    : m_md_sub_mode(md_sub_mode), m_derive_sub_mode(derive_sub_mode) {
  socket_startup();
}

// The body runs before the members are destroyed, so Release has to destroy the sessions first if
// they are to go before the socket cleanup.
CVeloZephMdApiImpl::~CVeloZephMdApiImpl() { socket_cleanup(); }

// The address lists have no lock, and after Init the API thread rotates through them, so
// registrations belong before Init.
void CVeloZephMdApiImpl::RegisterFront(const char* pszFrontAddress) { m_fronts.add(pszFrontAddress); }
void CVeloZephMdApiImpl::RegisterNameServer(const char* pszNsAddress) { m_name_servers.add(pszNsAddress); }
void CVeloZephMdApiImpl::RegisterDeriveServer(const char* pszDeriveAddress) { m_derive_servers.add(pszDeriveAddress); }

void CVeloZephMdApiImpl::RegisterFensUserInfo(CVeloZephFensUserInfoField* pFensUserInfo) {
  // Kept as a copy because the name-server session is later given a pointer to this member, not to
  // the caller's record.
  if (pFensUserInfo != nullptr) std::memcpy(&m_fens_user_info, pFensUserInfo, sizeof(m_fens_user_info));
}

namespace {
// A null argument leaves its field as it was, so a later call can change one address and keep the
// others.
void register_group(GroupAddress& to, const char* group, const char* interface_ip, const char* source_ip) {
  if (group != nullptr) zeph_copy_cstr(to.group, group);
  if (interface_ip != nullptr) zeph_copy_cstr(to.interface_ip, interface_ip);
  if (source_ip != nullptr) zeph_copy_cstr(to.source_ip, source_ip);
}
}  // namespace

void CVeloZephMdApiImpl::RegisterMulticast(const char* pszGroupAddress, const char* pszInterfaceIP,
                                           const char* pszSourceIP) {
  // Ignored unless the market-data sub mode is '2'. The group then stays empty.
  if (multicast_md()) register_group(m_multicast, pszGroupAddress, pszInterfaceIP, pszSourceIP);
}

void CVeloZephMdApiImpl::RegisterDeriveMulticast(const char* pszGroupAddress, const char* pszInterfaceIP,
                                                 const char* pszSourceIP) {
  if (multicast_derive()) register_group(m_derive_multicast, pszGroupAddress, pszInterfaceIP, pszSourceIP);
}

// Events and packages each load this pointer afresh, so a new callback object takes effect from
// the next one.
void CVeloZephMdApiImpl::RegisterSpi(CVeloZephXMdSpi* pSpi) { m_spi.store(pSpi, std::memory_order_release); }

// ---------------------------------------------------------------- life cycle

void CVeloZephMdApiImpl::Init() {
  if (m_started) return;  // started once; a second Init changes nothing
  if (multicast_md()) {
    // Returns before m_started is set, so Init can be called again once a group has been
    // registered.
    if (m_multicast.group[0] == '\0') return;
    m_started = true;
    m_api_reactor = std::make_unique<ChannelReactor>(nullptr, kHotPeriodUs);
    create_multicast_session();
    // Name servers, fronts and TCP derive servers play no part in this mode, and m_md_reactor
    // stays null.
    if (multicast_derive() && m_derive_multicast.group[0] != '\0') create_derive_multicast_session();
    finish_init();
    return;
  }
  // A derive multicast group alone does not start the object in TCP mode. As above, m_started is
  // still false here, so Init can be repeated.
  if (m_fronts.count() == 0 && m_name_servers.count() == 0 && m_derive_servers.count() == 0) return;
  m_started = true;
  m_md_reactor = std::make_unique<ChannelReactor>(nullptr, kHotPeriodUs);
  m_api_reactor = std::make_unique<ChannelReactor>(nullptr, kHotPeriodUs);
  if (m_fronts.count() > 0) create_md_session();
  if (m_derive_servers.count() > 0) create_derive_session();
  if (m_name_servers.count() > 0) create_name_server_session();
  if (multicast_derive() && m_derive_multicast.group[0] != '\0') create_derive_multicast_session();
  m_md_reactor->start();
  finish_init();
}

void CVeloZephMdApiImpl::finish_init() {
  m_api_reactor->start();
  m_lifetime.add_own_thread(m_api_reactor->thread_id(), true);
  // Added last: poll reads the iterators without a lock, so those made by Init must be in place
  // before the reactor can call it.
  m_api_reactor->add_handler(this);
}

// Runs on the caller's thread in Init, or later on the API thread once a name server has supplied
// the first front.
void CVeloZephMdApiImpl::create_md_session() {
  Lev1Endpoint front;
  if (!m_fronts.next(front)) return;
  m_md_owner = std::make_unique<MdApiSession>(this, m_md_reactor.get(), front.host, front.port, m_api_reactor.get());
  m_md_iterator = std::make_unique<CachedFlow::Iterator>(m_md_owner->receive_flow(), m_api_reactor.get(), nullptr);
  // Stored last with release order, so a request thread that loads a non-null pointer sees a fully
  // built session.
  m_md_session.store(m_md_owner.get(), std::memory_order_release);
}

void CVeloZephMdApiImpl::create_multicast_session() {
  auto factory = lev1_session_factories().multicast;
  if (factory == nullptr) return;  // no multicast transport in this build
  m_multicast_owner.reset(factory(m_multicast, m_api_reactor.get(), this));
  if (m_multicast_owner == nullptr) return;
  m_md_iterator = std::make_unique<CachedFlow::Iterator>(m_multicast_owner->flow(), m_api_reactor.get(), nullptr);
  m_multicast_session.store(m_multicast_owner.get(), std::memory_order_release);
  // Started only after the iterator is registered with the flow, so the API reactor can be woken
  // from the first commit.
  m_multicast_owner->start();
}

// Creates the session on its own reactor without asking it to connect. That request comes from
// on_login_succeeded, after the market-data login.
void CVeloZephMdApiImpl::create_derive_session() {
  auto factory = lev1_session_factories().derive;
  if (factory == nullptr) return;  // no derive session in this build
  Lev1Endpoint server;
  if (!m_derive_servers.next(server)) return;
  m_derive_reactor = std::make_unique<ChannelReactor>(nullptr, kHotPeriodUs);
  m_derive_owner.reset(factory(m_derive_reactor.get(), server.host, server.port, m_api_reactor.get(), this));
  if (m_derive_owner != nullptr) {
    m_derive_iterator = std::make_unique<CachedFlow::Iterator>(m_derive_owner->flow(), m_api_reactor.get(), nullptr);
    m_derive_session.store(m_derive_owner.get(), std::memory_order_release);
  }
  m_derive_reactor->start();
}

// Used with either market-data mode. The factory receives only the group addresses; the iterator,
// which carries the API reactor as its Inform, brings the data here.
void CVeloZephMdApiImpl::create_derive_multicast_session() {
  auto factory = lev1_session_factories().derive_multicast;
  if (factory == nullptr) return;  // no multicast transport in this build
  m_derive_mc_owner.reset(factory(m_derive_multicast));
  if (m_derive_mc_owner == nullptr) return;
  m_derive_mc_iterator =
      std::make_unique<CachedFlow::Iterator>(m_derive_mc_owner->flow(), m_api_reactor.get(), nullptr);
  m_derive_mc_session.store(m_derive_mc_owner.get(), std::memory_order_release);
  m_derive_mc_owner->start();
}

void CVeloZephMdApiImpl::create_name_server_session() {
  Lev1Endpoint server;
  if (!m_name_servers.next(server)) return;
  // The session gets the address of m_fens_user_info, so that member must outlive it.
  m_name_server_session = std::make_unique<FensApiSession>(server.host, server.port, &m_fens_user_info,
                                                           m_api_reactor.get(), this, kNameServerLogin);
  // An answer whose address the front list refuses (longer than an entry) would finish the
  // session and leave the API without a front: the session asks again.
  m_name_server_session->set_answer_check(&lev1_gives_a_front);
  m_name_server_session->start();
}

// Nothing started: returns at once.
int CVeloZephMdApiImpl::Join() { return m_lifetime.join(); }

// The order matters: callbacks stop, the atomics are cleared so that new requests get an error
// code, the iterators go before the flows they read, then the sessions, and last the reactors.
void CVeloZephMdApiImpl::Release() {
  if (m_lifetime.on_own_thread()) return;  // inside a callback: refused, the object stays as it is
  m_lifetime.begin_release();  // an event served from here on is not handled
  stop_api_reactor(m_api_reactor.get(), this);  // from here on no callback is made
  m_md_session.store(nullptr, std::memory_order_release);
  m_multicast_session.store(nullptr, std::memory_order_release);
  m_derive_session.store(nullptr, std::memory_order_release);
  m_derive_mc_session.store(nullptr, std::memory_order_release);
  m_md_iterator.reset();
  m_derive_iterator.reset();
  m_derive_mc_iterator.reset();
  // Destroyed on the reactor thread that serves the session, so deletion cannot overlap its work
  // there. The call is synchronous because the steps below need the session gone.
  if (m_md_owner != nullptr) m_md_reactor->run_sync([this] { m_md_owner.reset(); });
  m_name_server_session.reset();
  m_multicast_owner.reset();
  if (m_derive_owner != nullptr) m_derive_reactor->run_sync([this] { m_derive_owner.reset(); });
  m_derive_mc_owner.reset();
  // The reactors come last because the sessions above still needed them while being destroyed.
  m_lifetime.end_release({&m_md_reactor, &m_derive_reactor, &m_api_reactor});
  delete this;
}

// ---------------------------------------------------------------- events

int CVeloZephMdApiImpl::handle_event(Event* event, void* param) {
  if (m_lifetime.releasing()) return 0;
  CVeloZephXMdSpi* spi = m_spi.load(std::memory_order_acquire);
  switch (event->type) {
    case LEV1_EVENT_FRONT_CONNECTED:
      if (spi != nullptr) spi->OnFrontConnected();
      break;
    case LEV1_EVENT_FRONT_DISCONNECTED:
      // What the lost connection delivered comes first: events are served before the flows
      // are read, and a login answer read after the loss would open the gate (and connect the
      // derive session) for a connection that is gone.
      while (drain(m_md_iterator.get(), Lev1Flow::MarketData)) {
      }
      // Closed before the callback, so a gated request made inside OnFrontDisconnected already
      // returns -1.
      m_logged_in.store(0, std::memory_order_release);
      if (DeriveTcpSession* derive = m_derive_session.load(std::memory_order_acquire)) derive->disconnect_sync();
      // The reason code travels in the pointer value itself; param is not an address to read from.
      if (spi != nullptr) spi->OnFrontDisconnected(static_cast<int>(reinterpret_cast<intptr_t>(param)));
      break;
    case LEV1_EVENT_CONNECT_FAILED:
      // With a single front there is nothing to switch to. With two, the session began on entry 0,
      // so the first failure moves it to entry 1 and the next back to entry 0.
      if (m_fronts.count() > 1 && md_session() != nullptr) {
        Lev1Endpoint front;
        if (m_fronts.next(front)) md_session()->reconnect(front.host, front.port);
      }
      break;
    case LEV1_EVENT_DERIVE_CONNECT_FAILED:
      if (m_derive_servers.count() > 1) {
        DeriveTcpSession* derive = m_derive_session.load(std::memory_order_acquire);
        Lev1Endpoint server;
        if (derive != nullptr && m_derive_servers.next(server)) derive->reconnect_sync(server.host, server.port);
      }
      break;
    case FENS_EVENT_CONNECT_FAILED:
    case FENS_EVENT_ANSWER:
    case FENS_EVENT_FINISHED:
      // Covers a start with name servers only, when Init had no front to use. An existing session
      // is left alone, and m_md_reactor is null in multicast mode, where no TCP session may be
      // made.
      if (on_name_server_event<Lev1Endpoint>(event->type, param, m_name_servers, m_fronts, m_name_server_session) &&
          m_fronts.count() > 0 && md_session() == nullptr && m_md_reactor != nullptr)
        create_md_session();
      break;
    default:
      break;
  }
  return 0;
}

void CVeloZephMdApiImpl::on_login_succeeded() {
  // The derive connection is requested before the gate opens, so a request that passes the gate
  // cannot come ahead of it.
  if (DeriveTcpSession* derive = m_derive_session.load(std::memory_order_acquire)) derive->connect_sync();
  m_logged_in.store(1, std::memory_order_release);
}

// ---------------------------------------------------------------- requests

int CVeloZephMdApiImpl::ReqGetConnectionInfo(int nRequestID) {
  MdApiSession* session = md_session();
  // Not gated, so it works before login. In multicast mode there is no TCP session and the result
  // is -1.
  return session == nullptr ? -1 : session->ReqGetConnectionInfo(nRequestID);
}

// Not gated, since it is the answer to this request that opens the gate.
int CVeloZephMdApiImpl::ReqUserLogin(CVeloZephReqUserLoginField* pReqUserLogin, int nRequestID) {
  if (pReqUserLogin == nullptr) return -1;
  if (multicast_md()) {
    MulticastMdSession* session = m_multicast_session.load(std::memory_order_acquire);
    return session == nullptr ? -1 : session->ReqUserLogin(*pReqUserLogin, nRequestID);
  }
  MdApiSession* session = md_session();
  return session == nullptr ? -1 : session->ReqUserLogin(*pReqUserLogin, nRequestID);
}

int CVeloZephMdApiImpl::ReqUserLogout(CVeloZephUserLogoutField* pUserLogout, int nRequestID) {
  if (pUserLogout == nullptr) return -1;
  if (multicast_md()) {
    MulticastMdSession* session = m_multicast_session.load(std::memory_order_acquire);
    return session == nullptr ? -1 : session->ReqUserLogout(*pUserLogout, nRequestID);
  }
  MdApiSession* session = md_session();
  return session == nullptr ? -1 : session->ReqUserLogout(*pUserLogout, nRequestID);
}

// The code-list operations, by the session in charge of their road.
#define VELO_ROAD_Tcp(MessageId)                 \
  MdApiSession* session = md_session();          \
  if (session == nullptr) return -1;             \
  return session->codes(MessageId, ppSecurityID, nCount, ExchangeID);
// Both outcomes of the multicast branch return, so the TCP part is reached only in TCP mode.
#define VELO_ROAD_TcpOrMulticast(MessageId)                                                 \
  if (multicast_md()) {                                                                     \
    MulticastMdSession* session = m_multicast_session.load(std::memory_order_acquire);      \
    return session == nullptr ? -1 : session->codes(MessageId, ppSecurityID, nCount, ExchangeID); \
  }                                                                                         \
  VELO_ROAD_Tcp(MessageId)
// Chosen by the derive sub mode, not the market-data one. The codes tell the cases apart: -1 for a
// closed gate, -2 for no TCP derive session, -3 for no multicast one.
#define VELO_ROAD_Rapid(MessageId)                                                             \
  if (multicast_derive()) {                                                                    \
    RapidGroupSession* session = m_derive_mc_session.load(std::memory_order_acquire);     \
    return session == nullptr ? -3 : session->codes(MessageId, ppSecurityID, nCount, ExchangeID); \
  }                                                                                            \
  DeriveTcpSession* session = m_derive_session.load(std::memory_order_acquire);                \
  return session == nullptr ? -2 : session->codes(MessageId, ppSecurityID, nCount, ExchangeID);
// Goes to the TCP derive session even when rapid data arrives by multicast, and answers -1 without
// it.
#define VELO_ROAD_Funds(MessageId)                                                    \
  DeriveTcpSession* session = m_derive_session.load(std::memory_order_acquire);       \
  return session == nullptr ? -1 : session->codes(MessageId, ppSecurityID, nCount, ExchangeID);

// Road is pasted onto VELO_ROAD_ to pick the body, so Rapid expands VELO_ROAD_Rapid. Those bodies
// use ppSecurityID, nCount and ExchangeID by name, so the parameters must keep these names.
#define VELO_IMPL_CODES(Op, MessageId, Road)                                                     \
  int CVeloZephMdApiImpl::Op(char* ppSecurityID[], int nCount, TVeloZephExchangeIDType ExchangeID) { \
    if (!gate()) return -1;                                                                      \
    VELO_ROAD_##Road(MessageId)                                                                  \
  }
// Served by the TCP session alone, so it returns -1 in multicast mode.
#define VELO_IMPL_MARKET(Op, MessageId, Road)                        \
  int CVeloZephMdApiImpl::Op(TVeloZephMarketIDType MarketID) {       \
    MdApiSession* session = md_session();                            \
    if (!gate() || session == nullptr) return -1;                    \
    return session->market(MessageId, MarketID);                     \
  }
// Only ExchangeID and SecurityID are taken from the structure, so each Struct in the list needs
// both members. The null check must precede their use.
#define VELO_IMPL_INQUIRY(Op, MessageId, Struct)                                               \
  int CVeloZephMdApiImpl::Op(Struct* pInquiry, int nRequestID) {                               \
    MdApiSession* session = md_session();                                                      \
    if (!gate() || session == nullptr || pInquiry == nullptr) return -1;                       \
    return session->inquiry(MessageId, pInquiry->ExchangeID, pInquiry->SecurityID, nRequestID); \
  }
// The header expands the same list into the declarations, so a new entry needs a Road handled
// above.
VELO_LEV1_API_REQUESTS(VELO_IMPL_CODES, VELO_IMPL_MARKET, VELO_IMPL_INQUIRY)
#undef VELO_IMPL_CODES
#undef VELO_IMPL_MARKET
#undef VELO_IMPL_INQUIRY
#undef VELO_ROAD_Tcp
#undef VELO_ROAD_TcpOrMulticast
#undef VELO_ROAD_Rapid
#undef VELO_ROAD_Funds

// ---------------------------------------------------------------- incoming flows

bool CVeloZephMdApiImpl::poll() {
  bool any = drain(m_md_iterator.get(), Lev1Flow::MarketData);
  // Uses |= rather than ||, so a busy market-data flow does not keep the other two from being read
  // in the same pass.
  any |= drain(m_derive_iterator.get(), Lev1Flow::Derive);
  any |= drain(m_derive_mc_iterator.get(), Lev1Flow::DeriveMulticast);
  return any;
}

// A null iterator stands for a session that was not created and counts as nothing read.
bool CVeloZephMdApiImpl::drain(CachedFlow::Iterator* iterator, Lev1Flow flow) {
  if (iterator == nullptr) return false;
  int handled = 0;
  // The cap gives the other flows and pending events a turn. With 250 packages waiting and no more
  // arriving, successive calls handle 100, 100 and 50 and return true; the fourth returns false,
  // which also ends the loop in the disconnect case.
  for (; handled < kMaxPackagesPerPass; ++handled) {
    ZephNode::Header* root = ZephFlow::read_package(*iterator);
    if (root == nullptr) break;
    // The callback pointer is loaded for each package, and this object is passed as the hooks
    // through which a successful login is reported.
    lev1_dispatch(flow, root, m_spi.load(std::memory_order_acquire), m_snapshots, this);
  }
  return handled > 0;
}

}  // namespace VELOLEV1API
