#pragma once
// The level-2 API object: owns the sessions of its feed mode, gates the list requests on a
// successful login, merges the TCP order books and delivers every record to the callback object,
// directly under the delivery mutex or through the dispatch flow and its thread.
//
// Feed modes: '2' multicast, '1' TCP login with the UDP unicast feed, any other character TCP.
// The UDP unicast feed (mode '1', MDUDPSession), the multicast session (mode '2',
// lev2_multicast.h) and the name-server client attach at their seams (StartUdpSession,
// StartMulticastSession, StartNameServerSession). Fronts come from RegisterFront or from a
// name server's answer.
//
// Threads: the operations on the program's threads; connection events, answers and TCP pushes
// on the TCP session's reactor; UDP datagrams on the feed reactor; name-server events on the
// name-server reactor; in mode '2' everything the multicast session reports on its reactor;
// pushed callbacks on the dispatch thread with the dispatch option. These are the object's own
// threads: Release and Join refuse to run there (Release returns without effect, Join returns
// -1). Release first ends every one of them, each before the threads it can start or feed, and
// only then drops what they read; a hook that runs meanwhile sees the whole object and, once
// Release has begun, starts nothing new. Join and Release share the handshake of the other API
// objects (reactor/apilifetime.h).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "flow/cachedflow.h"
#include "level2api/VeloZephLev2MdApi.h"
#include "level2api/lev2_fenssession.h"
#include "level2api/lev2_orderbook.h"
#include "level2api/mdapisession.h"
#include "reactor/apilifetime.h"
#include "reactor/reactor.h"
#include "reactor/ureactor.h"
#include "udpsession/mdudpsession.h"

namespace VELOLEV2API {

// A volume list beside a record: count and the volumes (not aligned in a datagram).
struct Lev2VolumeSide {
  int count = 0;
  const void* volumes = nullptr;
};

// Types of the records of the dispatch flow.
enum Lev2DispatchType : std::uint8_t {
  L2_DISPATCH_MARKET_DATA = 1,
  L2_DISPATCH_INDEX = 2,
  L2_DISPATCH_TRANSACTION = 3,
  L2_DISPATCH_ORDER_DETAIL = 4,
  L2_DISPATCH_PH_MARKET_DATA = 5,
  L2_DISPATCH_PH_TRANSACTION = 6,
  L2_DISPATCH_RESEND_TRANSACTION = 7,
  L2_DISPATCH_RESEND_ORDER_DETAIL = 8,
};

class MDMulticastSession;

class CVeloZephLev2MdApiImpl : public CVeloZephLev2MdApi, public VeloBase::Handler, public Lev2SessionSink,
                               public Lev2FeedSink {
 public:
  static constexpr int kMaxVolumes = 50;
  static constexpr int kDispatchSegmentSize = 10485760;
  static constexpr int kDrainPerPoll = 500;
  static constexpr int kAddressTextSize = 1024;

  CVeloZephLev2MdApiImpl(TVeloZephMDSubModeType mode, bool dispatch);

  // CVeloZephLev2MdApi
  void Release() override;
  void Init() override;
  int Join() override;
  // The Join and Release handshake, for the binding's Join (which enters it under the
  // interpreter lock and waits without it).
  VeloBase::ApiLifetime& lifetime() { return m_lifetime; }
  void RegisterFront(char* address) override;
  void RegisterNameServer(char* address) override;
  void RegisterMulticast(char* group, char* interface, char* source) override;
  void RegisterSpi(CVeloZephLev2MdSpi* spi) override;
#define VELO_L2_LIST_OP(Name) int Name(char* codes[], int count, TVeloZephExchangeIDType exchange) override;
  VELO_L2_LIST_OP(SubscribeMarketData)
  VELO_L2_LIST_OP(UnSubscribeMarketData)
  VELO_L2_LIST_OP(SubscribeIndex)
  VELO_L2_LIST_OP(UnSubscribeIndex)
  VELO_L2_LIST_OP(SubscribeTransaction)
  VELO_L2_LIST_OP(UnSubscribeTransaction)
  VELO_L2_LIST_OP(SubscribeOrderDetail)
  VELO_L2_LIST_OP(UnSubscribeOrderDetail)
  VELO_L2_LIST_OP(SubscribePHMarketData)
  VELO_L2_LIST_OP(UnSubscribePHMarketData)
  VELO_L2_LIST_OP(SubscribePHTransaction)
  VELO_L2_LIST_OP(UnSubscribePHTransaction)
  VELO_L2_LIST_OP(SubscribeResendTransaction)
  VELO_L2_LIST_OP(UnSubscribeResendTransaction)
  VELO_L2_LIST_OP(SubscribeResendOrderDetail)
  VELO_L2_LIST_OP(UnSubscribeResendOrderDetail)
#undef VELO_L2_LIST_OP
  int ReqUserLogin(CVeloZephReqUserLoginField* request, int request_id) override;
  int ReqUserLogout(CVeloZephUserLogoutField* request, int request_id) override;

  virtual void RegisterFensUserInfo(CVeloZephFensUserInfoField* info);

  // The TCP push decoders (root checked).
  void DecodeRtnMarketData(const VeloBase::ZephNode::Header* root);
  void DecodeRtnPHMarketData(const VeloBase::ZephNode::Header* root);
  // The six single-record pushes: the first leaf, whatever its id, when it holds the record.
  void DecodeRtnSingle(std::uint16_t message_id, const VeloBase::ZephNode::Header* root);

  // Delivery of one record laid out as its API structure (not necessarily aligned); the
  // feeds call these on their threads. A null side means the list is missing.
  void PushMarketData(const void* record, const Lev2VolumeSide* bid, const Lev2VolumeSide* ask);
  void PushPHMarketData(const void* record, const Lev2VolumeSide* bid, const Lev2VolumeSide* ask);
  void PushIndex(const void* record);
  void PushTransaction(const void* record);
  void PushOrderDetail(const void* record);
  void PushPHTransaction(const void* record);
  void PushResendTransaction(const void* record);
  void PushResendOrderDetail(const void* record);

  // Lev2SessionSink (the TCP session's thread)
  void OnFrontConnected() override;
  void OnFrontDisconnected(const int& reason) override;
  void OnFrontConnectFailed() override;
  void OnRspUserLogin(CVeloZephRspUserLoginField* data, CVeloZephRspInfoField* result, int request_id) override;
  void OnRspUserLogout(CVeloZephUserLogoutField* data, CVeloZephRspInfoField* result, int request_id) override;
  void OnRspSubscription(CVeloZephSpecificSecurityField* data, CVeloZephRspInfoField* result, int kind) override;
  void OnPush(std::uint16_t message_id, const VeloBase::ZephNode::Header* root) override;

  // Lev2FeedSink: a datagram of the UDP feed (the feed reactor's thread).
  void FeedDatagram(const std::uint8_t* data, std::size_t length) override;
  // The UDP feed session of mode '1' (null before the TCP session starts); for tests.
  MDUDPSession* udp_session() { return m_udp_session.get(); }
  // The TCP session (null before it starts); any thread.
  MdApiSession* md_session() const { return m_md_session.load(); }
  // The reactor of the UDP feed (null before the TCP session starts in mode '1'); for tests.
  VeloBase::Reactor* udp_reactor() { return m_udp_reactor.get(); }

  // For tests: points where a session's thread is inside the object. The probe runs on that
  // thread, so a test can hold it there; set before Init.
  enum class Probe {
    connect_failed,    // the connect-failed hook, once it has found the session
    feed_follows,      // the same hook in mode '1', before the UDP feed follows the front
    udp_session_made,  // a UDP feed session was made
  };
  void set_probe(std::function<void(Probe)> probe) { m_probe = std::move(probe); }

  // Handler: the dispatch thread's drain; true when it took a record.
  bool poll() override;
  // Handler: the name-server events, on the name-server reactor.
  int handle_event(VeloBase::Event* event, void* param) override;

  // Whether the calling thread is one of the object's own (a session's reactor or the dispatch
  // thread): Release and Join must not be called there, since they wait for those threads.
  bool on_own_thread() const { return m_lifetime.on_own_thread(); }

  // For tests and diagnostics.
  bool logged_in() const { return m_logged_in.load(); }
  TVeloZephMDSubModeType mode() const { return m_mode; }
  int front_count();
  std::string front_at(int index);
  const Lev2OrderBook& order_book() const { return m_order_book; }
  // Polls of the dispatch thread that took at least one record, and the records of the last one.
  int drain_rounds() const { return m_drain_rounds.load(); }
  int last_drain() const { return m_last_drain.load(); }

 private:
  ~CVeloZephLev2MdApiImpl() override;

  int list_request(char* codes[], int count, char exchange, int kind);
  // The next front of the list (round robin); false when there is none.
  bool next_front(std::string& host, int& port);
  bool next_name_server(std::string& host, int& port);
  bool next_address(std::map<int, std::string>& list, int& index, std::string& host, int& port);
  void StartTcpSession();
  void StartUdpSession(const std::string& host, int port);
  void StartMulticastSession();
  void StartNameServerSession();
  // Appends one dispatch record of `length` bytes built by `fill`.
  template <class Fill>
  void append_dispatch(std::uint16_t length, Fill fill);
  void push_with_volumes(std::uint8_t type, const void* record, std::size_t size, const Lev2VolumeSide* bid,
                         const Lev2VolumeSide* ask);
  void push_single(std::uint8_t type, const void* record, std::size_t size);
  void deliver_single(std::uint8_t type, const void* record);

  std::atomic<bool> m_logged_in{false};
  std::atomic<CVeloZephLev2MdSpi*> m_spi{nullptr};
  std::mutex m_address_mutex;  // the two lists and their positions
  std::map<int, std::string> m_fronts;
  int m_front_index = 0;
  std::map<int, std::string> m_name_servers;
  int m_name_server_index = 0;
  std::string m_multicast_group;
  std::string m_multicast_interface;
  std::string m_multicast_source;
  // The TCP session from its start (never replaced): callers' threads and the session's hooks
  // find it through the atomic, which Release clears only once the session's thread has ended.
  std::unique_ptr<MdApiSession> m_md_owner;
  std::atomic<MdApiSession*> m_md_session{nullptr};
  // Mode '1': the UDP feed of the current front on the feed reactor (started with the first).
  std::unique_ptr<VeloBase::Reactor> m_udp_reactor;
  std::unique_ptr<MDUDPSession> m_udp_session;
  // The name-server client until its answer has been handled (taken by the answer's end or by
  // Release, whichever comes first), and the reactor that carries its events to this object.
  std::atomic<Lev2FensApiSession*> m_fens_session{nullptr};
  std::unique_ptr<VeloBase::Reactor> m_name_server_reactor;
  std::unique_ptr<MDMulticastSession> m_multicast_session;  // feed mode '2'
  const TVeloZephMDSubModeType m_mode;
  Lev2OrderBook m_order_book;
  CVeloZephFensUserInfoField m_fens_user_info{};
  std::mutex m_delivery_mutex;
  std::unique_ptr<VeloBase::CachedFlow> m_dispatch_flow;
  std::unique_ptr<VeloBase::CachedFlow::Iterator> m_dispatch_reader;
  std::unique_ptr<VeloBase::uReactor> m_dispatch_thread;
  bool m_dispatch_started = false;
  // Join waits until Release has ended the threads, from the start of a session's thread on.
  VeloBase::ApiLifetime m_lifetime;
  std::function<void(Probe)> m_probe;
  std::atomic<int> m_drain_rounds{0};
  std::atomic<int> m_last_drain{0};
};

}  // namespace VELOLEV2API
