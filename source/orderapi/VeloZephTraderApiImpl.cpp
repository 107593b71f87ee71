/*
 * Runs the order-entry API over three reactors: the user reactor serves the trading connection,
 * the query reactor the query connection, and the API reactor delivers callbacks. Received
 * packages wait in flows; poll reads them through iterators and dispatch_answer gets each one
 * together with the current SPI and this object, whose on_ methods change the session state. A
 * successful login opens the push flows, starts the query session and only then sets m_logged_in,
 * which admits the other requests. Init needs a registered front or name server, and Release ends
 * the object.
 */
#include "orderapi/VeloZephTraderApiImpl.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "orderapi/order_requests.h"
#include "orderapi/request_encoders.h"
#include "util/errortext.h"
#include "zeph/zephcodec.h"

namespace ZIVOZUVUVERU {

using namespace VeloBase;

CVeloZephTraderApi* CVeloZephTraderApi::CreateZephTraderApi(const char* pszFlowPath, bool bScramble) {
  // With nothrow, a failed allocation of the object gives the caller a null pointer instead of
  // std::bad_alloc.
  return new (std::nothrow) CVeloZephTraderApiImpl(pszFlowPath, bScramble);
}

const char* CVeloZephTraderApi::GetApiVersion() { return kTraderApiVersion; }

CVeloZephTraderApiImpl::CVeloZephTraderApiImpl(const char* flow_path, bool scramble) : m_scramble(scramble) {
  std::snprintf(m_flow_path, sizeof(m_flow_path), "%s", "./");
  if (flow_path != nullptr) {
    const std::size_t length = std::strlen(flow_path);
    // 254 characters, an added slash and the NUL take 256 bytes. A null, empty or longer path
    // keeps "./"; "flow" becomes "flow/", while "flow/" stays as it is.
    if (length >= 1 && length <= 254) {
      std::memcpy(m_flow_path, flow_path, length);
      m_flow_path[length] = '\0';
      if (flow_path[length - 1] != '/') m_flow_path[length] = '/', m_flow_path[length + 1] = '\0';
    }
  }
  ErrorTextTable::instance();
  socket_startup();
}

CVeloZephTraderApiImpl::~CVeloZephTraderApiImpl() {
  for (PushFlow* push : {&m_public, &m_private}) {
    push->iterator.reset();  // before its flow
    push->flow.reset();
    push->file.close();
  }
  socket_cleanup();
}

// ---------------------------------------------------------------- registration

void CVeloZephTraderApiImpl::RegisterFront(const char* pszFrontAddress) { m_fronts.add(pszFrontAddress); }

void CVeloZephTraderApiImpl::RegisterNameServer(const char* pszNsAddress) { m_name_servers.add(pszNsAddress); }

void CVeloZephTraderApiImpl::RegisterFensUserInfo(CVeloZephFensUserInfoField* pFensUserInfo) {
  if (pFensUserInfo != nullptr) std::memcpy(&m_fens_user_info, pFensUserInfo, sizeof(m_fens_user_info));
}

// May be called at any point: the pointer is loaded anew for each event and each package, so a
// change shows at the next one. With null, events still do their internal work and only the
// callback is left out.
void CVeloZephTraderApiImpl::RegisterSpi(CVeloZephTraderSpi* pSpi) { m_spi.store(pSpi, std::memory_order_release); }

// Only recorded here. open_flow reads both values when a login succeeds, so a call made while
// logged in counts from the next login on.
void CVeloZephTraderApiImpl::SubscribePrivateTopic(VELO_TE_RESUME_TYPE nResumeType) {
  m_private.subscribed = true;
  m_private.resume_type = nResumeType;
}

void CVeloZephTraderApiImpl::SubscribePublicTopic(VELO_TE_RESUME_TYPE nResumeType) {
  m_public.subscribed = true;
  m_public.resume_type = nResumeType;
}

// ---------------------------------------------------------------- life cycle

void CVeloZephTraderApiImpl::Init() {
  if (m_started) return;  // started once; a second Init changes nothing
  // Returns before m_started is set, so Init can be called again once an address has been
  // registered.
  if (m_fronts.count() == 0 && m_name_servers.count() == 0) return;
  m_started = true;
  m_query_reactor = std::make_unique<ChannelReactor>(nullptr, kHotPeriodUs);
  m_user_reactor = std::make_unique<ChannelReactor>(nullptr, kHotPeriodUs);
  m_api_reactor = std::make_unique<ChannelReactor>(nullptr, kHotPeriodUs);
  m_logged_in.store(0, std::memory_order_release);
  if (m_fronts.count() > 0) start_sessions();
  if (m_name_servers.count() > 0) start_name_server();
  m_api_reactor->start();
  // Release asks m_lifetime whether it runs on an own thread; this entry is what lets it recognise
  // a call made from inside a callback.
  m_lifetime.add_own_thread(m_api_reactor->thread_id(), true);
  m_user_reactor->start();
  m_query_reactor->start();
  m_api_reactor->add_handler(this);
}

void CVeloZephTraderApiImpl::start_sessions() {
  Endpoint front;
  if (!m_fronts.next(front)) return;
  m_user_owner = std::make_unique<UserApiSession>(this, m_user_reactor.get(), front.host, front.port,
                                                  m_api_reactor.get(), m_scramble);
  m_user_iterator = std::make_unique<CachedFlow::Iterator>(m_user_owner->response_flow(), m_api_reactor.get(), nullptr);
  // The query connection uses the same host at the next port: a front at port 5000 has its queries
  // at 5001. The change of front in handle_event keeps the same offset.
  m_query_owner = std::make_unique<QryApiSession>(m_query_reactor.get(), front.host, front.port + 1, m_scramble);
  m_query_iterator =
      std::make_unique<CachedFlow::Iterator>(m_query_owner->response_flow(), m_api_reactor.get(), nullptr);
  // Stored only after both sessions and their iterators exist; until then requests return -1. The
  // user session comes last, and the query methods test it as well.
  m_query_session.store(m_query_owner.get(), std::memory_order_release);
  m_user_session.store(m_user_owner.get(), std::memory_order_release);
}

void CVeloZephTraderApiImpl::start_name_server() {
  Endpoint server;
  if (!m_name_servers.next(server)) return;
  m_name_server_session = std::make_unique<FensApiSession>(server.host, server.port, &m_fens_user_info,
                                                           m_api_reactor.get(), this, kNameServerLogin);
  // An answer that gives the front list nothing (a port of 65535, whose query
  // port would not exist, or an address too long for an entry) would finish
  // the session and leave the API without a front: the session asks again.
  m_name_server_session->set_answer_check(&gives_a_front);
  m_name_server_session->start();
}

// Nothing started: returns at once.
int CVeloZephTraderApiImpl::Join() { return m_lifetime.join(); }

void CVeloZephTraderApiImpl::Release() {
  if (m_lifetime.on_own_thread()) return;  // inside a callback: refused, the object stays as it is
  m_lifetime.begin_release();  // an event served from here on is not handled
  // The order matters from here on: the API reactor, which reads through the iterators, stops
  // first, then the iterators go, and only then the sessions whose response flows they read.
  stop_api_reactor(m_api_reactor.get(), this);
  m_query_iterator.reset();
  m_user_iterator.reset();
  // Each session is deleted on its own reactor's thread, which owns its connection.
  if (m_query_owner != nullptr) {
    m_query_reactor->run_sync([this] {
      // Cleared before the session is deleted, so that query_session() does not hand out a pointer
      // to a deleted object.
      m_query_session.store(nullptr, std::memory_order_release);
      m_query_owner.reset();
    });
  }
  if (m_user_owner != nullptr) {
    m_user_reactor->run_sync([this] {
      m_user_session.store(nullptr, std::memory_order_release);
      m_user_owner.reset();
    });
  }
  m_name_server_session.reset();
  m_lifetime.end_release({&m_query_reactor, &m_user_reactor, &m_api_reactor});
  // The object comes from new in CreateZephTraderApi and ends here; the caller's pointer must not
  // be used after Release returns, except when the call was refused.
  delete this;
}

// ---------------------------------------------------------------- events

int CVeloZephTraderApiImpl::handle_event(Event* event, void* param) {
  const int type = event->type;
  if (m_lifetime.releasing()) return 0;
  CVeloZephTraderSpi* spi = m_spi.load(std::memory_order_acquire);
  switch (type) {
    case TRADER_EVENT_CONNECTED:
      m_logged_in.store(0, std::memory_order_release);
      if (spi != nullptr) spi->OnFrontConnected();
      break;
    case TRADER_EVENT_DISCONNECTED:
      // Packages received before the break are delivered first, so their callbacks precede
      // OnFrontDisconnected. Once close_flow_files has dropped the push iterators, they could no
      // longer be read.
      drain_trading_flows();
      if (QryApiSession* query = query_session()) query->stop();
      // Must follow the drain: a login answer still waiting in the user flow would set the flag
      // again.
      m_logged_in.store(0, std::memory_order_release);
      close_flow_files();
      // The reason travels as an integer inside the pointer argument; there is nothing to
      // dereference or free.
      if (spi != nullptr) spi->OnFrontDisconnected(static_cast<int>(reinterpret_cast<intptr_t>(param)));
      break;
    case TRADER_EVENT_CONNECT_FAILED:
      // With a single front there is nothing to switch to, so the address stays. Otherwise both
      // sessions move to the next front together.
      if (m_fronts.count() > 1 && user_session() != nullptr) {
        Endpoint front;
        if (!m_fronts.next(front)) break;
        if (QryApiSession* query = query_session()) query->change_address(front.host, front.port + 1);
        user_session()->change_address(front.host, front.port);
      }
      break;
    case FENS_EVENT_CONNECT_FAILED:
    case FENS_EVENT_ANSWER:
    case FENS_EVENT_FINISHED:
      // Starts the sessions when a name server's answer has filled the front list for the first
      // time. If a front was registered before Init, the sessions exist already and only the list
      // is affected.
      if (on_name_server_event<Endpoint>(type, param, m_name_servers, m_fronts, m_name_server_session) &&
          m_fronts.count() > 0 && user_session() == nullptr && query_session() == nullptr)
        start_sessions();
      break;
    default:
      break;
  }
  return 0;
}

// ---------------------------------------------------------------- requests

UserApiSession* CVeloZephTraderApiImpl::trading(bool any_state) const {
  UserApiSession* session = user_session();
  if (session == nullptr) return nullptr;
  // Login and the connection-information request pass any_state, because they must work before the
  // flag is set; the others get null, and so return -1, until on_login_succeeded has finished.
  if (!any_state && !logged_in()) return nullptr;
  return session;
}

int CVeloZephTraderApiImpl::ReqGetConnectionInfo(int nRequestID) {
  UserApiSession* session = trading(true);
  return session == nullptr ? -1 : session->ReqGetConnectionInfo(nRequestID);
}

int CVeloZephTraderApiImpl::ReqUserLogin(CVeloZephReqUserLoginField* pField, int nRequestID) {
  UserApiSession* session = trading(true);
  return session == nullptr || pField == nullptr ? -1 : session->ReqUserLogin(*pField, nRequestID);
}

// The other trading requests: guard, then the encoder under the session's mutex, after the
// order-rate limit the request list names for it.
#define VELO_IMPL_TRADING_REQ(Op, MessageId, WireField, Struct, Limit)              \
  int CVeloZephTraderApiImpl::Op(Struct* pField, int nRequestID) {                  \
    UserApiSession* session = trading(false);                                       \
    if (session == nullptr || pField == nullptr) return -1;                         \
    return session->request<RequestLimit::Limit>(*pField, nRequestID, &encode::Op); \
  }
// Login rows expand to nothing, since ReqUserLogin is written out above with its own guard, which
// does not ask for a login.
#define VELO_SKIP_LOGIN(...)
#define VELO_TRADING_REQ_ROW(Kind, ...) Kind(__VA_ARGS__)
VELO_TRADER_REQUEST_TABLE(VELO_SKIP_LOGIN, VELO_IMPL_TRADING_REQ, VELO_TRADING_REQ_ROW)
#undef VELO_TRADING_REQ_ROW
#undef VELO_SKIP_LOGIN
#undef VELO_IMPL_TRADING_REQ

// The queries: the API's guard, then the query session's own.
#define VELO_IMPL_QUERY(E, ...)                                                                  \
  int CVeloZephTraderApiImpl::ReqQry##E(CVeloZephQry##E##Field* pQry, int nRequestID) {          \
    QryApiSession* session = query_session();                                                    \
    if (session == nullptr || pQry == nullptr || !logged_in() || user_session() == nullptr) return -1; \
    return session->query([&](ZephFlowWriter& writer) { return encode::ReqQry##E(writer, *pQry, nRequestID); }); \
  }
VELO_QRY_PAIRS(VELO_IMPL_QUERY, VELO_IMPL_QUERY)
#undef VELO_IMPL_QUERY

// ---------------------------------------------------------------- incoming flows

bool CVeloZephTraderApiImpl::poll() {
  // The user flow goes first: a login answer in it opens the push flows, which the next two calls
  // can then read in the same pass. The |= operator does not short-circuit, so a busy flow does
  // not keep the later ones from their turn.
  bool any = drain(m_user_iterator.get(), decode::AnswerFlow::UserResponse);
  any |= drain_push(m_public, decode::AnswerFlow::Public);
  any |= drain_push(m_private, decode::AnswerFlow::Private);
  any |= drain(m_query_iterator.get(), decode::AnswerFlow::QueryResponse);
  return any;
}

bool CVeloZephTraderApiImpl::drain(CachedFlow::Iterator* iterator, decode::AnswerFlow flow) {
  if (iterator == nullptr) return false;
  int handled = 0;
  // The cap bounds one pass, so a long backlog in one flow cannot hold up the other flows and the
  // reactor's events.
  for (; handled < kMaxPackagesPerPass; ++handled) {
    ZephNode::Header* root = ZephFlow::read_package(*iterator);
    if (root == nullptr) break;
    decode::dispatch_answer(flow, root, m_spi.load(std::memory_order_acquire), *this);
  }
  return handled > 0;
}

void CVeloZephTraderApiImpl::drain_trading_flows() {
  // Each flow has its pass in every round, in this order, until none had anything.
  for (;;) {
    const bool user = drain(m_user_iterator.get(), decode::AnswerFlow::UserResponse);
    const bool pub = drain_push(m_public, decode::AnswerFlow::Public);
    const bool priv = drain_push(m_private, decode::AnswerFlow::Private);
    // Since a pass is capped, one round may leave packages behind; only a round in which all three
    // passes found nothing ends the loop. The query flow is not drained here.
    if (!user && !pub && !priv) break;
  }
}

bool CVeloZephTraderApiImpl::drain_push(PushFlow& push, decode::AnswerFlow flow) {
  int handled = 0;
  // The iterator is tested on every turn, because the dispatch below can reset it. For that reason
  // this takes the PushFlow and not a bare iterator as drain does.
  for (; handled < kMaxPackagesPerPass && push.iterator != nullptr; ++handled) {
    ZephNode::Header* root = ZephFlow::read_package(*push.iterator);
    if (root == nullptr) break;
    // Delivered before the count is written: if the process ends during the callback, the stored
    // count does not yet include this package, and a later resume from the file starts with it.
    decode::dispatch_answer(flow, root, m_spi.load(std::memory_order_acquire), *this);
    // Whatever the message id; the iterator is gone when a callback's logout
    // or a disconnection closed the flow meanwhile.
    if (push.iterator != nullptr) push.file.rewrite(push.trading_day, push.iterator->sequence());
  }
  return handled > 0;
}

void CVeloZephTraderApiImpl::open_flow(PushFlow& push, const char* trading_day, int server_count) {
  if (!push.subscribed) return;
  // The file is opened for every resume type, as drain_push writes the count in any case; the
  // stored count is used for VELO_TERT_RESUME alone and is 0 if the file did not open.
  const bool open = push.file.open(m_flow_path, push.file_name);
  const int stored = open && push.resume_type == VELO_TERT_RESUME ? push.file.stored_count(trading_day) : 0;
  push.start = resume_start_count(push.resume_type, stored, server_count);
  std::snprintf(push.trading_day, sizeof(push.trading_day), "%s", trading_day);
  // The flow outlives logout and disconnection, so .start applies only when it is first created.
  // At later logins the new start reaches it through subscribe_flow.
  if (push.flow == nullptr)
    push.flow = std::make_unique<ZephFlow>(push.flow_id, VeloBase::FlowOptions{.first_segment_size = 0x500000,
                                                                               .later_segment_size = push.later_segment,
                                                                               .start = push.start,
                                                                               .reuse = true});
}

void CVeloZephTraderApiImpl::subscribe_flow(PushFlow& push) {
  // No flow means the topic was not subscribed; an existing iterator means the flow is already
  // being read, and a second one would start over.
  if (push.flow == nullptr || push.iterator != nullptr) return;
  // The user reactor receives into the flow: it resets and subscribes it.
  if (UserApiSession* session = user_session()) session->subscribe_flow(push.flow.get(), push.start);
  push.iterator = std::make_unique<CachedFlow::Iterator>(push.flow.get(), m_api_reactor.get(), nullptr);
}

// Drops the readers and files but keeps the flows for the next login. With the iterator null,
// drain_push returns at once and subscribe_flow can attach a new one.
void CVeloZephTraderApiImpl::close_flow_files() {
  for (PushFlow* push : {&m_public, &m_private}) {
    push->iterator.reset();
    push->file.close();
  }
}

void CVeloZephTraderApiImpl::on_login_succeeded(const CVeloZephRspUserLoginField& answer) {
  UserApiSession* session = user_session();
  if (logged_in() || session == nullptr) return;  // a second login answer only reports
  session->set_limits(answer.OrderInsertCommFlux, answer.OrderActionCommFlux);
  session->align_samples();
  // Both start counts are settled before either flow is subscribed, because subscribe_flow passes
  // push.start on to the user session.
  open_flow(m_private, answer.TradingDay, answer.PrivateFlowCount);
  open_flow(m_public, answer.TradingDay, answer.PublicFlowCount);
  subscribe_flow(m_public);
  subscribe_flow(m_private);
  if (QryApiSession* query = query_session()) {
    wire::ZephQryUserLoginField token;
    std::memset(&token, 0, sizeof(token));
    token.FrontID = answer.FrontID;
    token.SessionID = answer.SessionID;
    std::snprintf(token.UserID, sizeof(token.UserID), "%s", answer.UserID);
    query->start(&token);
    // Waits on the API reactor's thread, at most kQueryLoginWaits times kQueryLoginWaitMs, and
    // holds back callbacks meanwhile. When the time runs out the login still counts; queries then
    // depend on the query session's own guard.
    for (int i = 0; i < kQueryLoginWaits && !query->logged_in(); ++i) Thread::sleep(kQueryLoginWaitMs);
  }
  // Set last, so that trading requests are let through only after the limits and push flows are in
  // place.
  m_logged_in.store(1, std::memory_order_release);
}

// Undoes what the login set up but leaves the user session in place, so ReqUserLogin can be called
// again without a new Init.
void CVeloZephTraderApiImpl::on_logout_succeeded(const CVeloZephUserLogoutField&) {
  if (QryApiSession* query = query_session()) query->stop();
  m_logged_in.store(0, std::memory_order_release);
  close_flow_files();
}

void CVeloZephTraderApiImpl::on_comm_flux_changed(int order_insert_limit, int order_action_limit) {
  // Replaces the limits given at login while the session goes on; without a session the change is
  // dropped.
  if (UserApiSession* session = user_session()) session->set_limits(order_insert_limit, order_action_limit);
}

void CVeloZephTraderApiImpl::on_latency_report_requested() {
  if (UserApiSession* session = user_session()) session->send_latency_report();
}

void CVeloZephTraderApiImpl::on_order_answered(char exchange_id, const char* order_sys_id) {
  if (UserApiSession* session = user_session()) session->sample_response(exchange_id, order_sys_id);
}

void CVeloZephTraderApiImpl::on_order_status(const char* order_sys_id, bool first_status) {
  // The flag and the order id change places between this method and the session's.
  if (UserApiSession* session = user_session()) session->sample_order_status(first_status, order_sys_id);
}

}  // namespace ZIVOZUVUVERU
