#include "clock.h"

namespace quorlin {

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
