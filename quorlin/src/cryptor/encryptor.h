// Placeholder until the frame encryptor lands.
#pragma once

#include <memory>

#include "clock.h"

namespace quorlin::cryptor {
class Encryptor {
 public:
  explicit Encryptor(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

 private:
  std::shared_ptr<const Clock> clock_;
};
}  // namespace quorlin::cryptor
