#pragma once
// What every level-1 multicast session is built on: its own reactor, the local flow the API
// reactor reads, that flow's writer (guarded by the session's mutex) and the group's receive
// handler, which calls the session back on the session's reactor.
//
// The session's destructor calls stop_receiving() first, so that no callback runs while the
// session's own members are being destroyed.

#include <memory>

#include "multicast_n/umulticastsocket.h"
#include "reactor/channelreactor.h"
#include "reactor/thread.h"
#include "zeph/zephflow.h"

namespace VELOLEV1API {

class MulticastGroupReceiver {
 protected:
  // group/port: the parsed group address; interface_ip and source_ip as registered (null:
  // empty). A group silent for data_timeout_us is left and joined again.
  MulticastGroupReceiver(UMULTICAST::MulticastCallBack* session, int flow_id, int data_timeout_us,
                         const char* group, int port, const char* interface_ip, const char* source_ip);
  ~MulticastGroupReceiver();

  // Starts the reactor and joins the group.
  void start_receiving();
  // Leaves the group and stops the reactor: no callback after it returns. Idempotent.
  void stop_receiving();

  VeloBase::ChannelReactor m_reactor;
  std::unique_ptr<VeloBase::ZephFlow> m_flow;
  VeloBase::Mutex m_mutex;
  std::unique_ptr<VeloBase::ZephFlowWriter> m_writer;
  std::unique_ptr<VeloBase::UMulticastRecvHandler> m_handler;
  bool m_started = false;
};

}  // namespace VELOLEV1API
