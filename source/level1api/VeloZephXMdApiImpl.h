#pragma once
// The level-1 API object. It keeps what the caller registers before the start (fronts, name
// servers, derive servers, multicast groups, the callback object), decides from its two sub
// modes which sessions exist, creates them in Init, routes every request to the session in
// charge (or answers it with a code), reads the sessions' flows on its own reactor, merges
// market data into per-security snapshots and calls the callback object, and tears
// everything down in Release.
//
// Threads: callers' threads run the operations (requests write under the sessions' mutexes;
// the sessions are found through atomics). The API reactor's thread runs this object's
// event handler (10010-10013, 10299-10301), the poll of the flows, the snapshots and every
// callback, one at a time. The market-data reactor owns the TCP session and deletes it; the
// derive reactor the derive session. Release and Join refuse to run inside a callback:
// Release returns without effect and Join returns -1.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "datastruct/vector.h"
#include "level1api/VeloZephXMdApi.h"
#include "level1api/lev1_dispatch.h"
#include "level1api/lev1_sessions.h"
#include "level1api/mdapisession.h"
#include "reactor/apilifetime.h"
#include "reactor/channelreactor.h"
#include "zeph/fensapisession.h"

namespace VELOLEV1API {

// Host and port of an address "protocol://host:port".
struct Lev1Endpoint {
  char host[64];
  int port;
};

// An address list: entries of at most 31 characters in registration order, used in rotation.
class Lev1AddressList {
 public:
  static constexpr int kEntrySize = 32;
  static constexpr int kMaxText = 1023;
  Lev1AddressList();
  // Reads at most kMaxText characters and appends each piece between commas; a text that
  // yields no piece (empty, or commas only) is appended whole. A piece (or such a text)
  // longer than 31 characters does not fit an entry and is refused. Returns the entries
  // appended.
  int add(const char* text);
  int count() const { return m_entries.count(); }
  const char* entry(int index) { return m_entries.get(index); }
  // Rotation: index := index modulo count; that entry's host and port; index += 1. False when
  // the list is empty.
  bool next(Lev1Endpoint& out);

 private:
  void append(const char* text, std::size_t length);
  VeloBase::Vector m_entries;
  int m_next = 0;
};

// True when the address text gives a front list at least one front (what a name server's
// answer must do to be of use: an answer that gives none is dropped and asked again).
bool lev1_gives_a_front(const char* text);

class CVeloZephMdApiImpl : public CVeloZephXMdApi, public VeloBase::Handler, private Lev1DispatchHooks {
 public:
  static constexpr int kHotPeriodUs = 150;
  static constexpr int kMaxPackagesPerPass = 100;
  static constexpr std::uint16_t kNameServerLogin = 0x111;

  CVeloZephMdApiImpl(char md_sub_mode, char derive_sub_mode);

  void Release() override;
  void Init() override;
  int Join() override;
  // The Join and Release handshake, for the binding's Join (which enters it under the
  // interpreter lock and waits without it).
  VeloBase::ApiLifetime& lifetime() { return m_lifetime; }
  void RegisterFront(const char* pszFrontAddress) override;
  void RegisterNameServer(const char* pszNsAddress) override;
  void RegisterFensUserInfo(CVeloZephFensUserInfoField* pFensUserInfo) override;
  void RegisterMulticast(const char* pszGroupAddress, const char* pszInterfaceIP, const char* pszSourceIP) override;
  void RegisterDeriveServer(const char* pszDeriveAddress) override;
  void RegisterDeriveMulticast(const char* pszGroupAddress, const char* pszInterfaceIP,
                               const char* pszSourceIP) override;
  void RegisterSpi(CVeloZephXMdSpi* pSpi) override;
  int ReqGetConnectionInfo(int nRequestID) override;
  int ReqUserLogin(CVeloZephReqUserLoginField* pReqUserLogin, int nRequestID) override;
  int ReqUserLogout(CVeloZephUserLogoutField* pUserLogout, int nRequestID) override;
#define VELO_IMPL_CODES(Op, MessageId, Road) \
  int Op(char* ppSecurityID[], int nCount, TVeloZephExchangeIDType ExchangeID) override;
#define VELO_IMPL_MARKET(Op, MessageId, Road) int Op(TVeloZephMarketIDType MarketID) override;
#define VELO_IMPL_INQUIRY(Op, MessageId, Struct) int Op(Struct* pInquiry, int nRequestID) override;
  VELO_LEV1_API_REQUESTS(VELO_IMPL_CODES, VELO_IMPL_MARKET, VELO_IMPL_INQUIRY)
#undef VELO_IMPL_CODES
#undef VELO_IMPL_MARKET
#undef VELO_IMPL_INQUIRY

  // Handler: the sessions' events, and the poll of the flows.
  int handle_event(VeloBase::Event* event, void* param) override;
  bool poll() override;

  // For tests and diagnostics.
  bool logged_in() const { return m_logged_in.load(std::memory_order_acquire) != 0; }
  char md_sub_mode() const { return m_md_sub_mode; }
  char derive_sub_mode() const { return m_derive_sub_mode; }
  Lev1AddressList& fronts() { return m_fronts; }
  MdApiSession* md_session() const { return m_md_session.load(std::memory_order_acquire); }
  const Lev1Snapshots& snapshots() const { return m_snapshots; }

 private:
  ~CVeloZephMdApiImpl() override;

  bool multicast_md() const { return m_md_sub_mode == '2'; }
  bool multicast_derive() const { return m_derive_sub_mode == '2'; }
  bool gate() const { return logged_in(); }
  void create_md_session();
  void create_multicast_session();
  void create_derive_session();
  void create_derive_multicast_session();
  void create_name_server_session();
  void finish_init();
  bool drain(VeloBase::CachedFlow::Iterator* iterator, Lev1Flow flow);
  // Lev1DispatchHooks: a login answer with ErrorID 0.
  void on_login_succeeded() override;

  std::atomic<std::uint8_t> m_logged_in{0};
  const char m_md_sub_mode;
  const char m_derive_sub_mode;
  std::unique_ptr<VeloBase::ChannelReactor> m_md_reactor;
  std::unique_ptr<VeloBase::ChannelReactor> m_api_reactor;
  std::unique_ptr<VeloBase::ChannelReactor> m_derive_reactor;
  std::atomic<CVeloZephXMdSpi*> m_spi{nullptr};
  Lev1AddressList m_fronts;
  Lev1AddressList m_name_servers;
  Lev1AddressList m_derive_servers;
  GroupAddress m_multicast = {};
  GroupAddress m_derive_multicast = {};
  CVeloZephFensUserInfoField m_fens_user_info = {};

  // Readers of the sessions' flows (API thread); each is destroyed before its flow.
  std::unique_ptr<VeloBase::CachedFlow::Iterator> m_md_iterator;
  std::unique_ptr<VeloBase::CachedFlow::Iterator> m_derive_iterator;
  std::unique_ptr<VeloBase::CachedFlow::Iterator> m_derive_mc_iterator;
  // The sessions; callers' threads find them through the atomics, which Release clears first.
  std::unique_ptr<MdApiSession> m_md_owner;
  std::unique_ptr<MulticastMdSession> m_multicast_owner;
  std::unique_ptr<DeriveTcpSession> m_derive_owner;
  std::unique_ptr<RapidGroupSession> m_derive_mc_owner;
  std::atomic<MdApiSession*> m_md_session{nullptr};
  std::atomic<MulticastMdSession*> m_multicast_session{nullptr};
  std::atomic<DeriveTcpSession*> m_derive_session{nullptr};
  std::atomic<RapidGroupSession*> m_derive_mc_session{nullptr};
  std::unique_ptr<VeloBase::FensApiSession> m_name_server_session;

  Lev1Snapshots m_snapshots;  // API thread
  bool m_started = false;
  VeloBase::ApiLifetime m_lifetime;
};

}  // namespace VELOLEV1API
