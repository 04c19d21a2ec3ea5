// Placeholder until the frame decryptor lands.
#pragma once

namespace quorlin::cryptor {
class Decryptor {};
}  // namespace quorlin::cryptor
