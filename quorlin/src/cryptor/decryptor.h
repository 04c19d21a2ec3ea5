// Placeholder until the frame decryptor lands.
#pragma once

#include <memory>

#include "clock.h"

namespace quorlin::cryptor {
class Decryptor {
 public:
  explicit Decryptor(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

 private:
  std::shared_ptr<const Clock> clock_;
};
}  // namespace quorlin::cryptor
