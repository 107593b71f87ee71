// The level-2 API object: address lists, the login gate, order-book merging, and delivery
// directly or through the dispatch thread, against the test front's level-2 role.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "level2api/VeloZephLev2MdApiImpl.h"
#include "level2api/identity.h"
#include "support/front_process.h"
#include "support/loopback.h"
#include "support/recorder.h"
#include "support/wait.h"

using namespace VELOLEV2API;
using velotest::FrontProcess;

namespace {

// One push as its callback saw it. Entries without volume lists leave the null flags true and the
// counts 0; of the ask side only the count and the null flag are kept, not the volumes.
struct Delivered {
  // Post-close data is marked 'P' and a transaction 'T'.
  char kind = 0;  // 'M' market data, 'I' index
  CVeloZephLev2MarketDataField md{};
  int bid_count = 0, ask_count = 0;
  bool bid_null = true, ask_null = true;
  std::vector<int> bids;
  std::string security;
};

// The callbacks run on the API's threads while a test reads on its own, so the lists are changed
// through add and read through wait or locked.
class Spi : public CVeloZephLev2MdSpi, public velotest::Recorder {
 public:
  void OnFrontConnected() override {
    // The clock is read before add, so that time spent waiting for the recorder does not count; a
    // later reconnection leaves the first time as it was.
    const double at = velotest::monotonic_s();
    add([&] {
      if (++connected == 1) first_connected_at = at;
    });
  }
  void OnFrontDisconnected(int reason) override { add([&] { reasons.push_back(reason); }); }
  void OnRspUserLogin(CVeloZephRspUserLoginField*, CVeloZephRspInfoField* info, int, bool) override {
    add([&] { logins.push_back(info->ErrorID); });
  }
  void OnRspSubMarketData(CVeloZephSpecificSecurityField*, CVeloZephRspInfoField*, int id, bool last) override {
    // Packs the request id and the last flag into one number: id 0 with last gives 1, id 3 without
    // it gives 30.
    add([&] { subs.push_back(id * 10 + (last ? 1 : 0)); });
  }
  void OnRtnMarketData(CVeloZephLev2MarketDataField* md, int nb, int* bv, int na, int* av) override {
    // Runs before the copy and outside add, so a callback held here does not keep the test from
    // reading the recorder. Post-close data and transactions have no such hook.
    if (block) block();
    Delivered d;
    d.kind = 'M';
    // A copy by value: packages merged later cannot change what this call is recorded to have
    // seen.
    d.md = *md;
    d.bid_count = nb;
    d.ask_count = na;
    d.bid_null = bv == nullptr;
    d.ask_null = av == nullptr;
    // A null list gives no volumes, and at most 50 are copied whatever count was passed.
    for (int i = 0; bv != nullptr && i < nb && i < 50; ++i) d.bids.push_back(bv[i]);
    add([&] { got.push_back(d); });
  }
  void OnRtnIndex(CVeloZephLev2IndexField* index) override {
    if (block) block();
    Delivered d;
    d.kind = 'I';
    d.security = index->SecurityID;
    add([&] { got.push_back(d); });
  }
  void OnRtnPHMarketData(CVeloZephLev2PHMarketDataField* md, int nb, int* bv, int na, int* av) override {
    Delivered d;
    d.kind = 'P';
    d.security = md->SecurityID;
    d.bid_count = nb;
    d.ask_count = na;
    d.bid_null = bv == nullptr;
    d.ask_null = av == nullptr;
    add([&] { got.push_back(d); });
  }
  void OnRtnTransaction(CVeloZephLev2TransactionField* trade) override {
    Delivered d;
    d.kind = 'T';
    d.security = trade->SecurityID;
    add([&] { got.push_back(d); });
  }

  int connected = 0;
  double first_connected_at = 0;  // velotest::monotonic_s() inside the first OnFrontConnected
  std::vector<int> reasons, logins, subs;
  std::vector<Delivered> got;
  // Read without a lock on the delivering thread, so it must be set before that thread starts.
  // Left empty, it is skipped.
  std::function<void()> block;
};

// Two lowercase digits per byte, the high half first and in memory order: the byte 0x1f gives
// "1f".
std::string hexof(const void* data, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<const unsigned char*>(data)[i];
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// One JSON pair of field id and hex data, as the front's "fields" list takes it. The record goes
// out as it lies in memory, padding included, so F must be a plain wire struct with a kFieldId.
template <class F>
std::string leaf(const F& f) {
  return "[" + std::to_string(F::kFieldId) + ",\"" + hexof(&f, sizeof(f)) + "\"]";
}

// The code and the exchange together choose the snapshot a package is merged into; the stamp tells
// which push a delivery came from. The code must fit SecurityID with its NUL, as strcpy does not
// check.
wire::ZephLev2MarketDataBaseField base(const char* code, char exchange, int stamp) {
  wire::ZephLev2MarketDataBaseField b{};
  std::strcpy(b.SecurityID, code);
  b.ExchangeID = exchange;
  b.DataTimeStamp = stamp;
  return b;
}

// ASSERT needs a void function and returns from this one alone: after a failure the calling test
// is marked failed but runs on.
void ok(FrontProcess& f, const std::string& json) {
  std::string r = f.cmd(json);
  ASSERT_TRUE(FrontProcess::ok(r)) << json << " -> " << r;
}

// Sends on the first connection only. The message id is written in decimal, as JSON has no hex
// numbers: 0x430C goes out as 17164.
void push(FrontProcess& f, int msg, const std::string& leaves) {
  ok(f, "{\"cmd\":\"send\",\"conn\":0,\"flow\":1,\"msg\":" + std::to_string(msg) + ",\"fields\":[" + leaves + "]}");
}

// The destructor body releases the API before the members are destroyed, so the callback object
// and the front outlive the threads that use them.
struct Connected {
  FrontProcess front{{"--mode", "level2"}};
  Spi spi;
  CVeloZephLev2MdApi* api;

  // Registers but does not call Init, so a test can still set the block hook or the front's login
  // answer before anything runs.
  explicit Connected(bool dispatch) {
    api = CVeloZephLev2MdApi::CreateZephLev2MdApi('0', dispatch);
    std::string address = "tcp://127.0.0.1:" + std::to_string(front.port());
    api->RegisterFront(address.data());
    api->RegisterSpi(&spi);
  }
  ~Connected() {
    // Null means the test has released the object itself; a second Release would act on an object
    // already given up.
    if (api != nullptr) api->Release();
  }
  // Takes the session from Init to an open gate and checks both sides of it: -3 while connected
  // but not logged in, 0 after the login answer. Waiting for the subscription answer leaves
  // nothing of the login under way when the pushes begin.
  void login() {
    api->Init();
    ASSERT_TRUE(spi.wait([&] { return spi.connected == 1; }));
    char code[] = "600000";
    char* codes[] = {code};
    EXPECT_EQ(api->SubscribeMarketData(codes, 1, '1'), -3);
    CVeloZephReqUserLoginField req{};
    ASSERT_EQ(api->ReqUserLogin(&req, 3), 0);
    ASSERT_TRUE(spi.wait([&] { return spi.logins.size() == 1; }));
    EXPECT_EQ(api->SubscribeMarketData(codes, 1, '1'), 0);
    ASSERT_TRUE(spi.wait([&] { return spi.subs.size() == 1; }));
    EXPECT_EQ(spi.locked([&] { return spi.subs[0]; }), 1);  // request id 0, last
  }
};

}  // namespace

TEST(Lev2Api, VersionFactoryAndAddressLists) {
  EXPECT_STREQ(CVeloZephLev2MdApi::GetApiVersion(), "4.0.0_20210426.11:30:00");
  // The strings given to successive RegisterFront calls and the list expected after the last of
  // them.
  struct Case {
    std::vector<std::string> calls;
    std::vector<std::string> fronts;
  };
  // Commas around a real address are dropped, but a string without any address stays as one entry,
  // even when empty. Two calls add up to the same list as one call with a comma. An entry is cut
  // to 1023 characters, so 1100 come back as 1023.
  const Case cases[] = {
      {{""}, {""}},
      {{",,"}, {",,"}},
      {{",tcp://192.0.2.1:6000,"}, {"tcp://192.0.2.1:6000"}},
      {{"tcp://192.0.2.1:6000", "tcp://192.0.2.2:6000"}, {"tcp://192.0.2.1:6000", "tcp://192.0.2.2:6000"}},
      {{"tcp://192.0.2.1:6000,tcp://192.0.2.2:6000"}, {"tcp://192.0.2.1:6000", "tcp://192.0.2.2:6000"}},
      {{std::string(1100, 'x')}, {std::string(1023, 'x')}},
  };
  for (const Case& c : cases) {
    auto* api = static_cast<CVeloZephLev2MdApiImpl*>(CVeloZephLev2MdApi::CreateZephLev2MdApi('0', false));
    // The string is taken by value because RegisterFront wants a writable char*, which the const
    // case cannot give.
    for (std::string call : c.calls) api->RegisterFront(call.data());
    ASSERT_EQ(api->front_count(), static_cast<int>(c.fronts.size()));
    for (std::size_t i = 0; i < c.fronts.size(); ++i) EXPECT_EQ(api->front_at(static_cast<int>(i)), c.fronts[i]);
    api->Release();
  }
  // Mode '2' without a group, and any mode before Init: login -1, lists -3, Join at once.
  for (char mode : {'0', '1', '2'}) {
    for (bool dispatch : {false, true}) {
      CVeloZephLev2MdApi* api = CVeloZephLev2MdApi::CreateZephLev2MdApi(mode, dispatch);
      CVeloZephReqUserLoginField req{};
      char code[] = "600000";
      char* codes[] = {code};
      EXPECT_EQ(api->ReqUserLogin(&req, 1), -1);
      EXPECT_EQ(api->SubscribeIndex(codes, 1, '1'), -3);
      // Only this mode goes on to Init: with no group there is nothing to run, so Join has to come
      // back with 0 and the login still fails with -1.
      if (mode == '2') {
        api->Init();
        EXPECT_EQ(velotest::bounded_join(api, "Join in mode '2' without a group"), 0);
        EXPECT_EQ(api->ReqUserLogin(&req, 1), -1);
      }
      api->Release();  // never started threads are not waited for
    }
  }
}

// Fifteen pushes give twelve deliveries: the order-book package without a key, the post-close
// package without its record and the short transaction give none. After the skipped package,
// positions in got no longer follow the stamps: stamp 7 is got[6] and stamp 8 is got[7].
TEST(Lev2Api, OrderBookPackagesMergeIntoOneSnapshotPerSecurity) {
  Connected t(false);
  t.login();
  // Carries prices and volumes of the best level but no last price, which is why the first
  // delivery must show LastPrice 0.
  wire::ZephMarketDataBestPriceField best{};
  best.BidPrice1 = 10.5;
  best.BidVolume1 = 100;
  best.AskPrice1 = 10.6;
  best.AskVolume1 = 200;
  wire::ZephLev2MarketDataUpdateField update{};
  update.HighestPrice = 11;
  update.LowestPrice = 9;
  update.LastPrice = 10.55;
  wire::ZephLev2BidPriceOrderVolumesField bids{};
  bids.NumBidOrder = 3;
  const int vols[3] = {7, 8, 9};
  // Fills the first three places; the others stay zero, and NumBidOrder tells how many count.
  std::memcpy(bids.BidOrderVolumes, vols, sizeof(vols));
  wire::ZephLev2MarketDataField full{};
  std::strcpy(full.SecurityID, "600000");
  full.ExchangeID = '1';
  full.LastPrice = 99;
  full.OpenPrice = 98;
  wire::ZephLev2MarketDataField full2 = full;
  full2.OpenPrice = 97;
  full2.LastPrice = 96;
  // Differs from the 10.5 in the best-price piece, so the last merge shows which of the two values
  // won.
  full2.BidPrice1 = 1;

  push(t.front, 0x430C, leaf(base("600000", '1', 1)) + "," + leaf(best));        // 1: first package
  push(t.front, 0x430C, leaf(base("600000", '1', 2)) + "," + leaf(update));      // 2: merged
  push(t.front, 0x430C, leaf(base("600000", '1', 3)) + "," + leaf(bids));        // 3: volumes
  // The base field alone changes the stamp; the three volumes of the package before must still be
  // delivered.
  push(t.front, 0x430C, leaf(base("600000", '1', 4)));                           // 4: volumes kept
  push(t.front, 0x430C, leaf(update) + "," + leaf(bids));                        // no key: nothing
  // The same code on another exchange is a snapshot of its own: it must not show the 10.55 merged
  // for exchange '1'.
  push(t.front, 0x430C, leaf(base("600000", '2', 5)) + "," + leaf(best));        // other exchange
  // Replacing means that what was merged before is gone: the bid price falls back to 0 and the bid
  // list to no entries.
  push(t.front, 0x430C, leaf(full));                                             // 6: replaces
  push(t.front, 0x430C, leaf(base("600000", '1', 7)) + "," + leaf(update));      // 7: over the full
  // The best-price piece stands before the full record on purpose. Applied in package order, the
  // full record would overwrite its 10.5 with 1.
  push(t.front, 0x430C, leaf(base("600000", '1', 8)) + "," + leaf(best) + "," + leaf(full2));  // 8: both
  wire::ZephLev2IndexField index{};
  index.ExchangeID = '1';
  std::strcpy(index.SecurityID, "000300");
  push(t.front, 0x430D, leaf(index));
  // Post-close data: ignored without its record, given without lists when they are missing.
  wire::ZephLev2PHMarketDataField ph{};
  std::strcpy(ph.SecurityID, "688001");
  push(t.front, 0x431C, leaf(bids));
  // The bid volumes are there but the ask volumes are not, and then neither list is given: both
  // pointers come as null and the bid count as 0.
  push(t.front, 0x431C, leaf(ph) + "," + leaf(bids));
  // A single-record push reads its first leaf whatever its id; a short one is not read.
  wire::ZephLev2TransactionField trade{};
  std::strcpy(trade.SecurityID, "600001");
  // 29009 is not the id used for the transaction in the next push, yet the record must be
  // delivered, because the push id alone decides how the leaf is read.
  push(t.front, 0x430E, "[29009,\"" + hexof(&trade, sizeof(trade)) + "\"]");
  push(t.front, 0x430E, "[29008,\"0102\"]");
  // A marker after the short record: deliveries keep their order, so once this one has come, the
  // short record can no longer turn up late.
  push(t.front, 0x430D, leaf(index));
  ASSERT_TRUE(t.spi.wait([&] { return t.spi.got.size() == 12; }));
  std::vector<Delivered> got = t.spi.locked([&] { return t.spi.got; });
  EXPECT_EQ(got[0].md.DataTimeStamp, 1);
  EXPECT_EQ(got[0].md.BidVolume1, 100);
  EXPECT_EQ(got[0].md.LastPrice, 0);
  EXPECT_EQ(got[0].bid_count, 0);
  EXPECT_FALSE(got[0].bid_null);  // both lists always given over TCP
  EXPECT_EQ(got[1].md.BidPrice1, 10.5);
  EXPECT_EQ(got[1].md.LastPrice, 10.55);
  EXPECT_EQ(got[2].bid_count, 3);
  EXPECT_EQ(got[2].bids, std::vector<int>({7, 8, 9}));
  EXPECT_EQ(got[3].md.DataTimeStamp, 4);
  EXPECT_EQ(got[3].bids, std::vector<int>({7, 8, 9}));
  EXPECT_EQ(got[4].md.ExchangeID, '2');
  EXPECT_EQ(got[4].md.LastPrice, 0);
  EXPECT_EQ(got[5].md.LastPrice, 99);
  EXPECT_EQ(got[5].md.BidPrice1, 0);  // the full record as received
  EXPECT_EQ(got[5].bid_count, 0);
  EXPECT_EQ(got[6].md.OpenPrice, 98);  // merged into the full record
  EXPECT_EQ(got[6].md.LastPrice, 10.55);
  // The full record beside the base field of a stored security replaces the snapshot (its
  // values are not lost), and the pieces apply over it wherever they stand in the package.
  EXPECT_EQ(got[7].md.OpenPrice, 97);
  EXPECT_EQ(got[7].md.LastPrice, 96);
  // The highest price of 11 merged at stamp 7 must not survive the new full record.
  EXPECT_EQ(got[7].md.HighestPrice, 0);
  EXPECT_EQ(got[7].md.BidPrice1, 10.5);
  EXPECT_EQ(got[7].md.DataTimeStamp, 8);
  EXPECT_EQ(got[8].kind, 'I');
  EXPECT_EQ(got[8].security, "000300");
  EXPECT_EQ(got[9].kind, 'P');
  EXPECT_EQ(got[9].security, "688001");
  EXPECT_TRUE(got[9].bid_null && got[9].ask_null);
  EXPECT_EQ(got[9].bid_count, 0);
  EXPECT_EQ(got[10].kind, 'T');
  EXPECT_EQ(got[10].security, "600001");
  EXPECT_EQ(got[11].kind, 'I');

  // A disconnection closes the gate again.
  ok(t.front, "{\"cmd\":\"close\",\"conn\":0}");
  ASSERT_TRUE(t.spi.wait([&] { return t.spi.reasons.size() == 1; }));
  char code[] = "600000";
  char* codes[] = {code};
  EXPECT_EQ(t.api->SubscribeMarketData(codes, 1, '1'), -3);
}

TEST(Lev2Api, TheDispatchThreadDeliversInAppendOrderAndReleaseWaitsForIt) {
  Connected t(true);
  // The first pushed callback blocks until all pushes are queued (set before the dispatch
  // thread starts).
  std::mutex gate;
  // Locked here and unlocked further down on this same thread, as a mutex requires; in between,
  // the first pushed callback waits on it.
  gate.lock();
  // A plain bool is enough, because with the dispatch option the pushed callbacks run on the
  // dispatch thread alone.
  bool first = true;
  t.spi.block = [&] {
    if (first) {
      first = false;
      std::lock_guard<std::mutex> wait(gate);
    }
  };
  t.login();
  wire::ZephLev2BidPriceOrderVolumesField bids{};
  bids.NumBidOrder = 2;
  const int vols[2] = {5, 6};
  std::memcpy(bids.BidOrderVolumes, vols, sizeof(vols));
  wire::ZephLev2IndexField index{};
  std::strcpy(index.SecurityID, "000300");
  // The pushes go in threes: an index, a base field alone, a base field with two bid volumes. So
  // push 1 has no volumes yet, push 2 brings 5 and 6, and push 4 must still carry them from the
  // snapshot.
  for (int i = 0; i < 30; ++i) {
    if (i % 3 == 0) {
      push(t.front, 0x430D, leaf(index));
    } else {
      push(t.front, 0x430C, leaf(base("600000", '1', i)) + (i % 3 == 2 ? "," + leaf(bids) : ""));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // lets the pushes queue up; the order holds either way
  gate.unlock();
  ASSERT_TRUE(t.spi.wait([&] { return t.spi.got.size() == 30; }));
  std::vector<Delivered> got = t.spi.locked([&] { return t.spi.got; });
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    if (i % 3 == 0) {
      EXPECT_EQ(got[i].kind, 'I');
      continue;
    }
    ASSERT_EQ(got[i].kind, 'M');
    EXPECT_EQ(got[i].md.DataTimeStamp, i);
    // Through the dispatch flow a side of count 0 comes as null.
    EXPECT_EQ(got[i].bid_null, got[i].bid_count == 0);
    EXPECT_TRUE(got[i].ask_null);
    // Push 1 comes before any volumes were sent; from push 2 on each order-book delivery has them,
    // sent or kept.
    if (i >= 2) {
      EXPECT_EQ(got[i].bids, std::vector<int>({5, 6}));
    }
  }
  // The hook refers to the locals gate and first, which are destroyed before t. Releasing here
  // ends the dispatch thread while they still exist, and the null pointer keeps the destructor
  // from releasing again.
  t.api->Release();
  t.api = nullptr;
}

TEST(Lev2Api, PushesFromSeveralThreadsNeverRunCallbacksAtTheSameTime) {
  // Two feeds pushing at once (the TCP session and the UDP feed of mode '1', say).
  class OverlapSpi : public CVeloZephLev2MdSpi {
   public:
    void OnRtnIndex(CVeloZephLev2IndexField*) override { enter(); }
    void OnRtnMarketData(CVeloZephLev2MarketDataField*, int, int*, int, int*) override { enter(); }
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> calls{0};

   private:
    // fetch_add returns the value before the addition, so anything but 0 means another callback is
    // still inside. The yield widens the window in which a second thread could enter.
    void enter() {
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      std::this_thread::yield();
      inside.fetch_sub(1);
      calls.fetch_add(1);
    }
  };
  // Without the dispatch option each callback runs on the thread that pushes, so two pushing
  // threads would overlap if the API did not hold one back.
  auto* api = static_cast<CVeloZephLev2MdApiImpl*>(CVeloZephLev2MdApi::CreateZephLev2MdApi('1', false));
  OverlapSpi spi;
  api->RegisterSpi(&spi);
  CVeloZephLev2IndexField index{};
  CVeloZephLev2MarketDataField md{};
  std::thread a([&] {
    for (int i = 0; i < 2000; ++i) api->PushIndex(&index);
  });
  std::thread b([&] {
    for (int i = 0; i < 2000; ++i) api->PushMarketData(&md, nullptr, nullptr);
  });
  a.join();
  b.join();
  // 2000 calls from each thread: holding callbacks apart must not drop any of them.
  EXPECT_EQ(spi.calls.load(), 4000);
  EXPECT_EQ(spi.overlaps.load(), 0);
  api->Release();
}

TEST(Lev2Api, AFrontThatRefusesPassesTheNextAttemptToTheNextFront) {
  // Put first in the list, so that the session must fail once before it reaches the running front.
  const int closed_port = velotest::closed_port();
  FrontProcess front({"--mode", "level2"});
  Spi spi;
  CVeloZephLev2MdApi* api = CVeloZephLev2MdApi::CreateZephLev2MdApi('0', false);
  std::string fronts = "tcp://127.0.0.1:" + std::to_string(closed_port) + ",tcp://127.0.0.1:" + std::to_string(front.port());
  api->RegisterFront(fronts.data());
  api->RegisterSpi(&spi);
  // Taken before Init, so that the measured time covers the wait before the first attempt as well
  // as the one after its failure.
  const double begin = velotest::monotonic_s();
  api->Init();
  ASSERT_TRUE(spi.wait([&] { return spi.connected == 1; }));
  // The first attempt a second after Init, the second a second later: from the
  // call to the connection as the callback reported it.
  EXPECT_TRUE(velotest::within_promise(spi.locked([&] { return spi.first_connected_at; }) - begin, 2.0, 1.5));
  api->Release();
}

TEST(Lev2Api, OneWakeOfTheDispatchThreadDeliversAtMost500Records) {
  class BlockingSpi : public CVeloZephLev2MdSpi {
   public:
    void OnRtnIndex(CVeloZephLev2IndexField*) override {
      // Only the first call is held; the other 600 find the counter above 0 and pass straight
      // through.
      if (calls.fetch_add(1) == 0) {
        entered.store(true);
        EXPECT_TRUE(velotest::wait_until([&] { return released.load(); }, "the test to let the first call go"));
      }
    }
    std::atomic<int> calls{0};
    std::atomic<bool> entered{false}, released{false};
  };
  auto* api = static_cast<CVeloZephLev2MdApiImpl*>(CVeloZephLev2MdApi::CreateZephLev2MdApi('0', true));
  BlockingSpi spi;
  api->RegisterSpi(&spi);
  api->Init();  // no front: the dispatch thread only
  CVeloZephLev2IndexField index{};
  api->PushIndex(&index);
  // The other pushes must wait until the dispatch thread is inside the first callback. Then all
  // 600 queue up behind it and the split into rounds is the same on every run.
  ASSERT_TRUE(velotest::wait_until([&] { return spi.entered.load(); }, "the first OnRtnIndex"));
  for (int i = 0; i < 600; ++i) api->PushIndex(&index);
  spi.released.store(true);
  EXPECT_TRUE(velotest::wait_progress([&] { return spi.calls.load(); }, 601, "calls of OnRtnIndex"));
  EXPECT_EQ(spi.calls.load(), 601);
  // The callbacks are counted while a round is still running, so the 601st call does not yet prove
  // that its round has been counted.
  EXPECT_TRUE(velotest::wait_until([&] { return api->drain_rounds() >= 2; }, "two drain rounds"));
  // The held record counts towards the first round: 1 + 600 = 601 records, of which 500 go in one
  // round and 101 in the next.
  EXPECT_EQ(api->drain_rounds(), 2);  // 500, then 101
  EXPECT_EQ(api->last_drain(), 101);
  api->Release();  // returns once the dispatch thread has ended
}

TEST(Lev2Api, OnlyASuccessfulLoginOpensTheGateAndALogoutClosesIt) {
  Connected t(false);
  // Set before the login is sent, so that its answer carries error 17.
  ok(t.front, R"({"cmd":"l2login","error_id":17})");
  t.api->Init();
  ASSERT_TRUE(t.spi.wait([&] { return t.spi.connected == 1; }));
  char code[] = "600000";
  char* codes[] = {code};
  CVeloZephReqUserLoginField req{};
  ASSERT_EQ(t.api->ReqUserLogin(&req, 1), 0);
  ASSERT_TRUE(t.spi.wait([&] { return t.spi.logins.size() == 1; }));
  EXPECT_EQ(t.spi.locked([&] { return t.spi.logins[0]; }), 17);
  // The answer did reach the callback, but with an error id other than 0 the gate must stay shut.
  EXPECT_EQ(t.api->SubscribeTransaction(codes, 1, '1'), -3);
  ok(t.front, R"({"cmd":"l2login","error_id":0})");
  ASSERT_EQ(t.api->ReqUserLogin(&req, 2), 0);
  ASSERT_TRUE(t.spi.wait([&] { return t.spi.logins.size() == 2; }));
  EXPECT_EQ(t.api->SubscribeTransaction(codes, 1, '1'), 0);
  EXPECT_EQ(t.api->SubscribeTransaction(codes, 0, '1'), 0);  // an empty list sends nothing
  CVeloZephUserLogoutField logout{};
  ASSERT_EQ(t.api->ReqUserLogout(&logout, 3), 0);
  // The callback object records no logout answer, so the test watches the login state itself,
  // which only the implementation class shows.
  auto* impl = static_cast<CVeloZephLev2MdApiImpl*>(t.api);
  ASSERT_TRUE(velotest::wait_until([&] { return !impl->logged_in(); }, "the logout"));
  EXPECT_EQ(t.api->SubscribeTransaction(codes, 1, '1'), -3);
}

TEST(Lev2Api, JoinReturnsWhenAnotherThreadReleasesTheApi) {
  FrontProcess front({"--mode", "level2"});
  auto* api = static_cast<CVeloZephLev2MdApiImpl*>(CVeloZephLev2MdApi::CreateZephLev2MdApi('0', true));
  std::string address = "tcp://127.0.0.1:" + std::to_string(front.port());
  api->RegisterFront(address.data());
  api->Init();
  // The test's thread is not one of the API's, so the Release below counts as coming from outside.
  EXPECT_FALSE(api->on_own_thread());
  // Release may free the object only under a Join that has begun: a joiner thread slow to
  // start would otherwise call Join on freed memory.
  std::atomic<bool> entered{false}, joined{false};
  // Set before the joiner starts, or Join could begin unnoticed and the wait for it would not end
  // well.
  api->lifetime().set_entering_probe([&] { entered.store(true); });
  std::thread joiner([&] {
    EXPECT_EQ(api->Join(), 0);
    joined.store(true);
  });
  velotest::must_happen([&] { return entered.load(); }, "Join to begin");
  // A slow machine cannot make this check fail wrongly: a longer delay only leaves Join waiting,
  // and only an early return sets the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time for a Join that must not return yet
  EXPECT_FALSE(joined.load());
  api->Release();
  velotest::must_happen([&] { return joined.load(); }, "Join to return once another thread released the object");
  // The thread refers to both flags and must end before they go out of scope.
  joiner.join();
}

namespace {

// A callback object that records, for each record delivered alone, its callback and bytes.
class SingleRecordSpi : public CVeloZephLev2MdSpi, public velotest::Recorder {
 public:
  // The bytes are kept with an explicit length, since a record holds NUL bytes in its middle.
  struct Call {
    std::string callback;
    std::string bytes;
  };
// #Callback turns the method name into the text the test compares with its table, and override
// makes the compiler reject a name or record type that the interface does not have.
#define SINGLE_RECORD_CALLBACK(Callback, S)                                                         \
  void Callback(S* record) override {                                                               \
    Call c{#Callback, std::string(reinterpret_cast<const char*>(record), sizeof(S))};               \
    add([&] { calls.push_back(c); });                                                               \
  }
  SINGLE_RECORD_CALLBACK(OnRtnIndex, CVeloZephLev2IndexField)
  SINGLE_RECORD_CALLBACK(OnRtnTransaction, CVeloZephLev2TransactionField)
  SINGLE_RECORD_CALLBACK(OnRtnOrderDetail, CVeloZephLev2OrderDetailField)
  SINGLE_RECORD_CALLBACK(OnRtnPHTransaction, CVeloZephLev2PHTransactionField)
  SINGLE_RECORD_CALLBACK(OnRtnResendTransaction, CVeloZephLev2ResendTransactionField)
  SINGLE_RECORD_CALLBACK(OnRtnResendOrderDetail, CVeloZephLev2ResendOrderDetailField)
#undef SINGLE_RECORD_CALLBACK
  std::vector<Call> calls;
};

// A record of `size` bytes as a feed sends it: exchange '1', the code, a NUL, then bytes that
// differ from one place to the next.
std::string single_record(std::size_t size, const std::string& code) {
  std::string r(size, '\0');
  // As 7 is odd, no value repeats within 256 bytes, so a record shifted, cut or mixed up shows in
  // the comparison. Offset 40 gives 283, stored as 27.
  for (std::size_t i = 0; i < size; ++i) r[i] = static_cast<char>(i * 7 + 3);
  r[0] = '1';
  // Clears the whole code field before the text goes in. A code may have at most 30 characters to
  // keep its NUL; the longest used here has 23.
  std::memset(&r[1], 0, 31);  // SecurityID
  std::memcpy(&r[1], code.data(), code.size());
  return r;
}

// A package body: the root node `id`, holding the record as its one leaf.
std::string push_body(std::uint16_t id, const std::string& record) {
  // A node is an 8-byte header and its data: the leaf flag in byte 1, the tag in bytes 2 and 3,
  // then the data length twice, all in the machine's byte order.
  auto node = [](std::uint8_t leaf, std::uint16_t tag, const std::string& data) {
    std::string out(8, '\0');
    out[1] = static_cast<char>(leaf);
    const auto length = static_cast<std::uint16_t>(data.size());
    std::memcpy(&out[2], &tag, 2);
    std::memcpy(&out[4], &length, 2);
    std::memcpy(&out[6], &length, 2);
    return out + data;
  };
  // The root's data is the whole inner node. For a 120-byte record the leaf takes 128 bytes, so
  // the root states a length of 128 and the body has 136. The leaf's own tag does not matter, as a
  // single-record push reads its first leaf whatever the id.
  return node(0, id, node(1, 0x7000, record));
}

}  // namespace

// The six records go in by both feeds, first without and then with the dispatch thread, so each
// pass expects twelve calls in the order they were fed.
TEST(Lev2Api, EveryRecordDeliveredAloneReachesItsOwnCallbackWholeFromEitherFeedAndEitherWay) {
  // How each record arrives (TCP push id, datagram type) and the callback that must get it.
  struct Row {
    const char* callback;
    std::uint16_t push;
    std::uint32_t datagram;
    std::size_t size;
  };
  // Each size must be that of the record its callback takes, because the recorder copies that many
  // bytes and the comparison covers them all.
  const Row rows[] = {
      {"OnRtnIndex", 0x430D, 0x03000006, 120},
      {"OnRtnTransaction", 0x430E, 0x03000007, 112},
      {"OnRtnOrderDetail", 0x430F, 0x03000008, 104},
      {"OnRtnPHTransaction", 0x431D, 0x3000000B, 112},
      {"OnRtnResendTransaction", 0x4326, 0x0300000C, 112},
      {"OnRtnResendOrderDetail", 0x4327, 0x0300000D, 104},
  };
  for (bool dispatch : {false, true}) {
    SCOPED_TRACE(dispatch ? "through the dispatch thread" : "directly");
    auto* api = static_cast<CVeloZephLev2MdApiImpl*>(CVeloZephLev2MdApi::CreateZephLev2MdApi('0', dispatch));
    SingleRecordSpi spi;
    api->RegisterSpi(&spi);
    api->Init();  // no front: with the dispatch option, its thread only
    std::vector<SingleRecordSpi::Call> expected;
    for (const Row& row : rows) {
      // The codes start with T for the push and U for the datagram, so the two records of a row
      // differ and a mix-up between the feeds would show.
      const std::string tcp = single_record(row.size, std::string("T") + row.callback);
      const std::string body = push_body(row.push, tcp);
      // Handed straight to the API without a connection, so no login is needed for the push to be
      // delivered.
      api->OnPush(row.push, reinterpret_cast<const VeloBase::ZephNode::Header*>(body.data()));
      expected.push_back({row.callback, tcp});
      const std::string udp = single_record(row.size, std::string("U") + row.callback);
      std::string datagram(4, '\0');
      // The datagram type goes high byte first, unlike the node header: 0x03000006 becomes 03 00
      // 00 06 through shifts of 24, 16, 8 and 0.
      for (int i = 0; i < 4; ++i) datagram[i] = static_cast<char>(row.datagram >> (24 - 8 * i));
      datagram += udp;
      api->FeedDatagram(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size());
      expected.push_back({row.callback, udp});
    }
    // Waits for at least the expected number, so that a surplus call fails the exact count below
    // and not the wait.
    ASSERT_TRUE(spi.wait([&] { return spi.calls.size() >= expected.size(); }));
    const std::vector<SingleRecordSpi::Call> calls = spi.locked([&] { return spi.calls; });
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(expected[i].callback);
      EXPECT_EQ(calls[i].callback, expected[i].callback);
      EXPECT_EQ(calls[i].bytes, expected[i].bytes);
    }
    // The callback object belongs to this pass of the loop, so the API must be released before the
    // pass ends.
    api->Release();
  }
}
