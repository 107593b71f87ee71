#pragma once
// The order-entry API object. It keeps what the caller registers before the
// start, runs three channel reactors from Init (the trading session's, the
// query session's and its own, on which every callback runs), creates the
// trading and query sessions on a front from its list or from a name server,
// rotates through the fronts, reads the four incoming flows and tears
// everything down in Release.
//
// Threads: callers' threads run the operations (requests write under the
// sessions' mutexes). The API reactor's thread owns everything else here: it
// runs this object's event handler (events 10000-10002 and 10299-10301), the
// poll of the flows, the resume files and every callback, one at a time, and
// starts, takes the answers of and deletes the name-server session, whose
// exchange runs on the session's own reactor. The user and query reactors own
// their sessions' connections; Release deletes each session on its own
// reactor's thread.
// Release and Join refuse to run on the API reactor's thread (from inside a
// callback): Release returns without effect and Join returns -1; Join and
// Release on two other threads are safe against each other.

#include <atomic>
#include <cstdint>
#include <memory>

#include "orderapi/VeloZephTraderApi.h"
#include "orderapi/flow_resume.h"
#include "orderapi/qryapisession.h"
#include "orderapi/response_decoders.h"
#include "orderapi/trader_addresses.h"
#include "orderapi/userapisession.h"
#include "reactor/apilifetime.h"
#include "reactor/channelreactor.h"
#include "zeph/fensapisession.h"

namespace ZIVOZUVUVERU {

class CVeloZephTraderApiImpl : public CVeloZephTraderApi, public VeloBase::Handler, private decode::AnswerHooks {
 public:
  static constexpr int kFlowPathSize = 256;
  static constexpr int kHotPeriodUs = 150;
  static constexpr int kMaxPackagesPerPass = 100;
  static constexpr int kQueryLoginWaits = 10;
  static constexpr int kQueryLoginWaitMs = 200;
  static constexpr std::uint16_t kNameServerLogin = 0x111;

  CVeloZephTraderApiImpl(const char* flow_path, bool scramble);

  void Release() override;
  void Init() override;
  int Join() override;
  // The Join and Release handshake, for the binding's Join (which enters it under the
  // interpreter lock and waits without it).
  VeloBase::ApiLifetime& lifetime() { return m_lifetime; }
  void RegisterFront(const char* pszFrontAddress) override;
  void RegisterNameServer(const char* pszNsAddress) override;
  void RegisterFensUserInfo(CVeloZephFensUserInfoField* pFensUserInfo) override;
  void RegisterSpi(CVeloZephTraderSpi* pSpi) override;
  void SubscribePrivateTopic(VELO_TE_RESUME_TYPE nResumeType) override;
  void SubscribePublicTopic(VELO_TE_RESUME_TYPE nResumeType) override;
  int ReqGetConnectionInfo(int nRequestID) override;
#define VELO_IMPL_REQ(Op, MessageId, WireField, Struct) int Op(Struct* pField, int nRequestID) override;
  VELO_TRADER_REQUESTS(VELO_IMPL_REQ, VELO_IMPL_REQ)
#undef VELO_IMPL_REQ
#define VELO_IMPL_QRY(E, ...) int ReqQry##E(CVeloZephQry##E##Field* pQry, int nRequestID) override;
  VELO_QRY_PAIRS(VELO_IMPL_QRY, VELO_IMPL_QRY)
#undef VELO_IMPL_QRY

  // Handler: the API events, and the poll of the four flows.
  int handle_event(VeloBase::Event* event, void* param) override;
  bool poll() override;

  // For tests and diagnostics.
  const char* flow_path() const { return m_flow_path; }
  bool logged_in() const { return m_logged_in.load(std::memory_order_acquire) != 0; }
  int front_count() { return m_fronts.count(); }
  const char* front(int index) { return m_fronts.entry(index); }
  UserApiSession* user_session() const { return m_user_session.load(std::memory_order_acquire); }
  QryApiSession* query_session() const { return m_query_session.load(std::memory_order_acquire); }

 private:
  // One subscribed flow: its resume settings, file, flow and reader.
  struct PushFlow {
    PushFlow(std::uint16_t id, int later, const char* name) : flow_id(id), later_segment(later), file_name(name) {}
    std::uint16_t flow_id;
    int later_segment;
    const char* file_name;
    bool subscribed = false;
    int resume_type = VELO_TERT_RESTART;
    char trading_day[ResumeFile::kDaySize] = {};
    int start = 0;  // where the flow starts after the current login
    ResumeFile file;
    std::unique_ptr<VeloBase::ZephFlow> flow;
    std::unique_ptr<VeloBase::CachedFlow::Iterator> iterator;  // declared after its flow: destroyed first
  };

  ~CVeloZephTraderApiImpl() override;

  void start_sessions();
  void start_name_server();
  // Request guard: the trading session when it exists and (unless `any_state`) the user is logged in.
  UserApiSession* trading(bool any_state) const;

  // Reads at most kMaxPackagesPerPass packages of one flow and dispatches them;
  // true when any was read.
  bool drain(VeloBase::CachedFlow::Iterator* iterator, decode::AnswerFlow flow);
  bool drain_push(PushFlow& push, decode::AnswerFlow flow);
  // Everything the trading connection delivered before it was lost, handed on
  // before the loss is: events are served before the flows are read, so a
  // login answer read after the loss would mark a connection that is gone as
  // logged in (and wait for its query login).
  void drain_trading_flows();

  // What the answers bring besides their callbacks (API reactor thread).
  void on_login_succeeded(const CVeloZephRspUserLoginField& answer) override;
  void on_logout_succeeded(const CVeloZephUserLogoutField& answer) override;
  void on_comm_flux_changed(int order_insert_limit, int order_action_limit) override;
  void on_latency_report_requested() override;
  void on_order_answered(char exchange_id, const char* order_sys_id) override;
  void on_order_status(const char* order_sys_id, bool first_status) override;
  // Opens the resume file of a subscribed flow, computes its start count and
  // creates the flow when it does not exist yet.
  void open_flow(PushFlow& push, const char* trading_day, int server_count);
  // Resets the flow to its start count, subscribes it on the trading
  // connection and opens its reader (when it has none).
  void subscribe_flow(PushFlow& push);
  void close_flow_files();

  std::atomic<std::uint8_t> m_logged_in{0};
  bool m_scramble;
  char m_flow_path[kFlowPathSize] = {};
  std::unique_ptr<VeloBase::ChannelReactor> m_user_reactor;
  std::unique_ptr<VeloBase::ChannelReactor> m_query_reactor;
  std::unique_ptr<VeloBase::ChannelReactor> m_api_reactor;
  std::atomic<CVeloZephTraderSpi*> m_spi{nullptr};
  AddressList m_fronts{AddressList::kMaxFrontPort};
  AddressList m_name_servers{AddressList::kMaxNameServerPort};
  PushFlow m_private{2, 0xa00000, "private.flow"};
  PushFlow m_public{3, 0x500000, "public.flow"};

  std::unique_ptr<VeloBase::CachedFlow::Iterator> m_user_iterator;
  std::unique_ptr<VeloBase::CachedFlow::Iterator> m_query_iterator;
  // The sessions, deleted on their own reactors' threads (Release); callers'
  // threads find them through the atomics, which Release clears first.
  std::unique_ptr<UserApiSession> m_user_owner;
  std::unique_ptr<QryApiSession> m_query_owner;
  std::atomic<UserApiSession*> m_user_session{nullptr};
  std::atomic<QryApiSession*> m_query_session{nullptr};
  std::unique_ptr<VeloBase::FensApiSession> m_name_server_session;  // API thread
  CVeloZephFensUserInfoField m_fens_user_info = {};
  bool m_started = false;
  VeloBase::ApiLifetime m_lifetime;
};

}  // namespace ZIVOZUVUVERU
