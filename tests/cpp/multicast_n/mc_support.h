#pragma once
// Support for the multicast tests: a running channel reactor, a callback that
// records what the transport reports, a raw sender on the loopback interface,
// groups and ports that do not meet another test run's, and a clock that the
// test can move forward while it still runs by itself.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "multicast_n/umulticastsocket.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "reactor/channelreactor.h"
#include "reactor/thread.h"
#include "support/wait.h"

namespace mctest {

using namespace VeloBase;

using velotest::eventually;
using velotest::wait_until;

// The monotonic clock plus an offset that the test moves forward.
inline std::atomic<std::uint64_t> clock_offset_ns{0};
inline std::uint64_t read_moved_counter() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec) +
         clock_offset_ns.load();
}
inline std::uint64_t read_moved_frequency() { return 1000000000u; }
inline void move_clock_us(std::uint64_t us) { clock_offset_ns.fetch_add(us * 1000u); }

struct RunningReactor : ChannelReactor {
  RunningReactor() : ChannelReactor(nullptr, kDefaultHotPeriodUs) {}
  ~RunningReactor() override {
    stop();
    join();
  }
};

// What a receive channel reported, readable from the test's thread.
class Recorder : public UMULTICAST::MulticastCallBack {
 public:
  void OnRecv(unsigned length, const char* data) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.emplace_back(data, length);
    m_recv_count.fetch_add(1);
  }
  void OnConnected() override { m_connected.fetch_add(1); }
  void OnDisconnected(const int& reason) override {
    m_last_reason.store(reason);
    m_disconnected.fetch_add(1);
  }
  int recv_count() const { return m_recv_count.load(); }
  int connected() const { return m_connected.load(); }
  int disconnected() const { return m_disconnected.load(); }
  int last_reason() const { return m_last_reason.load(); }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_received;
  std::atomic<int> m_recv_count{0}, m_connected{0}, m_disconnected{0}, m_last_reason{0};
};

inline std::uint32_t loopback() { return plat::parse_ipv4("127.0.0.1"); }

// A UDP port that was free a moment ago.
inline std::uint16_t free_udp_port() {
  plat::SocketHandle s = plat::udp_socket();
  plat::bind_socket(s, plat::Ipv4Endpoint{loopback(), 0});
  plat::Ipv4Endpoint at{};
  plat::local_endpoint(s, at);
  plat::close_socket(s);
  return at.port;
}

// Administratively scoped groups 239.255.x.y, different for every process
// and call, so that parallel runs do not hear each other.
inline std::string group_text(int index) {
  const unsigned pid = static_cast<unsigned>(::getpid());
  const unsigned a = 1 + (pid % 250), b = (pid / 250 + static_cast<unsigned>(index) * 7) % 250 + 1;
  return "239.255." + std::to_string(a) + "." + std::to_string(b);
}

// A plain UDP socket sending to groups through the loopback interface, from
// a chosen local address and port.
struct RawSender {
  plat::SocketHandle socket;
  explicit RawSender(std::uint16_t from_port, const char* from_address = "127.0.0.1") {
    socket = plat::udp_socket();
    plat::set_socket_option(socket, plat::SocketOption::reuse_address, 1);
    EXPECT_TRUE(plat::set_multicast_interface(socket, loopback()));
    EXPECT_EQ(plat::bind_socket(socket, plat::Ipv4Endpoint{plat::parse_ipv4(from_address), from_port}), 0);
  }
  ~RawSender() { plat::close_socket(socket); }
  int send(const std::string& group, std::uint16_t port, const std::string& bytes) {
    return plat::send_to_socket(socket, bytes.data(), static_cast<int>(bytes.size()),
                                plat::Ipv4Endpoint{plat::parse_ipv4(group.c_str()), port});
  }
};

// Every test runs with the movable clock and ends with the real one.
class MulticastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_offset_ns = 0;
    plat::set_counter_source(&read_moved_counter, &read_moved_frequency);
    test_hooks::reset_clock_frequency();
  }
  void TearDown() override {
    plat::set_counter_source(nullptr, nullptr);
    test_hooks::reset_clock_frequency();
  }
};

}  // namespace mctest
