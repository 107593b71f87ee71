// The order-rate limiter and the latency samples with an injected clock.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "orderapi/encoders/package_reader.h"
#include "orderapi/order_requests.h"

namespace {

using namespace ZIVOZUVUVERU;
using oetest::Package;
using oetest::RequestFlow;

// Checks the order-rate limits, the latency samples and the report row's encoding without real
// waiting. Limits and samples read their time through fake_clock, so a test moves time by
// assigning g_now, in microseconds. The value outlives a test, so those that use the clock set it
// before relying on it. The request test joins the parts: a send passes the limiter first, and
// only an accepted one reaches the request flow and, for an insert, the send samples.
std::uint64_t g_now = 0;
std::uint64_t fake_clock() { return g_now; }

constexpr std::uint64_t kSecond = 1'000'000;

struct Step {
  std::uint64_t at;  // microseconds after the start
  bool allowed;
};

// Plays the steps against fresh limits, inserts and actions side by side under the same limit. At
// a limit of 1 both must pass at +0, which holds only if the two are counted apart.
void run_steps(int limit, std::uint64_t start, std::initializer_list<Step> steps) {
  OrderRateLimits limits(&fake_clock);
  limits.set_limits(limit, limit);
  for (const Step& s : steps) {
    g_now = start + s.at;
    EXPECT_EQ(limits.try_insert(), s.allowed) << "limit " << limit << " at +" << s.at << " us";
    EXPECT_EQ(limits.try_action(), s.allowed) << "limit " << limit << " at +" << s.at << " us";
  }
}

}  // namespace

TEST(OrderRateLimiter, SlidingOneSecondWindowAtItsEdges) {
  const std::uint64_t t = 50 * kSecond;
  // The refusal at +0.5 s must leave no stamp, or it would still fill the window at +1.000001 s.
  run_steps(1, t, {{0, true}, {kSecond / 2, false}, {kSecond, false},  // exactly one second old: still counts
                   {kSecond + 1, true}, {kSecond + 2, false}, {2 * kSecond + 200'000, true}});
  // At +1.05 s the stamp of +0 has left the window; at +1.1 s those of +0.2, +0.4 and +1.05 s fill
  // it; at +1.200001 s the one of +0.2 s is just over a second old.
  run_steps(3, t, {{0, true}, {200'000, true}, {400'000, true}, {900'000, false},
                   {kSecond, false}, {1'050'000, true}, {1'100'000, false}, {1'200'001, true}});
}

TEST(OrderRateLimiter, ClockBelowOneSecondStillLimits) {
  // Shortly after boot the monotonic clock may read less than one second.
  run_steps(1, 100, {{0, true}, {400'000, false}, {kSecond, false}, {kSecond + 1, true}});
}

TEST(OrderRateLimits, ZeroIsUnlimitedAndALaterNoticeLimits) {
  g_now = 10 * kSecond;
  OrderRateLimits limits(&fake_clock);
  limits.set_limits(0, 0);  // login answer without limits
  EXPECT_EQ(limits.insert_limit(), 0);
  // The clock stands still, so all thousand fall into one window.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limits.try_insert() && limits.try_action());

  limits.set_limits(5, 0);  // change notice: inserts only
  EXPECT_EQ(limits.insert_limit(), 5);
  EXPECT_EQ(limits.action_limit(), 0);
  // Five still pass at the same instant: the inserts made while unlimited do not count against the
  // new limit.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limits.try_insert());
  EXPECT_FALSE(limits.try_insert());
  EXPECT_TRUE(limits.try_action());

  limits.set_limits(-1, 2);  // a non-positive value keeps the insert limit and its stamps
  EXPECT_FALSE(limits.try_insert());
  EXPECT_TRUE(limits.try_action());
  EXPECT_TRUE(limits.try_action());
  EXPECT_FALSE(limits.try_action());

  limits.set_limits(3, 0);  // a new limit forgets the stamps of the old one
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limits.try_insert());
  EXPECT_FALSE(limits.try_insert());
}

// Both requested values lie far above the cap; the getters report the capped value, and the insert
// limiter enforces exactly that many.
TEST(OrderRateLimits, HugeLimitFromTheFrontIsCapped) {
  g_now = 10 * kSecond;
  OrderRateLimits limits(&fake_clock);
  limits.set_limits(INT_MAX, 2'000'000'000);
  EXPECT_EQ(limits.insert_limit(), OrderRateLimits::kMaxPerSecond);
  EXPECT_EQ(limits.action_limit(), OrderRateLimits::kMaxPerSecond);
  for (int i = 0; i < OrderRateLimits::kMaxPerSecond; ++i) ASSERT_TRUE(limits.try_insert());
  EXPECT_FALSE(limits.try_insert());
}

TEST(OrderRequests, RefusedInsertOrActionSendsAndRecordsNothing) {
  g_now = 10 * kSecond;
  OrderRateLimits limits(&fake_clock);
  LatencySampleStore samples(&fake_clock);
  ASSERT_TRUE(samples.ok());
  limits.set_limits(1, 1);
  RequestFlow flow;
  CVeloZephInputOrderField order{};
  CVeloZephInputOrderActionField action{};

  EXPECT_EQ(send_order_insert(flow.writer(), limits, samples, order, 1), 0);
  EXPECT_EQ(send_order_action(flow.writer(), limits, action, 2), 0);
  EXPECT_EQ(flow.count(), 2);
  // One insert gives 2 because the count of an empty store is 1; the action takes no samples and
  // adds nothing.
  EXPECT_EQ(samples.send_count(), 2);

  g_now += kSecond / 2;
  EXPECT_EQ(send_order_insert(flow.writer(), limits, samples, order, 3), kRateLimitRefused);
  EXPECT_EQ(send_order_action(flow.writer(), limits, action, 4), kRateLimitRefused);
  EXPECT_EQ(flow.count(), 2);
  EXPECT_EQ(samples.send_count(), 2);  // answers stay paired with the orders sent

  // Now 1.5 s after the accepted sends, so their stamps have expired.
  g_now += kSecond;
  EXPECT_EQ(send_order_insert(flow.writer(), limits, samples, order, 5), 0);
  EXPECT_EQ(samples.send_count(), 3);
  Package p;
  std::vector<std::uint16_t> messages;
  while (flow.next(p)) messages.push_back(p.message);
  EXPECT_EQ(messages, (std::vector<std::uint16_t>{0x2000, 0x2004, 0x2000}));
}

// Answers carry no send number: the n-th answer belongs to the n-th send and gives that slot its
// OrderSysID, by which statuses then find it. The three indexes are times since the order's own
// send, so A gets 300, 1000 and 3000 from its send at 1'000'000.
TEST(LatencySamples, ReportPairsAnswersWithSendsAndStatusesByOrder) {
  LatencySampleStore samples(&fake_clock);
  ASSERT_TRUE(samples.ok());
  // Three orders sent at 1.000, 1.010 and 1.020 s.
  for (std::uint64_t at : {1'000'000u, 1'010'000u, 1'020'000u}) {
    g_now = at;
    samples.add_send();
  }
  g_now = 1'000'300; samples.add_response('1', "A");
  g_now = 1'010'500; samples.add_response('2', "B");
  g_now = 1'020'700; samples.add_response('1', "C0123456789012345678901234");  // longer than 20
  // The clock steps back here, which is harmless as each status is measured only against its own
  // order's send.
  g_now = 1'001'000; samples.add_first_status("A");
  g_now = 1'002'000; samples.add_first_status("A");  // only the earliest counts
  g_now = 1'003'000; samples.add_later_status("A");
  g_now = 1'012'000; samples.add_first_status("B");  // B never gets a later status
  // 21 characters against the 26 of the answer: they match because both are cut to the same 20.
  g_now = 1'030'000; samples.add_later_status("C01234567890123456789");
  // An id that no answer brought adds no row.
  g_now = 1'040'000; samples.add_first_status("unknown");

  const std::vector<LatencyReportRow> rows = samples.take_report();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ExchangeID, '1');
  EXPECT_STREQ(rows[0].OrderSysID, "A");
  EXPECT_EQ(rows[0].Index1, 300);
  EXPECT_EQ(rows[0].Index2, 1000);
  EXPECT_EQ(rows[0].Index3, 3000);
  EXPECT_STREQ(rows[1].OrderSysID, "B");
  EXPECT_EQ(rows[1].Index1, 500);
  EXPECT_EQ(rows[1].Index2, 2000);
  EXPECT_EQ(rows[1].Index3, 0);  // never observed: 0, not 0 - send time
  EXPECT_STREQ(rows[2].OrderSysID, "C0123456789012345678");
  EXPECT_EQ(rows[2].Index1, 700);
  EXPECT_EQ(rows[2].Index2, 0);
  EXPECT_EQ(rows[2].Index3, 10'000);

  // The report emptied the store: a second one right after has no rows.
  EXPECT_TRUE(samples.take_report().empty());
  EXPECT_EQ(samples.send_count(), 1);
  EXPECT_EQ(samples.response_count(), 1);
}

// Without align() the answer would pair with the first lost order and report 1'000'250 instead of
// 250.
TEST(LatencySamples, AlignPairsTheNextAnswerWithTheNextOrder) {
  LatencySampleStore samples(&fake_clock);
  g_now = 5'000'000;
  samples.add_send();  // two orders whose answers never come (connection lost)
  samples.add_send();
  samples.align();     // new login
  g_now = 6'000'000;
  samples.add_send();
  g_now = 6'000'250;
  samples.add_response('1', "N");
  const auto rows = samples.take_report();
  ASSERT_EQ(rows.size(), 3u);  // the two skipped slots report zeros
  EXPECT_EQ(rows[0].Index1, 0);
  EXPECT_EQ(rows[1].Index1, 0);
  EXPECT_STREQ(rows[2].OrderSysID, "N");
  EXPECT_EQ(rows[2].Index1, 250);
}

TEST(LatencySamples, ReportRowGoldenBytes) {
  LatencyReportRow row{};
  row.ExchangeID = '2';
  // Copies no terminator; the zeroed row supplies it.
  std::memcpy(row.OrderSysID, "SYS42", 5);
  row.Index1 = 120;
  row.Index2 = -3;
  row.Index3 = 0x01020304;
  RequestFlow flow;
  ASSERT_EQ(encode::RspApiIndex(flow.writer(), row), 0);
  Package p = flow.only();
  // 36 bytes of row data, 8 of package header and 16 for the root and leaf node headers together.
  EXPECT_EQ(p.bytes.size(), 60u);
  EXPECT_EQ(p.message, 0x1037);
  ASSERT_EQ(p.leaves.size(), 1u);
  EXPECT_EQ(p.leaves[0].tag, 0x011d);
  // Starts from zeros, so the bytes between the text and the first integer at offset 24 must be
  // sent as zero too.
  std::string f(36, '\0');
  f[0] = '2';
  oetest::put_text(f, 1, "SYS42");
  oetest::put_value<int>(f, 24, 120);
  oetest::put_value<int>(f, 28, -3);
  oetest::put_value<int>(f, 32, 0x01020304);
  EXPECT_EQ(p.leaves[0].data, f);
}
