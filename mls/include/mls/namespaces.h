// The foundation libraries the MLS code is written against, by their short
// names: base::Result, crypto::hash, diag::Node. They live in the quorlin
// namespace so that they cannot clash with a host's own base:: or crypto::.
#pragma once

namespace quorlin::base {}
namespace quorlin::crypto {}
namespace quorlin::diag {}

namespace mls {
namespace base = ::quorlin::base;
namespace crypto = ::quorlin::crypto;
namespace diag = ::quorlin::diag;
}  // namespace mls
