// The benchmark's group operations driven through mlspp (built with its
// namespace renamed, so that its symbols cannot meet ours in one program).
#include <mls/state.h>

#include <optional>
#include <string>
#include <vector>

#include "operations.h"

namespace bench {
namespace {

namespace peer = MLS_NAMESPACE;
using peer::bytes_ns::bytes;
using Clock = std::chrono::steady_clock;

const peer::CipherSuite kSuite{peer::CipherSuite::ID::P256_AES128GCM_SHA256_P256};

// Writes the index as eight bytes in either order: 258 (0x0102) gives 02 01 00 00 00 00 00 00 in
// little-endian and 00 00 00 00 00 00 01 02 otherwise. Credentials use the big-endian form, export
// contexts the little-endian one.
bytes index_bytes(uint64_t index, bool little_endian) {
  std::vector<uint8_t> out(8);
  for (size_t i = 0; i < 8; ++i) out[little_endian ? i : 7 - i] = static_cast<uint8_t>(index >> (8 * i));
  return bytes(std::move(out));
}

// The private keys are initialised before the constructor body runs, which builds the leaf and key
// package from their public halves and signs both with `sig_priv`.
struct Client {
  peer::HPKEPrivateKey init_priv = peer::HPKEPrivateKey::generate(kSuite);
  peer::HPKEPrivateKey leaf_priv = peer::HPKEPrivateKey::generate(kSuite);
  peer::SignaturePrivateKey sig_priv = peer::SignaturePrivateKey::generate(kSuite);
  peer::KeyPackage key_package;

  explicit Client(uint64_t user) {
    const peer::LeafNode leaf{kSuite,
                              leaf_priv.public_key,
                              sig_priv.public_key,
                              peer::Credential::basic(index_bytes(user, false)),
                              peer::Capabilities::create_default(),
                              peer::Lifetime::create_default(),
                              {},
                              sig_priv};
    key_package = peer::KeyPackage{kSuite, init_priv.public_key, leaf, {}, sig_priv};
  }

  // Builds a new state from the stored keys and changes nothing here, so one Welcome can be joined
  // repeatedly. No ratchet tree is passed, so the Welcome must carry it.
  peer::State join(const peer::Welcome& welcome) const {
    return peer::State{init_priv, leaf_priv, sig_priv, key_package, welcome, std::nullopt, {}};
  }
};

bytes fresh_secret() { return peer::random_bytes(kSuite.secret_size()); }

class MlsppOperations final : public GroupOperations {
 public:
  // Creates one client more than the group has members: with 10, clients 0 to 9 are members and
  // client 10 stays outside as the joiner.
  explicit MlsppOperations(uint32_t members) : members_(members) {
    clients_.reserve(members + 1);
    for (uint32_t i = 0; i <= members; ++i) clients_.emplace_back(i);

    auto [formed, welcome] = form();
    creator_.emplace(std::move(formed));
    receiver_.emplace(clients_[1].join(welcome));

    const peer::CommitOpts path_only{{}, false, true, {}};
    // Only the message is kept. The next state is dropped, so `creator_` stays in epoch 1, where
    // `receiver_` also is and can process this commit.
    commit_ = std::get<0>(creator_->commit(fresh_secret(), path_only, {}));

    const Client& joiner = clients_[members];
    // The first `true` puts the tree in the Welcome, as `join` needs; the second forces an
    // UpdatePath.
    const peer::CommitOpts add_joiner{{creator_->add_proposal(joiner.key_package)}, true, true, {}};
    joiner_welcome_ = std::get<1>(creator_->commit(fresh_secret(), add_joiner, {}));
  }

  std::chrono::nanoseconds form_group() override {
    const auto start = Clock::now();
    auto formed = form();
    const auto elapsed = Clock::now() - start;
    // A new group starts at epoch 0 and its single commit leads to 1.
    if (formed.first.epoch() != 1) throw std::runtime_error("forming failed");
    return elapsed;
  }

  std::chrono::nanoseconds commit_with_path() override {
    const peer::CommitOpts path_only{{}, false, true, {}};
    const auto start = Clock::now();
    auto output = creator_->commit(fresh_secret(), path_only, {});
    const auto elapsed = Clock::now() - start;
    // `commit` returns the next state and leaves `creator_` where it was, so every repetition
    // starts from the same epoch.
    if (std::get<2>(output).epoch() != creator_->epoch() + 1) throw std::runtime_error("commit failed");
    return elapsed;
  }

  std::chrono::nanoseconds process_commit() override {
    const auto start = Clock::now();
    // `handle` returns the next state rather than advancing `receiver_`, so the same commit can be
    // processed again on the next call.
    std::optional<peer::State> next = receiver_->handle(commit_);
    const auto elapsed = Clock::now() - start;
    if (!next) throw std::runtime_error("processing failed");
    return elapsed;
  }

  std::chrono::nanoseconds join_by_welcome() override {
    const Client& joiner = clients_[members_];
    const auto start = Clock::now();
    peer::State joined = joiner.join(joiner_welcome_);
    const auto elapsed = Clock::now() - start;
    if (joined.epoch() != creator_->epoch() + 1) throw std::runtime_error("joining failed");
    return elapsed;
  }

  std::chrono::nanoseconds export_sender_secrets() override {
    const std::string label(kExporterLabel);
    std::vector<bytes> contexts;
    // Contexts are built before the clock starts, so only the exports are timed.
    for (uint64_t user = 0; user < members_; ++user) contexts.push_back(index_bytes(user, true));
    const auto start = Clock::now();
    size_t total = 0;
    for (const bytes& context : contexts) total += receiver_->do_export(label, context, kSenderSecretSize).size();
    const auto elapsed = Clock::now() - start;
    // 1000 members must yield 16,000 bytes in total.
    if (total != members_ * kSenderSecretSize) throw std::runtime_error("export failed");
    return elapsed;
  }

 private:
  // The creator's group of `members_` members and its Welcome.
  std::pair<peer::State, peer::Welcome> form() const {
    const Client& creator = clients_[0];
    peer::State state{bytes(8, 0x42), kSuite, creator.leaf_priv, creator.sig_priv, creator.key_package.leaf_node, {}};
    peer::CommitOpts adds{{}, true, false, {}};
    // Starts at 1 because the creator already holds leaf 0, and stops before the joiner at index
    // `members_`.
    for (uint32_t i = 1; i < members_; ++i) adds.extra_proposals.push_back(state.add_proposal(clients_[i].key_package));
    // `state` itself remains at epoch 0; `next` is the group with every Add applied.
    auto [commit, welcome, next] = state.commit(fresh_secret(), adds, {});
    return {std::move(next), std::move(welcome)};
  }

  uint32_t members_;
  std::vector<Client> clients_;  // leaf i for i < members_, then the joiner
  // Optional because they can only be built in the constructor body, once the clients exist.
  std::optional<peer::State> creator_, receiver_;
  peer::MLSMessage commit_;
  peer::Welcome joiner_welcome_;
};

}  // namespace

// All setup, including forming the group, happens in this call, before anything is timed.
std::unique_ptr<GroupOperations> make_mlspp_operations(uint32_t members) {
  return std::make_unique<MlsppOperations>(members);
}

}  // namespace bench
