// The monotonic clock of the media path. Every time point of the encryptor,
// the decryptors and their cryptor managers comes from one Clock, so that
// tests can replace it and move time without sleeping.
#pragma once

#include <chrono>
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

}  // namespace quorlin
