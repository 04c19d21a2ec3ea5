// The signalling server's work per commit in a call of 1000 members, against
// a member's own processing of the same commit in the same run.
//
//   ServerCommit  one commit (an UpdatePath and one Add by reference, with
//                 its Welcome) processed by quorlin::server::Call: sender,
//                 proposal list, path leaf and parent hashes, tree hash,
//                 Welcome refs; vs. a member staging it (the same public
//                 checks plus the path secret's decryption and the key
//                 schedule).
//
// The call is formed as a call forms: the creator commits the server's 999
// Adds in one commit, which the Call follows; member 2 joins from the
// Welcome.
//
//   ProposeAdds   100 Adds proposed by Call::propose in that call, vs. the
//                 floor of any external sender: each key package validated
//                 and each proposal signed.
//
// Each iteration times the Call (on a copy of its state, taken
// before the clock starts, since an accepted commit moves it on) and then
// the member, so both see the same machine load; `server/member` is their
// ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mls/group.h"
#include "mls/key_package_ops.h"
#include "mls_bench_leaf.h"
#include "quorlin/server/call.h"
#include "quorlin/session/group_config.h"

namespace base = ::quorlin::base;

namespace {

using bench::leaf_config;

constexpr uint64_t kChannel = 42;
constexpr uint64_t kNow = 1'700'000'000;

template <class T>
T must(T&& result) {
  if (!result.has_value()) base::internal_fault("benchmark setup failed");
  return std::forward<T>(result);
}

template <class E>
void must_succeed(const base::Status<E>& status) {
  if (!status.has_value()) base::internal_fault("benchmark setup failed");
}

struct Member {
  explicit Member(uint64_t user_) : user(user_) {}
  uint64_t user;
  mls::SigningKey signer = must(mls::SigningKey::generate()).value();
  mls::Storage storage;
  std::optional<mls::Group> group;

  base::Bytes key_package() {
    mls::KeyPackage key_package = must(mls::create_key_package(storage, signer, leaf_config(user))).value();
    return must(mls::tls::serialize(key_package)).value();
  }
  // Takes in the proposals of an APPEND batch.
  void receive(base::ByteView batch) {
    mls::tls::Reader reader(batch);
    mls::tls::Reader messages = must(reader.vector()).value();
    while (!messages.empty()) {
      mls::MLSMessage message = must(mls::tls::deserialize_prefix<mls::MLSMessage>(messages)).value();
      mls::ProtocolMessage protocol = must(mls::to_protocol_message(std::move(message))).value();
      mls::ProcessedMessage processed = must(group->process_message(storage, protocol, kNow)).value();
      must_succeed(group->store_pending_proposal(storage, std::get<mls::QueuedProposal>(std::move(processed.content))));
    }
  }
};

struct Fixture {
  std::optional<quorlin::server::Call> call;
  Member creator{1}, receiver{2};
  base::Bytes commit, welcome;
  mls::ProtocolMessage commit_message;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* out = new Fixture;
    mls::SigningKey server_key = must(mls::SigningKey::generate()).value();
    quorlin::server::SigningKeyPair key{server_key.private_key(), server_key.public_key()};
    out->call.emplace(must(quorlin::server::Call::create(kChannel, 7, key)).value());
    quorlin::server::Call& call = *out->call;

    // Founding: the creator commits 999 Adds.
    Member& creator = out->creator;
    mls::ExternalSender sender = must(mls::tls::deserialize<mls::ExternalSender>(call.external_sender())).value();
    mls::ExtensionList extensions;
    must_succeed(extensions.set(mls::ExternalSendersExtension{{sender}}));
    creator.group.emplace(
        must(mls::Group::create(creator.storage, quorlin::session::group_config(), base::u64_be(kChannel),
                                creator.signer, leaf_config(1), std::move(extensions)))
            .value());
    must_succeed(call.set_creator(1, std::nullopt));
    std::vector<quorlin::server::AddRequest> adds{{2, out->receiver.key_package()}};
    for (uint64_t user = 3; user <= 1000; ++user) adds.push_back({user, Member(user).key_package()});
    quorlin::server::Proposed founding = must(call.propose(adds, {})).value();
    creator.receive(founding.batch);
    mls::CommitOutput output =
        must(creator.group->commit_to_pending_proposals(creator.storage, creator.signer, kNow)).value();
    base::Bytes commit = must(mls::tls::serialize(output.commit)).value();
    base::Bytes welcome = must(mls::tls::serialize(*output.welcome)).value();
    must(call.process_commit(1, commit, welcome)).value();
    must_succeed(creator.group->merge_pending_commit(creator.storage));
    auto staged = must(mls::StagedWelcome::stage(out->receiver.storage, quorlin::session::group_config(),
                                                 *output.welcome, std::nullopt, kNow))
                      .value();
    out->receiver.group.emplace(must(std::move(staged).into_group(out->receiver.storage)).value());

    // The measured commit: the creator commits the Add of user 1001.
    std::vector<quorlin::server::AddRequest> next{{1001, Member(1001).key_package()}};
    quorlin::server::Proposed proposed = must(call.propose(next, {})).value();
    creator.receive(proposed.batch);
    out->receiver.receive(proposed.batch);
    output = must(creator.group->commit_to_pending_proposals(creator.storage, creator.signer, kNow)).value();
    out->commit = must(mls::tls::serialize(output.commit)).value();
    out->welcome = must(mls::tls::serialize(*output.welcome)).value();
    out->commit_message = must(mls::to_protocol_message(output.commit)).value();
    return out;
  }();
  return *f;
}

using Duration = std::chrono::steady_clock::duration;

// The mean time per iteration of each side, and their ratio.
void report(benchmark::State& state, const std::string& measured, Duration measured_time, const std::string& baseline,
            Duration baseline_time) {
  const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters[measured + "_ms"] = std::chrono::duration<double, std::milli>(measured_time).count() / iterations;
  state.counters[baseline + "_ms"] = std::chrono::duration<double, std::milli>(baseline_time).count() / iterations;
  state.counters[measured + "/" + baseline] = std::chrono::duration<double>(measured_time).count() /
                                              std::max(std::chrono::duration<double>(baseline_time).count(), 1e-12);
}

void BM_ServerCommitOverMember(benchmark::State& state) {
  Fixture& f = fixture();
  using Clock = std::chrono::steady_clock;
  Clock::duration server_time{}, member_time{};
  for (auto _ : state) {
    quorlin::server::Call call = *f.call;
    const auto start = Clock::now();
    auto accepted = call.process_commit(1, f.commit, f.welcome);
    const auto served = Clock::now();
    auto staged = f.receiver.group->process_message(f.receiver.storage, f.commit_message, kNow);
    const auto processed = Clock::now();
    if (!accepted.has_value() || !staged.has_value()) {
      state.SkipWithError("a commit was refused");
      return;
    }
    benchmark::DoNotOptimize(accepted);
    benchmark::DoNotOptimize(staged);
    server_time += served - start;
    member_time += processed - served;
    state.SetIterationTime(std::chrono::duration<double>(served - start).count());
  }
  report(state, "server", server_time, "member", member_time);
}

BENCHMARK(BM_ServerCommitOverMember)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);

// Adds of 100 users to the 1000-member call through Call::propose, against
// the least any external sender does for them: validating each key package
// and signing each proposal.
void BM_ProposeAddsOverFloor(benchmark::State& state) {
  Fixture& f = fixture();
  static const std::vector<quorlin::server::AddRequest> adds = [] {
    std::vector<quorlin::server::AddRequest> out;
    for (uint64_t user = 2001; user <= 2100; ++user) out.push_back({user, Member(user).key_package()});
    return out;
  }();
  std::vector<mls::KeyPackage> decoded;
  for (const auto& add : adds) decoded.push_back(must(mls::tls::deserialize<mls::KeyPackage>(add.key_package)).value());
  const mls::SigningKey signer = must(mls::SigningKey::generate()).value();
  using Clock = std::chrono::steady_clock;
  Clock::duration propose_time{}, floor_time{};
  for (auto _ : state) {
    quorlin::server::Call call = *f.call;
    const auto start = Clock::now();
    auto proposed = call.propose(adds, {});
    const auto done = Clock::now();
    for (const mls::KeyPackage& key_package : decoded) {
      mls::KeyPackageRules rules;
      rules.now = kNow;
      benchmark::DoNotOptimize(mls::validate_key_package(key_package, rules));
      benchmark::DoNotOptimize(
          mls::external_proposal(base::u64_be(kChannel), 1, 0, signer, mls::Proposal{mls::Add{key_package}}));
    }
    const auto floor = Clock::now();
    if (!proposed.has_value()) {
      state.SkipWithError("the adds were refused");
      return;
    }
    propose_time += done - start;
    floor_time += floor - done;
    state.SetIterationTime(std::chrono::duration<double>(done - start).count());
  }
  report(state, "propose", propose_time, "floor", floor_time);
}

BENCHMARK(BM_ProposeAddsOverFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
