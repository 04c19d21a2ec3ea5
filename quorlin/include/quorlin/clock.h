// The clocks of a session, both replaceable so that tests can move time
// without sleeping:
//   - Clock, monotonic: every time point of the encryptor, the decryptors
//     and their cryptor managers;
//   - WallClock, calendar time: the lifetimes of leaf nodes and key
//     packages, which are Unix times shared with the other members.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace quorlin {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// The start of a span being timed: a reading that only means something to
// span_since of the same clock.
struct SpanStart {
  int64_t value = 0;     // nanoseconds of now(), or ticks of a counter
  bool counter = false;  // which of the two
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;

  // Timing a span (statistics): a reading at its start, and the time passed
  // since. Both read now() unless the clock has a cheaper way.
  virtual SpanStart span_start() const { return {now().time_since_epoch().count(), false}; }
  virtual Duration span_since(SpanStart start) const { return now() - TimePoint(Duration(start.value)); }
};

// The process's monotonic clock. Where the kernel keeps that clock on the
// processor's time-stamp counter (x86-64 Linux, clock source "tsc"), spans
// are timed on the counter itself, which costs a third of a clock reading:
// the counter's rate is measured against the clock once `calibration` has
// passed since the first reading, and until then spans read the clock.
class SteadyClock final : public Clock {
 public:
  explicit SteadyClock(Duration calibration = std::chrono::milliseconds(200));

  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  SpanStart span_start() const override;
  Duration span_since(SpanStart start) const override;

  // Whether spans are now timed on the counter (for tests).
  bool times_spans_on_counter() const { return ns_per_tick_q32_.load(std::memory_order_relaxed) != 0; }

 private:
  bool counter_usable_ = false;
  Duration calibration_;
  TimePoint anchor_time_;
  uint64_t anchor_ticks_ = 0;
  // Nanoseconds per tick, times 2^32; 0 until measured. Written at most
  // once per value by whichever thread measures it (sessions of several
  // workers share the clock), read by all.
  mutable std::atomic<uint64_t> ns_per_tick_q32_{0};
};

// The time of one event (a frame arriving), read from `clock` when first
// asked for: work that most events skip (expiry checks with nothing set to
// expire) then costs no clock reading. Every caller sees the same time.
class EventTime {
 public:
  explicit EventTime(const Clock& clock) : clock_(&clock) {}
  // An event whose time is already known.
  explicit EventTime(TimePoint at) : now_(at) {}

  TimePoint operator()() {
    if (!now_) now_ = clock_->now();
    return *now_;
  }

 private:
  const Clock* clock_ = nullptr;
  std::optional<TimePoint> now_;
};

// A clock that moves only when told to (tests, and the test hooks of the add-on).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : now_(start) {}
  TimePoint now() const override { return now_; }
  void advance(Duration d) { now_ += d; }
  void set(TimePoint t) { now_ = t; }

 private:
  TimePoint now_;
};

// The shared default clock.
std::shared_ptr<const Clock> steady_clock();

using WallTime = std::chrono::system_clock::time_point;

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual WallTime now() const = 0;
};

// The system's calendar clock.
class SystemWallClock final : public WallClock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
};

// A calendar clock that shows what it is set to (tests, and the test hooks
// of the add-on).
class ManualWallClock final : public WallClock {
 public:
  explicit ManualWallClock(WallTime start = WallTime{}) : now_(start) {}
  WallTime now() const override { return now_; }
  void set(WallTime t) { now_ = t; }

 private:
  WallTime now_;
};

// The shared default calendar clock.
std::shared_ptr<const WallClock> system_wall_clock();

// Whole seconds since the Unix epoch shown by `clock`; 0 for a time before it.
uint64_t unix_seconds(const WallClock& clock);

}  // namespace quorlin
