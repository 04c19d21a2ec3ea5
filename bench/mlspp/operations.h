// The group operations the side-by-side benchmark times, behind one interface
// so that each MLS library is driven from its own translation unit: both put
// their headers under mls/ and neither may see the other's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace bench {

// The exporter label and secret size of a call's sender keys.
inline constexpr std::string_view kExporterLabel = "Orvanel Secure Frames v0";
inline constexpr size_t kSenderSecretSize = 16;

// A group of `members` members that the creator (leaf 0) formed by one commit
// of Adds, which member 1 joined by its Welcome. Each call runs its operation
// once and returns the time of the operation alone (fresh state set up for it
// is not counted).
class GroupOperations {
 public:
  virtual ~GroupOperations() = default;
  // A new group, `members` - 1 Adds and the creator's commit of them
  // (with the Welcome, which carries the ratchet tree).
  virtual std::chrono::nanoseconds form_group() = 0;
  // The creator commits with an UpdatePath and no proposals.
  virtual std::chrono::nanoseconds commit_with_path() = 0;
  // Member 1 processes such a commit (not merged).
  virtual std::chrono::nanoseconds process_commit() = 0;
  // A new member joins by the Welcome of a commit of the creator adding it.
  virtual std::chrono::nanoseconds join_by_welcome() = 0;
  // Member 1 exports one sender secret per member; the context is the
  // member's 8-byte index, little-endian.
  virtual std::chrono::nanoseconds export_sender_secrets() = 0;
};

std::unique_ptr<GroupOperations> make_quorlin_operations(uint32_t members);
std::unique_ptr<GroupOperations> make_mlspp_operations(uint32_t members);

}  // namespace bench
