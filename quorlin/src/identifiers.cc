#include "quorlin/identifiers.h"

namespace quorlin {

std::string format_decimal_id(uint64_t id) { return std::to_string(id); }

}  // namespace quorlin
