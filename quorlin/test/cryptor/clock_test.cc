// Spans timed by the process clock: on the time-stamp counter once its rate
// is known, they must agree with the monotonic clock they stand in for.
#include "quorlin/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace quorlin {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// Busy until the monotonic clock has moved `span` from `from`.
Steady::time_point spin_until(Steady::time_point from, Duration span) {
  Steady::time_point t = Steady::now();
  while (t - from < span) t = Steady::now();
  return t;
}

TEST(SteadyClock, SpansOnTheCounterAgreeWithTheMonotonicClock) {
  const SteadyClock clock(milliseconds(20));
  // Before the rate is measured, spans read the clock itself.
  const SpanStart early = clock.span_start();
  EXPECT_FALSE(early.counter);
  EXPECT_GE(clock.span_since(early), Duration::zero());

  spin_until(Steady::now(), milliseconds(25));
  clock.span_start();  // measures the rate
  if (!clock.times_spans_on_counter()) GTEST_SKIP() << "spans are timed on the monotonic clock here";

  // The machine may be busy: a span counts as measured when the two readings
  // on each side were not pulled apart, which some of a few tries will be.
  int agreeing = 0;
  for (int attempt = 0; attempt < 5 && agreeing == 0; ++attempt) {
    const SpanStart start = clock.span_start();
    ASSERT_TRUE(start.counter);
    const Steady::time_point from = Steady::now();
    const Steady::time_point to = spin_until(from, milliseconds(10));
    const Duration timed = clock.span_since(start);
    const auto expected = std::chrono::duration_cast<microseconds>(to - from).count();
    const auto measured = std::chrono::duration_cast<microseconds>(timed).count();
    // 2 % of the span, and the time around the readings.
    if (std::llabs(measured - expected) <= expected / 50 + 50) ++agreeing;
  }
  EXPECT_GT(agreeing, 0);
}

TEST(Clock, SpansOfAnInjectedClockFollowItsReadings) {
  ManualClock clock;
  const SpanStart start = clock.span_start();
  EXPECT_FALSE(start.counter);
  clock.advance(microseconds(1500));
  EXPECT_EQ(clock.span_since(start), microseconds(1500));
}

}  // namespace
}  // namespace quorlin
