/*
 * Sets up and tears down the receiving side of a multicast session. The constructor prepares the
 * handler but starts nothing; start_receiving brings the reactor up before the handler starts on
 * it, and stop_receiving takes them down in reverse.
 */
#include "level1api/multicastgroup.h"

namespace VELOLEV1API {

using namespace VeloBase;

namespace {
constexpr int kSegmentSize = 10485760;
constexpr int kLaterSegmentSize = 20971520;
}  // namespace

MulticastGroupReceiver::MulticastGroupReceiver(UMULTICAST::MulticastCallBack* session, int flow_id,
                                               int data_timeout_us, const char* group, int port,
                                               const char* interface_ip, const char* source_ip)
    : m_reactor(nullptr, ChannelReactor::kDefaultHotPeriodUs),
      m_flow(std::make_unique<ZephFlow>(
          flow_id,
          FlowOptions{.first_segment_size = kSegmentSize, .later_segment_size = kLaterSegmentSize, .reuse = true})),
      m_writer(std::make_unique<ZephFlowWriter>(m_flow.get(), false)),
      m_handler(std::make_unique<UMulticastRecvHandler>(&m_reactor, session, data_timeout_us)) {
  m_handler->Init(group != nullptr ? group : "", port, source_ip != nullptr ? source_ip : "",
                  interface_ip != nullptr ? interface_ip : "", "", 4096);
}

MulticastGroupReceiver::~MulticastGroupReceiver() { stop_receiving(); }

void MulticastGroupReceiver::start_receiving() {
  m_reactor.start();
  m_started = true;
  m_handler->Start();
}

// Runs again from the base destructor after a session's own call: resetting an empty pointer does
// nothing, and m_started guards stop and join. start_receiving must not follow it, because the
// handler is gone. The flow stays until destruction.
void MulticastGroupReceiver::stop_receiving() {
  m_handler.reset();  // no callback after this
  m_writer.reset();
  if (m_started) {
    m_reactor.stop();
    m_reactor.join();
    m_started = false;
  }
}

}  // namespace VELOLEV1API
