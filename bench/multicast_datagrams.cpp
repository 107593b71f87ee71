// Level-1 multicast datagrams received and delivered per second over the loopback interface:
// a receive handler joined to a group on 127.0.0.1 reads each datagram on its reactor and
// hands it to a callback that reads it as a multicast session does (length checks, security
// code). A sender on the benchmark's thread sends batches of market-data datagrams (466
// bytes) and waits until the batch has been delivered or 50 ms have passed; "delivered/s"
// counts what reached the callback, "lost" what the socket dropped. Beside it: the datagram
// reader alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "level1api/lev1datagram.h"
#include "multicast_n/umulticastsocket.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "reactor/channelreactor.h"
#include "reactor/thread.h"

using namespace VeloBase;
using namespace VELOLEV1API;

namespace {

constexpr int kDatagramSize = 2 + 464;

std::vector<char> market_data_datagram(int i) {
  std::vector<char> d(kDatagramSize, 0);
  d[0] = 0x04;
  d[1] = 0x30;
  std::snprintf(d.data() + 2 + 9, 31, "%06d", 600000 + i % 1000);
  d[2 + 40] = '1';
  return d;
}

class Counting : public UMULTICAST::MulticastCallBack {
 public:
  void OnRecv(unsigned length, const char* data) override {
    const Lev1Datagram d = parse_lev1_datagram(data, length);
    if (d.kind == Lev1DatagramKind::Record && d.security_id[0] != '\0') delivered.fetch_add(1, std::memory_order_relaxed);
  }
  void OnConnected() override {}
  void OnDisconnected(const int&) override {}
  std::atomic<std::uint64_t> delivered{0};
};

struct Reactor : ChannelReactor {
  Reactor() : ChannelReactor(nullptr, kDefaultHotPeriodUs) {}
  ~Reactor() override {
    stop();
    join();
  }
};

void BM_ReceiveAndDeliver(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  Reactor reactor;
  reactor.start();
  Counting counting;
  const std::string group = "239.255.77." + std::to_string(::getpid() % 250 + 1);
  plat::SocketHandle probe = plat::udp_socket();
  plat::bind_socket(probe, plat::Ipv4Endpoint{plat::parse_ipv4("127.0.0.1"), 0});
  plat::Ipv4Endpoint at{};
  plat::local_endpoint(probe, at);
  plat::close_socket(probe);
  UMulticastRecvHandler handler(&reactor, &counting, 6000000);
  handler.Init(group.c_str(), at.port, "", "127.0.0.1", "", 4096);
  handler.Start();
  for (int i = 0; i < 300 && !handler.joined(); ++i) plat::sleep_us(10000);
  if (!handler.joined()) {
    state.SkipWithError("the group could not be joined on the loopback interface");
    return;
  }
  plat::SocketHandle sender = plat::udp_socket();
  plat::set_multicast_interface(sender, plat::parse_ipv4("127.0.0.1"));
  const plat::Ipv4Endpoint to{plat::parse_ipv4(group.c_str()), at.port};
  std::vector<std::vector<char>> datagrams;
  for (int i = 0; i < batch; ++i) datagrams.push_back(market_data_datagram(i));

  std::uint64_t sent = 0;
  const std::uint64_t start = counting.delivered.load();
  for (auto _ : state) {
    for (const auto& d : datagrams)
      if (plat::send_to_socket(sender, d.data(), kDatagramSize, to) == kDatagramSize) ++sent;
    const std::uint64_t target = start + sent;
    for (int i = 0; i < 50000 && counting.delivered.load(std::memory_order_relaxed) < target; ++i)
      plat::sleep_us(1);
  }
  const std::uint64_t delivered = counting.delivered.load() - start;
  plat::close_socket(sender);
  state.counters["delivered/s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["lost"] = static_cast<double>(sent - delivered);
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
  state.SetBytesProcessed(static_cast<std::int64_t>(delivered) * kDatagramSize);
}
BENCHMARK(BM_ReceiveAndDeliver)->Arg(1)->Arg(64)->Arg(128)->UseRealTime();

void BM_ReadDatagram(benchmark::State& state) {
  std::vector<std::vector<char>> datagrams;
  for (int i = 0; i < 64; ++i) datagrams.push_back(market_data_datagram(i));
  std::uint64_t records = 0;
  for (auto _ : state) {
    for (const auto& d : datagrams) {
      const Lev1Datagram got = parse_lev1_datagram(d.data(), d.size());
      records += got.kind == Lev1DatagramKind::Record;
      benchmark::DoNotOptimize(got);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(records));
}
BENCHMARK(BM_ReadDatagram);

}  // namespace
