// Comparison of secret-dependent values (MACs, tags) in constant time.
#pragma once

#include "base/bytes.h"

namespace quorlin::crypto {

// True when `a` and `b` are equal. The time taken depends on the lengths
// only, never on the contents.
bool constant_time_equal(base::ByteView a, base::ByteView b);

}  // namespace quorlin::crypto
