// The clocks of a session, both replaceable so that tests can move time
// without sleeping:
//   - Clock, monotonic: every time point of the encryptor, the decryptors
//     and their cryptor managers;
//   - WallClock, calendar time: the lifetimes of leaf nodes and key
//     packages, which are Unix times shared with the other members.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace quorlin {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The process's monotonic clock.
class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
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
