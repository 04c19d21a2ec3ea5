// Our MLS layer beside mlspp, in one run on one core: forming a group by
// Adds, a commit with an UpdatePath, processing it, joining by Welcome and
// exporting one sender secret per member, in groups of 10, 100 and 1000
// members of the same shape (the creator added everyone in one commit).
//
// Each operation is timed in 7 repetitions, ours and mlspp's alternating;
// a repetition repeats the operation for at least 20 ms and yields its mean.
// The table shows the medians and how many times faster ours is.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mls/group.h"
#include "mls/key_package_ops.h"
#include "mls_bench_leaf.h"
#include "operations.h"

namespace base = ::quorlin::base;

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kNow = 1'700'000'000;  // every leaf is valid at any time
const base::Bytes kGroupId(8, 0x42);

template <class R>
void check(const R& result, const char* what) {
  if (!result.has_value()) throw std::runtime_error(std::string(what) + " failed");
}

template <class R>
auto take(R&& result, const char* what) {
  check(result, what);
  return std::move(result.value());
}

struct Client {
  mls::SigningKey signer;
  mls::Storage storage;  // holds the client's key package bundle
  mls::KeyPackage key_package;
  std::optional<mls::Group> group;

  explicit Client(uint64_t user) : signer(take(mls::SigningKey::generate(), "key generation")) {
    key_package = take(mls::create_key_package(storage, signer, leaf_config(user)), "key package");
  }
};

class QuorlinOperations final : public GroupOperations {
 public:
  explicit QuorlinOperations(uint32_t members) : members_(members) {
    for (uint32_t i = 0; i <= members; ++i) clients_.emplace_back(i);
    for (uint32_t i = 1; i < members; ++i) adds_.push_back(add_of(clients_[i].key_package));

    Client& creator = clients_[0];
    mls::Welcome welcome = form(creator.storage, creator.group);
    check(creator.group->merge_pending_commit(creator.storage), "merge");
    Client& receiver = clients_[1];
    mls::StagedWelcome staged =
        take(mls::StagedWelcome::stage(receiver.storage, {}, welcome, std::nullopt, kNow), "staging the Welcome");
    receiver.group = take(std::move(staged).into_group(receiver.storage), "joining");

    mls::CommitOutput output =
        take(creator.group->commit_to_pending_proposals(creator.storage, creator.signer, kNow), "commit");
    commit_ = take(mls::to_protocol_message(std::move(output.commit)), "commit message");
    creator.group->clear_pending_commit(creator.storage);

    check(creator.group->store_pending_proposal(creator.storage, add_of(clients_[members].key_package)), "proposal");
    mls::CommitOutput added =
        take(creator.group->commit_to_pending_proposals(creator.storage, creator.signer, kNow), "commit");
    joiner_welcome_ = std::move(*added.welcome);
    creator.group->clear_pending_commit(creator.storage);
    creator.storage.clear_pending_proposals(creator.group->instance());
  }

  std::chrono::nanoseconds form_group() override {
    mls::Storage storage;
    std::optional<mls::Group> group;
    const auto start = Clock::now();
    form(storage, group);
    return Clock::now() - start;
  }

  std::chrono::nanoseconds commit_with_path() override {
    Client& creator = clients_[0];
    const auto start = Clock::now();
    auto output = creator.group->commit_to_pending_proposals(creator.storage, creator.signer, kNow);
    const auto elapsed = Clock::now() - start;
    check(output, "commit");
    creator.group->clear_pending_commit(creator.storage);
    return elapsed;
  }

  std::chrono::nanoseconds process_commit() override {
    Client& receiver = clients_[1];
    const auto start = Clock::now();
    auto processed = receiver.group->process_message(receiver.storage, commit_, kNow);
    const auto elapsed = Clock::now() - start;
    check(processed, "processing");
    return elapsed;
  }

  std::chrono::nanoseconds join_by_welcome() override {
    // A fresh storage holding the joiner's bundle, for every join.
    const mls::KeyPackage& key_package = clients_[members_].key_package;
    const base::Bytes encoded = take(mls::tls::serialize(key_package), "encoding");
    const mls::KeyPackageRef ref = take(mls::make_key_package_ref(encoded), "reference");
    const mls::KeyPackageBundle& bundle = *clients_[members_].storage.key_package(ref);
    mls::Storage storage;
    storage.write_key_package(mls::KeyPackageBundle{
        key_package, encoded, ref, take(mls::HpkePrivateKey::create(bundle.init_key.private_key()), "key"),
        take(mls::HpkePrivateKey::create(bundle.encryption_key.private_key()), "key")});
    const auto start = Clock::now();
    auto staged = mls::StagedWelcome::stage(storage, {}, joiner_welcome_, std::nullopt, kNow);
    const bool joined = staged.has_value() && std::move(staged).value().into_group(storage).has_value();
    const auto elapsed = Clock::now() - start;
    if (!joined) throw std::runtime_error("joining");
    return elapsed;
  }

  std::chrono::nanoseconds export_sender_secrets() override {
    std::vector<base::Bytes> contexts;
    for (uint64_t user = 0; user < members_; ++user) {
      base::Bytes context = base::u64_be(user);
      std::reverse(context.begin(), context.end());
      contexts.push_back(std::move(context));
    }
    const mls::Group& group = *clients_[1].group;
    size_t total = 0;
    // As the add-on derives its sender keys: one exporter for the epoch and
    // label, then a secret per member (export_secret would build the
    // exporter again for every secret).
    const auto start = Clock::now();
    auto exporter = group.exporter(kExporterLabel);
    for (const base::Bytes& context : contexts) {
      if (!exporter.has_value()) break;
      auto secret = exporter->derive(context, kSenderSecretSize);
      if (secret.has_value()) total += secret.value().size();
    }
    const auto elapsed = Clock::now() - start;
    if (total != members_ * kSenderSecretSize) throw std::runtime_error("export");
    return elapsed;
  }

 private:
  // An Add as the creator holds it once authenticated; its reference is
  // derived from the key package, unique in the group.
  static mls::QueuedProposal add_of(const mls::KeyPackage& key_package) {
    const base::Bytes encoded = take(mls::tls::serialize(key_package), "encoding");
    return {mls::Proposal{mls::Add{key_package}}, take(mls::make_proposal_ref(encoded), "reference"),
            mls::Sender::member(0), nullptr};
  }

  // The creator's new group with a pending commit of every Add, and the
  // commit's Welcome.
  mls::Welcome form(mls::Storage& storage, std::optional<mls::Group>& group) {
    Client& creator = clients_[0];
    // The creator's encryption key must be in this storage too.
    group = take(mls::Group::create(storage, {}, kGroupId, creator.signer, leaf_config(0), {}), "create");
    for (const mls::QueuedProposal& add : adds_) check(group->store_pending_proposal(storage, add), "proposal");
    mls::CommitOutput output = take(group->commit_to_pending_proposals(storage, creator.signer, kNow), "commit");
    if (!output.welcome) throw std::runtime_error("no Welcome");
    return std::move(*output.welcome);
  }

  uint32_t members_;
  std::deque<Client> clients_;  // leaf i for i < members_, then the joiner
  std::vector<mls::QueuedProposal> adds_;
  mls::ProtocolMessage commit_;
  mls::Welcome joiner_welcome_;
};

// The mean time of one call over a repetition of at least kRepetitionTime.
constexpr auto kRepetitionTime = std::chrono::milliseconds(20);
constexpr int kRepetitions = 7;

double mean_us(const std::function<std::chrono::nanoseconds()>& operation) {
  std::chrono::nanoseconds total{0};
  int calls = 0;
  const auto start = Clock::now();
  do {
    total += operation();
    ++calls;
  } while (Clock::now() - start < kRepetitionTime);
  return std::chrono::duration<double, std::micro>(total).count() / calls;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Row {
  std::string operation;
  uint32_t members;
  double ours_us, mlspp_us;
};

}  // namespace

std::unique_ptr<GroupOperations> make_quorlin_operations(uint32_t members) {
  return std::make_unique<QuorlinOperations>(members);
}

}  // namespace bench

int main() try {
  using Op = std::chrono::nanoseconds (bench::GroupOperations::*)();
  const std::pair<const char*, Op> operations[] = {
      {"form group by Adds", &bench::GroupOperations::form_group},
      {"commit with path", &bench::GroupOperations::commit_with_path},
      {"process commit", &bench::GroupOperations::process_commit},
      {"join by Welcome", &bench::GroupOperations::join_by_welcome},
      {"export N sender secrets", &bench::GroupOperations::export_sender_secrets},
  };
  std::vector<bench::Row> rows;
  for (uint32_t members : {10u, 100u, 1000u}) {
    auto ours = bench::make_quorlin_operations(members);
    auto theirs = bench::make_mlspp_operations(members);
    for (const auto& [name, op] : operations) {
      std::vector<double> ours_us, mlspp_us;
      for (int rep = 0; rep < bench::kRepetitions; ++rep) {
        ours_us.push_back(bench::mean_us([&] { return ((*ours).*op)(); }));
        mlspp_us.push_back(bench::mean_us([&] { return ((*theirs).*op)(); }));
      }
      rows.push_back({name, members, bench::median(ours_us), bench::median(mlspp_us)});
    }
  }

  std::printf("\n%-24s %7s %12s %12s %9s  %s\n", "operation", "members", "ours us", "mlspp us", "speed-up", "target");
  bool all_pass = true;
  for (const bench::Row& row : rows) {
    const double speedup = row.mlspp_us / row.ours_us;
    const bool join = row.operation == "join by Welcome";
    std::string verdict = join ? "(reported)" : (speedup >= 3.0 ? "PASS (>= 3x)" : "FAIL (>= 3x)");
    if (!join && speedup < 3.0) all_pass = false;
    std::printf("%-24s %7u %12.1f %12.1f %8.2fx  %s\n", row.operation.c_str(), row.members, row.ours_us, row.mlspp_us,
                speedup, verdict.c_str());
  }
  for (const bench::Row& row : rows) {
    if (row.operation != "export N sender secrets" || row.members != 1000) continue;
    const bool pass = row.ours_us <= 500.0;
    all_pass = all_pass && pass;
    std::printf("\nexport of 1000 sender secrets: %.3f ms, target <= 0.5 ms: %s\n", row.ours_us / 1000.0,
                pass ? "PASS" : "FAIL");
  }
  std::printf("MLS versus mlspp, every target: %s\n", all_pass ? "PASS" : "FAIL");
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "mls_mlspp_bench: %s\n", e.what());
  return 1;
}
