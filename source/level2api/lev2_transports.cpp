// The level-2 API object's transports: the TCP session, the UDP unicast feed and its datagrams,
// the name-server session and its answers, and the multicast session.
#include "level2api/VeloZephLev2MdApiImpl.h"

#include <cstring>

#include "level2api/lev2_datagram.h"
#include "level2api/lev2_multicast.h"
#include "net/netaddress.h"

namespace VELOLEV2API {

void CVeloZephLev2MdApiImpl::StartTcpSession() {
  std::string host;
  int port = 0;
  if (!next_front(host, port)) return;
  m_md_owner = std::make_unique<MdApiSession>(host.c_str(), port, this);
  m_md_session.store(m_md_owner.get());
  // The feed exists before the TCP session's thread can replace it after a failed connect.
  if (m_mode == '1') StartUdpSession(host, port);
  m_md_owner->start();
  m_lifetime.add_own_thread(m_md_owner->reactor().thread_id(), true);
}

// Seams for the feeds that attach later: the UDP unicast feed (mode '1'), the multicast session
// (mode '2') and the name-server client. Until then they start nothing.
void CVeloZephLev2MdApiImpl::StartUdpSession(const std::string& host, int port) {
  if (m_udp_reactor == nullptr) {
    m_udp_reactor = std::make_unique<VeloBase::Reactor>();
    m_udp_reactor->start();
    m_lifetime.add_own_thread(m_udp_reactor->thread_id(), false);
  }
  // The old session goes first: its socket is closed before the new one opens.
  m_udp_session.reset();
  m_udp_session = std::make_unique<MDUDPSession>(this, m_udp_reactor.get(), host.c_str(), port);
  if (m_probe) m_probe(Probe::udp_session_made);
}

void CVeloZephLev2MdApiImpl::FeedDatagram(const std::uint8_t* data, std::size_t length) {
  Lev2Datagram d;
  switch (parse_lev2_datagram(data, length, d)) {
    case Lev2DatagramKind::MarketData:
    case Lev2DatagramKind::PHMarketData: {
      const Lev2VolumeSide bid{d.bid.count, d.bid.volumes};
      const Lev2VolumeSide ask{d.ask.count, d.ask.volumes};
      if (d.kind == Lev2DatagramKind::MarketData) {
        PushMarketData(d.record, d.has_bid ? &bid : nullptr, d.has_ask ? &ask : nullptr);
      } else {
        PushPHMarketData(d.record, d.has_bid ? &bid : nullptr, d.has_ask ? &ask : nullptr);
      }
      return;
    }
    case Lev2DatagramKind::Single:
      switch (d.type) {
#define VELO_L2_FEED_Single(Name) \
        case kLev2##Name: Push##Name(d.record); return;
#define VELO_L2_FEED_Packet(Name)
#define VELO_L2_FEED(Name, Type, Shape, S) VELO_L2_FEED_##Shape(Name)
        VELO_L2_DATAGRAM_TYPES(VELO_L2_FEED)
#undef VELO_L2_FEED
#undef VELO_L2_FEED_Packet
#undef VELO_L2_FEED_Single
        default: return;
      }
    default:
      return;
  }
}
void CVeloZephLev2MdApiImpl::StartNameServerSession() {
  if (m_name_server_reactor != nullptr) return;  // one exchange per object
  std::string host;
  int port = 0;
  if (!next_name_server(host, port)) return;
  m_name_server_reactor = std::make_unique<VeloBase::Reactor>();
  m_name_server_reactor->start();
  auto* session = new Lev2FensApiSession(host.c_str(), port, &m_fens_user_info, m_name_server_reactor.get(), this);
  m_fens_session.store(session);
  m_lifetime.add_own_thread(m_name_server_reactor->thread_id(), true);
  session->start();
}

int CVeloZephLev2MdApiImpl::handle_event(VeloBase::Event* event, void* param) {
  // Once Release has begun, an answer starts no session: Release ends this reactor and takes
  // the name-server session itself.
  if (m_lifetime.releasing()) return 0;
  switch (event->type) {
    case VeloBase::FENS_EVENT_CONNECT_FAILED: {
      std::string host;
      int port = 0;
      if (!next_name_server(host, port)) return 0;
      if (Lev2FensApiSession* session = m_fens_session.load()) session->set_address(host.c_str(), port);
      return 0;
    }
    case VeloBase::FENS_EVENT_ANSWER: {
      const auto* answer = static_cast<const Lev2FensAnswer*>(param);
      for (int i = 0; answer != nullptr && i < answer->count; ++i) {
        char text[Lev2FensAnswer::kTextSize];
        std::memcpy(text, answer->fronts[i], sizeof text);
        RegisterFront(text);
      }
      bool fronts;
      {
        std::lock_guard<std::mutex> lock(m_address_mutex);
        fronts = !m_fronts.empty();
      }
      if (fronts && m_md_session.load() == nullptr) StartTcpSession();
      return 0;
    }
    case VeloBase::FENS_EVENT_FINISHED:
      // The answer has been handled: the session goes (its thread is joined here), and this
      // reactor ends after this event; Release joins and deletes it.
      delete m_fens_session.exchange(nullptr);
      m_lifetime.remove_own_thread(m_name_server_reactor->thread_id());
      m_name_server_reactor->stop();
      return 0;
    default:
      return 0;  // a lost connection: the session tries again by itself
  }
}
void CVeloZephLev2MdApiImpl::StartMulticastSession() {
  if (m_multicast_session != nullptr) return;
  VeloBase::NetAddress address(m_multicast_group.c_str());
  const std::string host = address.m_host != nullptr ? address.m_host : "";
  m_multicast_session = std::make_unique<MDMulticastSession>(this, host.c_str(), address.m_port,
                                                             m_multicast_interface.c_str(), m_multicast_source.c_str());
  m_multicast_session->start();
  m_lifetime.add_own_thread(m_multicast_session->thread_id(), true);
}

}  // namespace VELOLEV2API
