#include "level2api/VeloZephLev2MdApiImpl.h"

#include <cstring>
#include <new>

#include "level2api/identity.h"
#include "level2api/lev2_multicast.h"
#include "net/netaddress.h"

namespace VELOLEV2API {

CVeloZephLev2MdApi* CVeloZephLev2MdApi::CreateZephLev2MdApi(const TVeloZephMDSubModeType& mode, bool dispatch) {
  return new (std::nothrow) CVeloZephLev2MdApiImpl(mode, dispatch);
}

const char* CVeloZephLev2MdApi::GetApiVersion() { return VELO_L2_VERSION_TEXT; }

CVeloZephLev2MdApiImpl::CVeloZephLev2MdApiImpl(TVeloZephMDSubModeType mode, bool dispatch) : m_mode(mode) {
  if (dispatch) {
    VeloBase::FlowOptions options;
    options.first_segment_size = kDispatchSegmentSize;
    options.later_segment_size = kDispatchSegmentSize;
    options.reuse = true;
    m_dispatch_flow = std::make_unique<VeloBase::CachedFlow>(options);
    m_dispatch_reader = std::make_unique<VeloBase::CachedFlow::Iterator>(m_dispatch_flow.get(), nullptr, nullptr);
    m_dispatch_thread = std::make_unique<VeloBase::uReactor>(nullptr, 0);
    m_dispatch_thread->m_handler = this;
  }
}

CVeloZephLev2MdApiImpl::~CVeloZephLev2MdApiImpl() = default;

void CVeloZephLev2MdApiImpl::Release() {
  if (m_lifetime.on_own_thread()) return;  // inside a callback: refused, the object stays as it is
  m_lifetime.begin_release();  // from here on a hook starts nothing new and a Join returns at once
  // First every thread that can call into this object ends, each before the threads it can
  // start or feed: the name-server reactor (its answer may start the TCP session), the
  // name-server session's own reactor (it posts to the name-server reactor and reads the user
  // record), the TCP session's reactor (its connect-failed hook replaces the UDP feed), the
  // UDP feed's reactor, the multicast session's reactor, and last the dispatch thread, which
  // all of them feed. Nothing they read is dropped before the last has ended.
  Lev2FensApiSession* fens = m_fens_session.exchange(nullptr);  // the answer's end finds none
  if (m_name_server_reactor != nullptr) {
    m_name_server_reactor->stop();
    m_name_server_reactor->join();
  }
  if (fens != nullptr) fens->stop();
  MdApiSession* md = m_md_session.load();
  if (md != nullptr) md->stop_session();  // joins its reactor; no hook runs after this
  if (m_udp_reactor != nullptr) {
    m_udp_reactor->stop();
    m_udp_reactor->join();
  }
  if (m_multicast_session != nullptr) m_multicast_session->stop();
  if (m_dispatch_thread != nullptr) {
    m_dispatch_thread->stop();
    m_dispatch_thread->semaphore()->post();
    m_dispatch_thread->join();  // at once when never started
  }
  // Then what they used goes: no other thread reads any of it any more.
  delete fens;
  m_name_server_reactor.reset();
  m_md_session.store(nullptr);
  m_md_owner.reset();  // closes its connection without reporting a disconnection
  m_udp_session.reset();
  m_udp_reactor.reset();
  m_multicast_session.reset();  // leaves the group without a callback
  m_dispatch_thread.reset();
  m_dispatch_reader.reset();
  m_dispatch_flow.reset();
  m_lifetime.end_release();
  delete this;
}

void CVeloZephLev2MdApiImpl::Init() {
  if (m_dispatch_thread != nullptr && !m_dispatch_started) {
    m_dispatch_started = true;
    m_dispatch_thread->start();
    m_lifetime.add_own_thread(m_dispatch_thread->thread_id(), false);
  }
  if (m_mode == '2') {
    if (!m_multicast_group.empty()) StartMulticastSession();
    return;
  }
  bool fronts, name_servers;
  {
    std::lock_guard<std::mutex> lock(m_address_mutex);
    fronts = !m_fronts.empty();
    name_servers = !m_name_servers.empty();
  }
  if (fronts && m_md_session.load() == nullptr) StartTcpSession();
  if (name_servers) StartNameServerSession();
}

// A session's thread runs until Release: Join waits for that (at once while none has started).
int CVeloZephLev2MdApiImpl::Join() { return m_lifetime.join(); }

namespace {
// Splits an address list at commas into `list`; a list without any piece is stored unchanged.
void register_addresses(std::map<int, std::string>& list, const char* text) {
  char buffer[CVeloZephLev2MdApiImpl::kAddressTextSize] = {};
  if (text != nullptr) std::strncpy(buffer, text, sizeof(buffer) - 1);
  bool any = false;
  const char* p = buffer;
  while (*p != '\0') {
    const char* end = std::strchr(p, ',');
    const std::size_t n = end == nullptr ? std::strlen(p) : static_cast<std::size_t>(end - p);
    if (n > 0) {
      list.emplace(static_cast<int>(list.size()), std::string(p, n));
      any = true;
    }
    p += n;
    if (*p == ',') ++p;
  }
  if (!any) list.emplace(static_cast<int>(list.size()), std::string(buffer));
}
}  // namespace

void CVeloZephLev2MdApiImpl::RegisterFront(char* address) {
  std::lock_guard<std::mutex> lock(m_address_mutex);
  register_addresses(m_fronts, address);
}

void CVeloZephLev2MdApiImpl::RegisterNameServer(char* address) {
  std::lock_guard<std::mutex> lock(m_address_mutex);
  register_addresses(m_name_servers, address);
}

void CVeloZephLev2MdApiImpl::RegisterMulticast(char* group, char* interface, char* source) {
  if (m_mode != '2') return;
  if (group != nullptr) m_multicast_group = group;
  if (interface != nullptr) m_multicast_interface = interface;
  if (source != nullptr) m_multicast_source = source;
}

void CVeloZephLev2MdApiImpl::RegisterSpi(CVeloZephLev2MdSpi* spi) { m_spi.store(spi); }

void CVeloZephLev2MdApiImpl::RegisterFensUserInfo(CVeloZephFensUserInfoField* info) {
  if (info != nullptr) m_fens_user_info = *info;
}

int CVeloZephLev2MdApiImpl::front_count() {
  std::lock_guard<std::mutex> lock(m_address_mutex);
  return static_cast<int>(m_fronts.size());
}

std::string CVeloZephLev2MdApiImpl::front_at(int index) {
  std::lock_guard<std::mutex> lock(m_address_mutex);
  auto it = m_fronts.find(index);
  return it == m_fronts.end() ? std::string() : it->second;
}

bool CVeloZephLev2MdApiImpl::next_front(std::string& host, int& port) {
  return next_address(m_fronts, m_front_index, host, port);
}

bool CVeloZephLev2MdApiImpl::next_name_server(std::string& host, int& port) {
  return next_address(m_name_servers, m_name_server_index, host, port);
}

bool CVeloZephLev2MdApiImpl::next_address(std::map<int, std::string>& list, int& index, std::string& host, int& port) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(m_address_mutex);
    if (list.empty()) return false;
    index %= static_cast<int>(list.size());
    text = list[index++];
  }
  VeloBase::NetAddress address(text.c_str());
  host = address.m_host != nullptr ? address.m_host : "";
  port = address.m_port;
  return true;
}

}  // namespace VELOLEV2API
