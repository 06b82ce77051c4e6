/*
 * Tests for RateLimiter and for the per-model limiters that GeminiClient builds. FakeClock hands
 * the limiter a lambda that reads its `now` field on each call. Each test moves `now` back or
 * forward around record_request() and the queries, which places entries at chosen ages and checks
 * the minute and day windows exactly.
 */
#include <gtest/gtest.h>

#include "gemini/client.h"

namespace qh::gemini {
namespace {

using namespace std::chrono;

struct FakeClock {
  // Starting far past the epoch leaves room to move `now` backwards before recording.
  steady_clock::time_point now = steady_clock::time_point() + hours(1000);
  core::MonotonicClock fn() {
    // The lambda captures `this`, so the clock must outlive the limiter, and later edits to `now`
    // are seen by it.
    return [this] { return now; };
  }
};

TEST(RateLimiter, MinuteWindowWaitsForTheOldestEntry) {
  FakeClock clock;
  const auto& row = info(Model::Gemini31Pro);
  RateLimiter lim(row.requests_per_minute, row.requests_per_day, clock.fn());
  EXPECT_EQ(lim.wait_time(), nanoseconds(0));
  EXPECT_TRUE(lim.has_room());
  for (int ago : {50, 40, 30, 20, 10}) {
    auto saved = clock.now;
    clock.now -= seconds(ago);
    lim.record_request();
    clock.now = saved;
  }
  EXPECT_FALSE(lim.has_room());
  // The oldest entry is 50 s old, so it leaves the 60 s window in 10 s.
  EXPECT_EQ(lim.wait_time(), nanoseconds(seconds(10)));
  clock.now += milliseconds(9999);
  EXPECT_EQ(lim.wait_time(), nanoseconds(milliseconds(1)));
  clock.now += milliseconds(1);  // the oldest is now exactly 60 s old and leaves
  EXPECT_EQ(lim.wait_time(), nanoseconds(0));
  EXPECT_TRUE(lim.has_room());
  // Only the 60 s window dropped the oldest entry; the day count still holds all five, so 25 - 5 =
  // 20.
  EXPECT_EQ(lim.minute_requests.size(), 4u);
  EXPECT_EQ(lim.remaining_today(), 20u);
}

TEST(RateLimiter, DayLimitIsUsedUpUntilTheOldestAgesOut) {
  FakeClock clock;
  RateLimiter lim(5, 25, clock.fn());
  for (int i = 0; i < 25; ++i) {
    lim.record_request();
    clock.now += minutes(10);
  }
  // With 10-minute spacing the minute window holds one entry, so the empty result must come from
  // the exhausted day limit.
  EXPECT_FALSE(lim.wait_time().has_value());
  EXPECT_EQ(lim.remaining_today(), 0u);
  // First entry was recorded 250 minutes ago; move it to 86400 s old.
  clock.now += seconds(86400) - minutes(250);
  EXPECT_TRUE(lim.wait_time().has_value());
  EXPECT_EQ(lim.remaining_today(), 1u);
  EXPECT_TRUE(lim.has_room());
}

TEST(RateLimiter, EntriesFromTheFutureHaveAgeZero) {
  FakeClock clock;
  RateLimiter lim(1, 10, clock.fn());
  clock.now += seconds(5);
  lim.record_request();
  clock.now -= seconds(5);
  // Counting the entry's age as zero, not -5 s, gives a full 60 s wait rather than 65 s.
  EXPECT_EQ(lim.wait_time(), nanoseconds(seconds(60)));
}

TEST(GeminiClient, LimitersFollowTheModelTable) {
  GeminiClient client("k");
  ASSERT_EQ(client.limiters.size(), MODEL_COUNT);
  const std::uint32_t expected[][2] = {{5, 25}, {10, 250}, {15, 1000}, {5, 25}, {10, 250}, {15, 1000}};
  for (std::size_t i = 0; i < MODEL_COUNT; ++i) {
    EXPECT_EQ(client.limiters[i].requests_per_minute, expected[i][0]);
    EXPECT_EQ(client.limiters[i].requests_per_day, expected[i][1]);
  }
}

}  // namespace
}  // namespace qh::gemini
