/*
 * Provides the shared default clocks and measures time spans, using the processor's time-stamp
 * counter once its rate is known. span_start returns a reading with a flag for its source, and
 * span_since subtracts in that same unit. The rate is learned inside span_start and shared through
 * an atomic, where 0 means not calibrated yet.
 */
#include "quorlin/clock.h"

#include <fstream>
#include <string>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace quorlin {

namespace {

#if defined(__x86_64__) && defined(__linux__)
uint64_t read_counter() { return __rdtsc(); }

// The kernel chose the time-stamp counter as its clock source only after
// checking that it runs at a constant rate and agrees across processors.
bool counter_usable() {
  // If the file can't be read, the result is false and spans stay on the steady clock.
  std::ifstream in("/sys/devices/system/clocksource/clocksource0/current_clocksource");
  std::string source;
  return static_cast<bool>(in >> source) && source == "tsc";
}
#else
uint64_t read_counter() { return 0; }
bool counter_usable() { return false; }
#endif

}  // namespace

SteadyClock::SteadyClock(Duration calibration)
    : counter_usable_(counter_usable()),
      calibration_(calibration),
      anchor_time_(now()),
      anchor_ticks_(read_counter()) {}

SpanStart SteadyClock::span_start() const {
  if (ns_per_tick_q32_.load(std::memory_order_relaxed) != 0) {
    return {static_cast<int64_t>(read_counter()), true};
  }
  const TimePoint time = now();
  if (counter_usable_) {
    const uint64_t ticks = read_counter();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(time - anchor_time_).count();
    if (elapsed >= std::chrono::duration_cast<std::chrono::nanoseconds>(calibration_).count() && elapsed > 0 &&
        ticks > anchor_ticks_) {
      // Nanoseconds per tick with 32 fraction bits: 1,000,000 ns over 3,000,000 ticks gives
      // 1431655765, about a third of 2^32. The shift needs 128 bits, as elapsed times from about
      // 4.3 s on would overflow 64.
      const auto rate =
          static_cast<uint64_t>((static_cast<unsigned __int128>(elapsed) << 32) / (ticks - anchor_ticks_));
      if (rate != 0) ns_per_tick_q32_.store(rate, std::memory_order_relaxed);
    }
  }
  return {time.time_since_epoch().count(), false};
}

Duration SteadyClock::span_since(SpanStart start) const {
  // A span begun before calibration holds a clock time, so it ends on the clock even if a rate has
  // been stored since.
  if (!start.counter) return now() - TimePoint(Duration(start.value));
  const uint64_t rate = ns_per_tick_q32_.load(std::memory_order_relaxed);
  const int64_t ticks = static_cast<int64_t>(read_counter()) - start.value;
  // A counter reading behind the start would turn into a huge unsigned product below.
  if (ticks <= 0) return Duration::zero();
  const auto ns = static_cast<int64_t>((static_cast<unsigned __int128>(ticks) * rate) >> 32);
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(ns));
}

std::shared_ptr<const Clock> steady_clock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

std::shared_ptr<const WallClock> system_wall_clock() {
  static const std::shared_ptr<const WallClock> clock = std::make_shared<SystemWallClock>();
  return clock;
}

uint64_t unix_seconds(const WallClock& clock) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

}  // namespace quorlin
