/*
 * Runs the query connection as events on its reactor: start stores the token and connects,
 * on_connected writes the login package, and the logged-in flag then opens the way for query. Stop
 * or a lost connection lowers the flag again. The address has its own lock, separate from the
 * mutex that guards the writer.
 */
#include "orderapi/qryapisession.h"

#include <cstdio>
#include <cstring>

#include "orderapi/wire/order_wire_meta.h"
#include "zeph/zephcodec.h"

namespace ZIVOZUVUVERU {

using namespace VeloBase;

// The token is sent unchanged as the login field's bytes, so the two sizes must agree.
static_assert(sizeof(wire::ZephQryUserLoginField) == QryApiSession::kTokenSize);

QryApiSession::QryApiSession(ChannelReactor* query_reactor, const char* host, int port, bool scramble)
    : ZephClientSession(query_reactor, nullptr), m_link(query_reactor, this, kFirstSegment, kLaterSegment, scramble) {
  if (host != nullptr) std::snprintf(m_host, sizeof(m_host), "%s", host);
  m_port = port;
}

QryApiSession::~QryApiSession() = default;

std::string QryApiSession::host() const {
  MutexGuard guard(m_address_lock);
  return m_host;
}

int QryApiSession::port() const {
  MutexGuard guard(m_address_lock);
  return m_port;
}

void QryApiSession::change_address(const char* host, const int& port) {
  post_address_change(m_reactor, TRADER_EVENT_QUERY_ADDRESS, this, host, port);
}

void QryApiSession::start(const void* token) {
  // Only the pointer travels with the event; the synchronous post keeps the caller's token valid
  // until the handler has copied it.
  m_reactor->post_event_sync(TRADER_EVENT_QUERY_START, const_cast<void*>(token), this);
}

void QryApiSession::stop() { m_reactor->post_event_sync(TRADER_EVENT_QUERY_STOP, nullptr, this); }

int QryApiSession::handle_event(Event* event, void* param) {
  switch (event->type) {
    case TRADER_EVENT_QUERY_ADDRESS: {
      const auto* change = static_cast<const AddressChange*>(param);
      MutexGuard guard(m_address_lock);
      zeph_copy_text(m_host, change->host);
      m_port = change->port;
      break;
    }
    case TRADER_EVENT_QUERY_START:
      // A second start without a stop in between is ignored, its token included.
      if (m_connect_requested == 0) {
        m_connect_requested = 1;
        std::memcpy(m_token, param, kTokenSize);
        char host[sizeof m_host];
        int port;
        {
          // Host and port are copied together, so a change cannot mix an old host with a new port
          // and connect runs with the lock released.
          MutexGuard guard(m_address_lock);
          std::memcpy(host, m_host, sizeof host);
          port = m_port;
        }
        m_link.tcp_session->connect(host, port);
      }
      break;
    case TRADER_EVENT_QUERY_STOP:
      if (m_connect_requested != 0) {
        m_connect_requested = 0;
        m_link.tcp_session->disconnect(0);
        m_logged_in.store(0, std::memory_order_release);
      }
      break;
    default:
      break;
  }
  return 0;
}

void QryApiSession::on_notify(const int&, const int&, void*) {}

void QryApiSession::on_connected() {
  {
    // The login is written under the same mutex as the queries, so packages cannot interleave in
    // the writer.
    MutexGuard guard(m_mutex);
    ZephNode* root = m_link.writer->begin(kLoginMessage);
    char* data = root->add_field(wire::FieldMeta<wire::ZephQryUserLoginField>::info.id, kTokenSize);
    VELO_ASSERT(data != nullptr);
    std::memcpy(data, m_token, kTokenSize);
    m_link.writer->end();
  }
  // Set only after the login is complete. The release store pairs with the acquire load in
  // logged_in, so a thread that sees 1 writes its query behind the login.
  m_logged_in.store(1, std::memory_order_release);
}

void QryApiSession::on_disconnected(const int&) { m_logged_in.store(0, std::memory_order_release); }

}  // namespace ZIVOZUVUVERU
