#pragma once

#include "base/bytes.h"
#include "crypto/error.h"

namespace quorlin::crypto {

// Fills `out` from the operating system's cryptographically secure source.
Result<void> random_bytes(base::MutableByteView out);

// A new secret of `size` random bytes.
Result<base::SecretBytes> random_secret(size_t size);

}  // namespace quorlin::crypto
