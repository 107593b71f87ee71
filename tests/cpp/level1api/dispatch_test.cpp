// Dispatch of the level-1 flows without a connection: packages given as bytes.
#include <gtest/gtest.h>

#include "level1api/l1_support.h"
#include "level1api/lev1_dispatch.h"
#include "level1api/lev1_wire_meta.h"

namespace l1test {
namespace {

// Counts successful logins in place of whatever opens the login gate, so a test can compare the
// count before, during and after a callback.
struct LoginHooks : Lev1DispatchHooks {
  void on_login_succeeded() override { ++logins; }
  int logins = 0;
};

// One dispatcher setup whose recorder, snapshot stores and hooks outlive each call. Packages sent
// through the same object therefore merge into the same snapshots, and a test that needs a blank
// state makes a new one.
struct Dispatch {
  // Runs the package synchronously: when the call returns, any callback has already been recorded
  // in spi, so the tests need no waits.
  Lev1DecodeResult operator()(const Bytes& p, Lev1Flow flow = Lev1Flow::MarketData) {
    return lev1_dispatch_bytes(flow, p.data(), p.size(), &spi, snapshots, &hooks);
  }
  RecordingSpi spi;
  Lev1Snapshots snapshots;
  LoginHooks hooks;
};

// Pairs a record with the tag that the field metadata gives for its type, so a well-formed leaf
// cannot carry the wrong tag. Tests that need a wrong size or tag write the pair by hand.
template <class W>
std::pair<std::uint16_t, Bytes> leaf(const W& w) {
  return {wire::FieldMeta<W>::info.id, bytes_of(w)};
}

// The field that names the security: exchange '1' and code 600000 give the snapshot key
// "1_600000". The name must fit its array with its NUL, since strcpy does not check.
wire::ZephMarketDataBaseField base(const char* name) {
  wire::ZephMarketDataBaseField b{};
  b.ExchangeID = '1';
  std::strcpy(b.SecurityID, "600000");
  std::strcpy(b.SecurityName, name);
  return b;
}

// Fills the first price level only; everything else in the part stays zero from the initializer.
wire::ZephMarketDataBestPriceField best(double bid, int bid_volume, double ask, int ask_volume) {
  wire::ZephMarketDataBestPriceField p{};
  p.BidPrice1 = bid, p.BidVolume1 = bid_volume, p.AskPrice1 = ask, p.AskVolume1 = ask_volume;
  return p;
}

// The merge example, step by step, on one snapshot of exchange '1' and code 600000.
TEST(Lev1Merge, WorkedExampleStepByStep) {
  Dispatch d;
  // A reference, not a copy: after each delivered package it shows the record that the latest
  // callback received. A dropped package leaves it as it was.
  const CVeloZephMarketDataField& md = d.spi.last_md;

  // P1: base + last match: the snapshot is created, the rest is zero.
  wire::ZephMarketDataLastMatchField last{};
  last.LastPrice = 10.50, last.Volume = 1000, last.Turnover = 10500.0, last.TradingCount = 7;
  last.PriceUpDown1 = 0.10, last.HighestPrice = 10.60, last.LowestPrice = 10.40;
  ASSERT_EQ(d(package(0x3004, {leaf(base("NAME-A")), leaf(last)})), Lev1DecodeResult::Delivered);
  EXPECT_EQ(d.snapshots.market_data.count(), 1);
  EXPECT_NE(d.snapshots.market_data.find("1_600000"), nullptr);
  EXPECT_STREQ(md.SecurityName, "NAME-A");
  EXPECT_EQ(md.LastPrice, 10.5);
  EXPECT_EQ(md.Volume, 1000);
  EXPECT_EQ(md.TradingCount, 7);
  // No best price part has come yet, so the new snapshot still holds its initial zero here.
  EXPECT_EQ(md.BidPrice1, 0.0);
  EXPECT_STREQ(md.TradingDay, "");

  // P2: base + best price: the last match stays.
  ASSERT_EQ(d(package(0x3004, {leaf(base("NAME-A")), leaf(best(10.49, 500, 10.51, 300))})),
            Lev1DecodeResult::Delivered);
  // From P1: a part overwrites its own fields and leaves those of the other parts alone.
  EXPECT_EQ(md.LastPrice, 10.5);
  EXPECT_EQ(md.BidPrice1, 10.49);
  EXPECT_EQ(md.AskVolume1, 300);

  // P3: a part without the base field: dropped, nothing called, nothing changed.
  d.spi.clear();
  // Without the base field there is no exchange and code to build a key from, so the best price
  // has no snapshot to go to.
  EXPECT_EQ(d(package(0x3004, {leaf(best(1.0, 1, 2.0, 2))})), Lev1DecodeResult::Malformed);
  EXPECT_TRUE(d.spi.snapshot().empty());
  // Read from the store because no callback ran: md would still show 10.49 even if the snapshot
  // had been changed.
  EXPECT_EQ(d.snapshots.market_data.find("1_600000")->BidPrice1, 10.49);

  // P4: two best prices in one package: the second one wins.
  ASSERT_EQ(d(package(0x3004, {leaf(base("NAME-A")), leaf(best(10.48, 400, 10.52, 200)),
                               leaf(best(10.47, 200, 10.53, 100))})),
            Lev1DecodeResult::Delivered);
  // Parts are applied in package order: 10.48 is written first, then 10.47 over it. The single
  // callback shows the final state.
  EXPECT_EQ(md.BidPrice1, 10.47);
  EXPECT_EQ(md.AskVolume1, 100);

  // P5: SP market data of the same security updates the same snapshot; its base field
  // blanks the name.
  wire::ZephMarketDataUpdateTimeField time{};
  std::strcpy(time.TradingDay, "20240102");
  std::strcpy(time.UpdateTime, "09:30:01");
  time.UpdateMillisec = 500;
  // The empty name is copied like any other value, so "NAME-A" becomes "" below. An empty text in
  // a base field does not mean "keep the old one".
  ASSERT_EQ(d(package(0x8004, {leaf(base("")), leaf(time)})), Lev1DecodeResult::Delivered);
  EXPECT_EQ(d.spi.snapshot().back(), "spmd 1_600000");
  // 10.5 comes from P1 and the bid 10.47 from P4, both sent as ordinary market data. Their
  // presence here shows that the two kinds of push share one store and one key.
  EXPECT_EQ(md.LastPrice, 10.5);
  EXPECT_EQ(md.BidPrice1, 10.47);
  EXPECT_STREQ(md.TradingDay, "20240102");
  EXPECT_STREQ(md.UpdateTime, "09:30:01");
  EXPECT_EQ(md.UpdateMillisec, 500);
  EXPECT_STREQ(md.SecurityName, "");

  // P6: the full record replaces the snapshot; a static part beside it is ignored.
  wire::ZephMarketDataField full{};
  full.ExchangeID = '1';
  std::strcpy(full.SecurityID, "600000");
  std::strcpy(full.SecurityName, "NAME-B");
  full.LastPrice = 11.0, full.PreClosePrice = 10.0, full.BidPrice1 = 10.99;
  wire::ZephMarketDataStaticField statics{};
  statics.PreClosePrice = 9.9;
  // The static part would set PreClosePrice to 9.9; the expected 10.0 is the full record's own
  // value.
  ASSERT_EQ(d(package(0x3004, {leaf(full), leaf(statics)})), Lev1DecodeResult::Delivered);
  EXPECT_EQ(md.PreClosePrice, 10.0);
  // Volume was 1000 since P1 and TradingDay was set in P5. Both are back to zero and empty because
  // the full record replaces everything, including fields that it carries as zero.
  EXPECT_EQ(md.Volume, 0);
  EXPECT_EQ(md.BidPrice1, 10.99);
  EXPECT_STREQ(md.SecurityName, "NAME-B");
  EXPECT_STREQ(md.TradingDay, "");
  EXPECT_EQ(d.snapshots.market_data.count(), 1);
}

// Both packages use exchange '2' and code 000001, so the key "2_000001" is the same in each store.
// Only separate stores can keep the two apart, and the market-data store must stay empty.
TEST(Lev1Merge, RapidAndFundsFlowStoresAreIndependent) {
  Dispatch d;
  wire::ZephRapidMarketDataBaseField rapid_base{};
  std::strcpy(rapid_base.SecurityID, "000001");
  rapid_base.ExchangeID = '2';
  wire::ZephRapidMarketDataBestPriceField rapid_best{};
  rapid_best.BidPrice1 = 9.5;
  ASSERT_EQ(d(package(0xA004, {leaf(rapid_base), leaf(rapid_best)}), Lev1Flow::Derive), Lev1DecodeResult::Delivered);
  wire::ZephFundsFlowMarketDataBaseField funds_base{};
  funds_base.ExchangeID = '2';
  std::strcpy(funds_base.SecurityID, "000001");
  std::strcpy(funds_base.UpdateTime, "09:30:00");
  wire::ZephRetailBuyFundsFlowField retail{};
  retail.RetailBuyVolume = 42;
  ASSERT_EQ(d(package(0xA009, {leaf(funds_base), leaf(retail)}), Lev1Flow::Derive), Lev1DecodeResult::Delivered);
  EXPECT_NE(d.snapshots.rapid.find("2_000001"), nullptr);
  EXPECT_NE(d.snapshots.funds_flow.find("2_000001"), nullptr);
  EXPECT_EQ(d.snapshots.market_data.count(), 0);
  EXPECT_EQ(d.spi.last_rapid.BidPrice1, 9.5);
  EXPECT_EQ(d.spi.last_funds.RetailBuyVolume, 42);
  EXPECT_STREQ(d.spi.last_funds.UpdateTime, "09:30:00");
  // The derive multicast flow carries rapid data but no funds flow.
  EXPECT_EQ(d(package(0xA009, {leaf(funds_base)}), Lev1Flow::DeriveMulticast), Lev1DecodeResult::Unknown);
  // With no leaves at all the answer is still Unknown, not Malformed: the id is judged against the
  // flow before the content of the package counts.
  EXPECT_EQ(d(package(0xA006, {}), Lev1Flow::DeriveMulticast), Lev1DecodeResult::Unknown);
}

// A code that fills its 31 bytes without a NUL is keyed by its first 30 characters: the base
// field that carries those 30 merges into the same snapshot.
TEST(Lev1Merge, ACodeIsKeyedByAtMostItsFirst30Characters) {
  Dispatch d;
  wire::ZephMarketDataField full{};
  full.ExchangeID = '1';
  // Overwrites the terminating zero as well, so the text has no end inside its array.
  std::memset(full.SecurityID, 'A', sizeof full.SecurityID);
  full.LastPrice = 11.0;
  ASSERT_EQ(d(package(0x3004, {leaf(full)})), Lev1DecodeResult::Delivered);
  const std::string code(30, 'A');
  // The key is 32 characters long: the exchange, '_' and 30 times 'A'. The 31st 'A' is not part of
  // it.
  EXPECT_NE(d.snapshots.market_data.find(("1_" + code).c_str()), nullptr);
  wire::ZephMarketDataBaseField key{};
  key.ExchangeID = '1';
  // Copies 30 characters without a NUL; the 31st byte is already zero from the initializer and
  // ends the text.
  std::memcpy(key.SecurityID, code.data(), code.size());
  ASSERT_EQ(d(package(0x3004, {leaf(key), leaf(best(10.99, 5, 11.01, 6))})), Lev1DecodeResult::Delivered);
  EXPECT_EQ(d.snapshots.market_data.count(), 1);
  // The second package carried no last price, so 11.0 can only come from the full record. A key
  // made from all 31 characters would have given a second snapshot with 0 here.
  EXPECT_EQ(d.spi.last_md.LastPrice, 11.0);
  EXPECT_EQ(d.spi.last_md.BidPrice1, 10.99);
  EXPECT_EQ(d.spi.last_md.SecurityID, code);
}

// End flag '3' closes the answer: the callback gets a null record and last = true. With '1', '2'
// and '4' the record is passed on and more may follow.
TEST(Lev1Dispatch, MirrorAnswers) {
  Dispatch d;
  auto info = [](char end_flag) {
    wire::ZephQryRspInfoField q{};
    q.UserRequestID = 42;
    q.EndFlag = end_flag;
    return q;
  };
  wire::ZephMarketDataField record{};
  std::strcpy(record.SecurityID, "600000");
  for (int i = 0; i < 3; ++i) d(package(0x3010, {leaf(info('1')), leaf(record)}));
  d(package(0x3010, {leaf(info('3')), leaf(record)}));  // closing: no record even with one
  d(package(0x3010, {leaf(info('2')), leaf(record)}));
  d(package(0x3010, {leaf(info('4')), leaf(record)}));
  // The packages hold no result field, yet each line shows error 0: the callback gets a result
  // object with a zero ErrorID, which the recorder reads without a null check. Answers after the
  // closing one are still delivered.
  const std::vector<std::string> expected = {"mirror 600000 0 42 more", "mirror 600000 0 42 more",
                                             "mirror 600000 0 42 more", "mirror null 0 42 last",
                                             "mirror 600000 0 42 more", "mirror 600000 0 42 more"};
  EXPECT_EQ(d.spi.snapshot(), expected);
  // An answer that does not close must bring its record; the query info alone is not enough.
  EXPECT_EQ(d(package(0x3010, {leaf(info('1'))})), Lev1DecodeResult::Malformed);
}

// The gate must be open when the login callback runs, so that a user can subscribe from inside it.
// It must also open when no callback object is registered.
TEST(Lev1Dispatch, LoginAnswerOpensTheGateBeforeTheCallbackAndWithoutOne) {
  Dispatch d;
  wire::ZephRspUserLoginField rsp{};
  rsp.UserRequestID = 9;
  std::strcpy(rsp.TradingDay, "20240102");
  wire::ZephRspInfoField ok{}, refused{};
  refused.ErrorID = 310;
  // Starts at -1 so that a callback that never ran cannot be taken for one that ran before any
  // login was counted.
  int logins_seen_in_callback = -1;
  // Runs inside OnRspUserLogin and stores the login count at that moment: 0 for the refused login,
  // then 1 for the accepted one.
  d.spi.on_login = [&] { logins_seen_in_callback = d.hooks.logins; };
  // A refused login still reaches the callback with its error 310, but must not count as a login.
  d(package(0x1003, {leaf(rsp), leaf(refused)}));
  EXPECT_EQ(d.hooks.logins, 0);
  d(package(0x1003, {leaf(rsp), leaf(ok)}));
  EXPECT_EQ(logins_seen_in_callback, 1);
  EXPECT_EQ(d.spi.snapshot(), (std::vector<std::string>{"login 310 9 20240102", "login 0 9 20240102"}));
  const Bytes p = package(0x1003, {leaf(rsp), leaf(ok)});
  // Called directly because Dispatch passes its recorder each time. With a null callback object
  // the package still counts as delivered, and the hook raises the count from 1 to 2.
  EXPECT_EQ(lev1_dispatch_bytes(Lev1Flow::MarketData, p.data(), p.size(), nullptr, d.snapshots, &d.hooks),
            Lev1DecodeResult::Delivered);
  EXPECT_EQ(d.hooks.logins, 2);
}

// Malformed packages: dropped whole, no callback, no snapshot, never read past a leaf.
TEST(Lev1Dispatch, MalformedPackagesAreDropped) {
  wire::ZephSpecificSecurityField security{};
  std::strcpy(security.SecurityID, "600000");
  wire::ZephMarketDataBaseField good_base = base("X");
  struct Case {
    const char* what;
    Bytes package;
    Lev1DecodeResult result;
  };
  // The sizes are set by hand to miss the record's own size, and the expected result separates a
  // known id with bad content (Malformed) from an id that the flow does not carry (Unknown).
  const Case cases[] = {
      {"PH push with an 8-byte leaf", package(0x3009, {{0x1007, Bytes(8, 0x31)}}), Lev1DecodeResult::Malformed},
      {"push without leaves", package(0x3009, {}), Lev1DecodeResult::Malformed},
      {"full record of 100 bytes", package(0x3004, {{0x1006, Bytes(100, 0x31)}}), Lev1DecodeResult::Malformed},
      {"short base field", package(0x3004, {{0x100C, Bytes(112, 0x31)}}), Lev1DecodeResult::Malformed},
      {"base with a short part", package(0x3004, {leaf(good_base), {0x100F, Bytes(31, 0)}}),
       Lev1DecodeResult::Malformed},
      {"answer without its result", package(0x3001, {leaf(security)}), Lev1DecodeResult::Malformed},
      {"answer with another first field", package(0x3001, {{0x1000, Bytes(88, 0)}, {0x1000, Bytes(88, 0)}}),
       Lev1DecodeResult::Malformed},
      {"unknown id", package(0x7777, {leaf(security)}), Lev1DecodeResult::Unknown},
      {"derive id on the market-data flow", package(0xA004, {}), Lev1DecodeResult::Unknown},
  };
  // A fresh setup per case keeps one case from hiding another. The zero snapshot count matters
  // most for the base with a short part: its valid base field must not create a snapshot before
  // the rest is checked.
  for (const Case& c : cases) {
    Dispatch d;
    EXPECT_EQ(d(c.package), c.result) << c.what;
    EXPECT_TRUE(d.spi.snapshot().empty()) << c.what;
    EXPECT_EQ(d.snapshots.market_data.count(), 0) << c.what;
  }
  // A leaf whose length runs past the package, and a package cut short.
  Dispatch d;
  Bytes overrun = package(0x3009, {{0x1007, Bytes(208, 0x31)}});
  // Offset 20 is 8 bytes of package header, 8 of root header and 4 into the leaf header. The low
  // length byte goes from 208 to 255, so the leaf claims 47 bytes more than follow.
  overrun[8 + 8 + 4] = 0xff;  // the leaf's length
  EXPECT_EQ(d(overrun), Lev1DecodeResult::Malformed);
  Bytes cut = package(0x3009, {{0x1007, Bytes(208, 0x31)}});
  // The package is 8 + 8 + 8 + 208 = 232 bytes and shrinks to 222, while its header still
  // announces a body of 224.
  cut.resize(cut.size() - 10);
  EXPECT_EQ(d(cut), Lev1DecodeResult::Malformed);
  EXPECT_TRUE(d.spi.snapshot().empty());
}

// Texts from the wire without a NUL reach the callback cut to N - 1 characters.
TEST(Lev1Dispatch, TextsWithoutNulAreCut) {
  Dispatch d;
  wire::ZephSpecificSecurityField security{};
  security.ExchangeID = '1';
  std::memset(security.SecurityID, 'A', sizeof security.SecurityID);
  wire::ZephRspInfoField ok{};
  ASSERT_EQ(d(package(0x3001, {leaf(security), leaf(ok)})), Lev1DecodeResult::Delivered);
  // The recorder appends the code as a C string, so it relies on the NUL that the cut puts in the
  // last place.
  EXPECT_EQ(d.spi.snapshot().front(), "sub 1 " + std::string(30, 'A') + " 0");
}

}  // namespace
}  // namespace l1test
