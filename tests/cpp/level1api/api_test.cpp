// The level-1 API object without a front: factory, registration, return codes, Init and
// Release in every combination of sub modes.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>

#include "level1api/l1_support.h"
#include "level1api/VeloZephXMdApiImpl.h"
#include "reactor/thread.h"
#include "support/loopback.h"
#include "support/wait.h"

namespace l1test {
namespace {

// Counts this process's threads through /proc, where Linux lists one entry per thread. Names
// starting with a dot are the directory links. Returns 0 if the directory can't be opened.
int thread_count() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

using velotest::closed_port;

// Casts down to the implementation so that tests can read the sub modes and the front list, which
// holds as long as the factory builds that class. The caller ends the object with Release.
CVeloZephMdApiImpl* create(char md = '0', char derive = '0') {
  return static_cast<CVeloZephMdApiImpl*>(CVeloZephXMdApi::CreateZephXMdApi(md, derive));
}

// Every gated or session-bound request; the codes they return, in order.
std::vector<int> all_requests(CVeloZephXMdApi* api) {
  // A writable array, since the subscribe calls take char* entries and a string literal won't
  // convert to that.
  char code[] = "600000";
  char* codes[] = {code};
  CVeloZephReqUserLoginField login{};
  CVeloZephUserLogoutField logout{};
  CVeloZephInquiryMarketDataField inquiry{};
  // A braced list is evaluated left to right, so the requests go out in this order and each result
  // lands at the matching place in Case::codes. Reordering one means reordering the other.
  return {api->ReqUserLogin(&login, 1),           api->ReqUserLogout(&logout, 2),
          api->ReqGetConnectionInfo(3),           api->SubscribeMarketData(codes, 1, '1'),
          api->SubscribeSimplifyMarketData(codes, 1, '1'), api->SubscribeMarketStatus('1'),
          api->ReqInquiryMarketDataMirror(&inquiry, 4), api->SubscribeRapidMarketData(codes, 1, '1'),
          api->SubscribeFundsFlowMarketData(codes, 1, '1')};
}

TEST(Lev1Api, VersionAndFactoryModes) {
  EXPECT_STREQ(CVeloZephXMdApi::GetApiVersion(), "1.0.3_20220303.14:00:00");
  CVeloZephMdApiImpl* api = create();
  EXPECT_EQ(api->md_sub_mode(), '0');
  EXPECT_EQ(api->derive_sub_mode(), '0');
  api->Release();
  // Leaves out the second argument to check that the derive mode defaults to '0'.
  api = static_cast<CVeloZephMdApiImpl*>(CVeloZephXMdApi::CreateZephXMdApi('2'));
  EXPECT_EQ(api->md_sub_mode(), '2');
  EXPECT_EQ(api->derive_sub_mode(), '0');
  api->Release();
}

TEST(Lev1Api, ReturnCodesBeforeLogin) {
  struct Case {
    const char* what;
    char md, derive;
    bool front;
    // With a TCP front registered, the first three requests are accepted with 0 before login,
    // while the six market data requests still give -1.
    std::vector<int> codes;  // login, logout, connection info, md, simplify, status, mirror, rapid, funds
  };
  const Case cases[] = {
      {"nothing registered", '0', '0', false, {-1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {"TCP front, not logged in", '0', '0', true, {0, 0, 0, -1, -1, -1, -1, -1, -1}},
      {"'1' acts as TCP", '1', '1', true, {0, 0, 0, -1, -1, -1, -1, -1, -1}},
      {"multicast mode ignores fronts", '2', '0', true, {-1, -1, -1, -1, -1, -1, -1, -1, -1}},
  };
  const std::string front = "tcp://127.0.0.1:" + std::to_string(closed_port());
  for (const Case& c : cases) {
    CVeloZephMdApiImpl* api = create(c.md, c.derive);
    // The front has to be known before Init; the return codes are taken right after it, without
    // waiting for a connection.
    if (c.front) api->RegisterFront(front.c_str());
    api->Init();
    EXPECT_EQ(all_requests(api), c.codes) << c.what;
    // Join is tried just where no front was registered: with nothing started it must return 0 at
    // once instead of blocking.
    if (!c.front) {
      EXPECT_EQ(velotest::bounded_join(api, std::string("Join with nothing started: ") + c.what), 0) << c.what;
    }
    api->Release();
  }
}

TEST(Lev1Api, FrontListsSplitAtCommas) {
  struct Case {
    const char* text;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:7001,tcp://127.0.0.1:7002", {"tcp://127.0.0.1:7001", "tcp://127.0.0.1:7002"}},
      {"tcp://127.0.0.1:7001,,tcp://127.0.0.1:7002,", {"tcp://127.0.0.1:7001", "tcp://127.0.0.1:7002"}},
      {",,", {",,"}},
      {"", {""}},
      {"tcp://127.0.0.1:7001,tcp://127.000.000.001:7002/abcde", {"tcp://127.0.0.1:7001"}},  // 32: refused
      {"tcp://127.000.000.001:7002/abcd", {"tcp://127.000.000.001:7002/abcd"}},            // 31: kept
  };
  for (const Case& c : cases) {
    CVeloZephMdApiImpl* api = create();
    api->RegisterFront(c.text);
    std::vector<std::string> entries;
    for (int i = 0; i < api->fronts().count(); ++i) entries.emplace_back(api->fronts().entry(i));
    EXPECT_EQ(entries, c.entries) << c.text;
    api->Release();
  }
  Lev1AddressList list;
  // The list splits at commas by itself, without an API object around it.
  list.add("tcp://127.0.0.1:7001,tcp://10.0.0.2:7002");
  Lev1Endpoint endpoint;
  std::vector<std::string> used;
  // Three calls on two entries: the third must come round to the first again. The endpoint holds
  // host and port already separated.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(list.next(endpoint));
    used.push_back(std::string(endpoint.host) + ":" + std::to_string(endpoint.port));
  }
  EXPECT_EQ(used, (std::vector<std::string>{"127.0.0.1:7001", "10.0.0.2:7002", "127.0.0.1:7001"}));
}

TEST(Lev1Api, ReleaseInEveryModeLeavesNoThread) {
  const std::string front = "tcp://127.0.0.1:" + std::to_string(closed_port());
  // Taken before the first API object exists, as the level the count must fall back to.
  const int before = thread_count();
  {
    CVeloZephXMdApi* api = CVeloZephXMdApi::CreateZephXMdApi();  // released right after the factory
    api->Release();
  }
  // Declared outside the loops so that it outlives the API objects that call it, and collects the
  // callbacks of all four mode combinations.
  RecordingSpi spi;
  for (char md : {'0', '2'}) {
    for (char derive : {'0', '2'}) {
      CVeloZephXMdApi* api = CVeloZephXMdApi::CreateZephXMdApi(md, derive);
      // Each kind of address is registered in all modes, whether the mode uses it or not, and
      // before Init.
      api->RegisterSpi(&spi);
      api->RegisterFront(front.c_str());
      api->RegisterNameServer(front.c_str());
      api->RegisterDeriveServer(front.c_str());
      api->RegisterMulticast("udp://239.255.0.1:17001", "127.0.0.1", "");
      api->RegisterDeriveMulticast("udp://239.255.0.2:17002", "127.0.0.1", "");
      api->Init();
      VeloBase::Thread::sleep(50);  // lets the threads start; Release must end them however far they got
      api->Release();
      // No thread left: one that is just ending may still be listed for a moment (bounded wait).
      int left = thread_count();
      // The lambda stores the count in left, so a failure prints the last number seen. <= rather
      // than ==, as threads that existed before may have ended meanwhile.
      EXPECT_TRUE(velotest::wait_until([&] { return (left = thread_count()) <= before; },
                                       "the API's threads to be gone", velotest::hang_guard_ms(), 20))
          << md << derive << ": " << left << " threads left";
    }
  }
  // How many callbacks came doesn't matter, just that the number no longer grows once the last
  // Release has returned.
  const std::size_t callbacks = spi.snapshot().size();
  VeloBase::Thread::sleep(100);  // time for a callback that must not come
  EXPECT_EQ(spi.snapshot().size(), callbacks);  // nothing after Release returned
}

}  // namespace
}  // namespace l1test
