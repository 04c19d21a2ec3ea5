// Placeholder until the frame encryptor lands.
#pragma once

namespace quorlin::cryptor {
class Encryptor {};
}  // namespace quorlin::cryptor
