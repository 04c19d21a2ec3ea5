// Group operations in groups of 10, 100, 1000 and 5000 members whose parent nodes
// were set by earlier commits (every other leaf committed once).
//
//   CommitWithPath     member 0 commits (an UpdatePath, no proposals)
//   ProcessCommit      member 1 processes member 0's commit into a staged commit
//   JoinByWelcome      a new member stages the Welcome of a commit that adds
//                      it and turns it into a group
//   ExportSenderSecrets  MLS-Exporter of a 16-byte secret for every member,
//                      through one exporter for the epoch
//   ExportOneShot      the same 1000 secrets, each by the one-shot exporter
//   Growth1000To5000   each of the four operations at 1000 and at 5000
//                      members in turn, and the ratio of their CPU times
//
// Members 0 and 1 join a group whose tree is built here with the tree code
// (so that 1000 members need not each join and commit), through a Welcome
// signed by member 2. The targets printed at the end: each operation grows
// at most 5x from 1000 to 5000 members, 1000 sender secrets take at most
// 0.5 ms, and a join costs at most 1.2x the signature checks it cannot skip
// (BM_JoinOverSignatureFloor, below).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/p256.h"
#include "mls/group.h"
#include "mls/key_package_ops.h"
#include "mls/key_schedule.h"
#include "mls/ratchet_tree.h"
#include "mls/treekem.h"
#include "mls/welcome_protection.h"
#include "mls_bench_leaf.h"

namespace base = ::quorlin::base;
namespace crypto = ::quorlin::crypto;

namespace {

using bench::leaf_config;
using mls::LeafIndex;

const base::Bytes kGroupId(8, 0x42);
constexpr std::string_view kExporterLabel = "Orvanel Secure Frames v0";
// Every leaf of the benchmark never expires; any time will do.
constexpr uint64_t kNow = 1'700'000'000;

template <class T>
T must(T&& result) {
  if (!result.has_value()) base::internal_fault("benchmark setup failed");
  return std::forward<T>(result);
}

// Members refuse a second leaf of an identity already in the group, as the
// add-on's groups do.
mls::GroupConfig group_config() {
  mls::GroupConfig config;
  config.unique_identities = true;
  return config;
}

struct Client {
  mls::SigningKey signer = must(mls::SigningKey::generate()).value();
  mls::Storage storage;
  std::optional<mls::Group> group;
};

struct Fixture {
  uint32_t members = 0;
  Client committer;                // leaf 0
  Client receiver;                 // leaf 1
  mls::ProtocolMessage commit;     // from the committer, for the receiver
  mls::Welcome welcome;            // adds `joiner`
  mls::KeyPackage joiner_package;  // and the private keys of its bundle:
  base::SecretBytes joiner_init_key, joiner_leaf_key;
};

// A tree of `members` leaves whose parents were set by commits from leaves
// 2, 4, 6, ... (leaves 0 and 1 keep their key packages' leaf nodes), and a
// Welcome of it to members 0 and 1 signed by member 2.
mls::Welcome build_group(uint32_t members, Fixture& fixture, mls::KeyPackage& first, mls::KeyPackage& second) {
  mls::RatchetTree tree;
  std::vector<mls::SigningKey> signers;
  for (uint32_t i = 0; i < members; ++i) {
    mls::KeyPackage key_package;
    if (i < 2) {
      Client& client = i == 0 ? fixture.committer : fixture.receiver;
      key_package = must(mls::create_key_package(client.storage, client.signer, leaf_config(i))).value();
      (i == 0 ? first : second) = key_package;
      signers.push_back(must(mls::SigningKey::create(client.signer.private_key())).value());
    } else {
      signers.push_back(must(mls::SigningKey::generate()).value());
      const mls::LeafConfig leaf = leaf_config(i);
      key_package = must(mls::create_key_package(
                             signers.back(), {leaf.credential, leaf.capabilities, leaf.lifetime, leaf.extensions, {}}))
                        .value()
                        .key_package;
    }
    const mls::LeafNode& leaf = key_package.leaf_node;
    tree.add_leaf(leaf, must(mls::VerifyingKey::create(leaf.signature_key.data)).value());
  }
  for (uint32_t i = 2; i < members; i += 2) {
    benchmark::DoNotOptimize(
        must(mls::update_direct_path(tree, LeafIndex{i}, *tree.leaf_node(LeafIndex{i}), signers[i], kGroupId)));
  }

  // The GroupInfo of epoch 1 of that tree, as member 2 would send it.
  const base::SecretBytes joiner_secret = must(mls::random_secret(mls::kHashSize)).value();
  mls::GroupContext context{mls::ProtocolVersion::mls10,
                            mls::kCipherSuite,
                            kGroupId,
                            1,
                            must(tree.tree_hash()).value(),
                            base::Bytes(mls::kHashSize, 7),
                            {}};
  const base::Bytes context_bytes = must(mls::tls::serialize(context)).value();
  const mls::EpochSecrets epoch =
      must(mls::key_schedule_from_joiner(joiner_secret, mls::zero_secret(), context_bytes)).value();
  mls::GroupInfo info{context,
                      {},
                      must(mls::confirmation_tag(epoch.confirmation_key, context.confirmed_transcript_hash)).value(),
                      2,
                      {}};
  info.extensions.set(mls::Extension{mls::ExtensionType::ratchet_tree, must(tree.encode()).value()});
  info = must(mls::sign_group_info(std::move(info), signers[2])).value();

  mls::Welcome welcome;
  welcome.cipher_suite = mls::kCipherSuite;
  welcome.encrypted_group_info = must(mls::encrypt_group_info(info, epoch.welcome_secret)).value();
  for (const mls::KeyPackage* key_package : {&first, &second}) {
    const mls::GroupSecrets secrets{joiner_secret, std::nullopt, {}};
    welcome.secrets.push_back(
        {must(mls::make_key_package_ref(must(mls::tls::serialize(*key_package)).value())).value(),
         must(mls::encrypt_group_secrets(secrets, key_package->init_key.data, welcome.encrypted_group_info)).value()});
  }
  return welcome;
}

std::unique_ptr<Fixture> build_fixture(uint32_t members) {
  auto fixture = std::make_unique<Fixture>();
  fixture->members = members;
  mls::KeyPackage first, second;
  const mls::Welcome welcome = build_group(members, *fixture, first, second);
  for (Client* client : {&fixture->committer, &fixture->receiver}) {
    mls::StagedWelcome staged =
        must(mls::StagedWelcome::stage(client->storage, group_config(), welcome, std::nullopt, kNow)).value();
    client->group = must(std::move(staged).into_group(client->storage)).value();
  }

  // A commit from member 0 (kept pending, never merged).
  mls::CommitOutput output = must(fixture->committer.group->commit_to_pending_proposals(
                                      fixture->committer.storage, fixture->committer.signer, kNow))
                                 .value();
  fixture->commit = must(mls::to_protocol_message(std::move(output.commit))).value();
  fixture->committer.group->clear_pending_commit(fixture->committer.storage);

  // A Welcome for one more member, from member 0's commit adding it.
  mls::Storage joiner_storage;
  mls::SigningKey joiner_signer = must(mls::SigningKey::generate()).value();
  fixture->joiner_package = must(mls::create_key_package(joiner_storage, joiner_signer, leaf_config(members))).value();
  const mls::KeyPackageRef ref =
      must(mls::make_key_package_ref(must(mls::tls::serialize(fixture->joiner_package)).value())).value();
  const mls::KeyPackageBundle* bundle = joiner_storage.key_package(ref);
  fixture->joiner_init_key = bundle->init_key.private_key();
  fixture->joiner_leaf_key = bundle->encryption_key.private_key();
  Client& committer = fixture->committer;
  benchmark::DoNotOptimize(must(committer.group->propose(committer.storage, committer.signer,
                                                         mls::Proposal{mls::Add{fixture->joiner_package}}, kNow)));
  mls::CommitOutput added =
      must(committer.group->commit_to_pending_proposals(committer.storage, committer.signer, kNow)).value();
  fixture->welcome = std::move(*added.welcome);
  committer.group->clear_pending_commit(committer.storage);
  committer.storage.clear_pending_proposals(committer.group->instance());
  return fixture;
}

Fixture& fixture_of(uint32_t members) {
  static std::map<uint32_t, std::unique_ptr<Fixture>> fixtures;
  auto& fixture = fixtures[members];
  if (!fixture) fixture = build_fixture(members);
  return *fixture;
}

// ---- The operations, each run once -------------------------------------
// Each takes a storage of its own for the run (the joiner's, holding its
// key package bundle) and returns false when the operation failed.

bool commit_once(Fixture& fixture, mls::Storage&) {
  Client& committer = fixture.committer;
  auto output = committer.group->commit_to_pending_proposals(committer.storage, committer.signer, kNow);
  benchmark::DoNotOptimize(output);
  return output.has_value();
}

bool process_once(Fixture& fixture, mls::Storage&) {
  Client& receiver = fixture.receiver;
  auto processed = receiver.group->process_message(receiver.storage, fixture.commit, kNow);
  benchmark::DoNotOptimize(processed);
  return processed.has_value();
}

// The joiner's storage takes the bundle of its key package.
void store_joiner_bundle(const Fixture& fixture, mls::Storage& storage) {
  storage.write_key_package(mls::KeyPackageBundle{
      fixture.joiner_package, must(mls::tls::serialize(fixture.joiner_package)).value(),
      must(mls::make_key_package_ref(must(mls::tls::serialize(fixture.joiner_package)).value())).value(),
      must(mls::HpkePrivateKey::create(fixture.joiner_init_key)).value(),
      must(mls::HpkePrivateKey::create(fixture.joiner_leaf_key)).value()});
}

// The joiner stages the Welcome and turns it into a group.
bool join_once(Fixture& fixture, mls::Storage& storage) {
  auto staged = mls::StagedWelcome::stage(storage, group_config(), fixture.welcome, std::nullopt, kNow);
  if (!staged.has_value()) return false;
  auto group = std::move(staged).value().into_group(storage);
  benchmark::DoNotOptimize(group);
  return group.has_value();
}

// The little-endian 8-byte exporter context of `user`.
base::Bytes sender_context(uint64_t user) {
  base::Bytes context = base::u64_be(user);
  std::reverse(context.begin(), context.end());
  return context;
}

bool export_once(Fixture& fixture, mls::Storage&) {
  auto exporter = fixture.receiver.group->exporter(kExporterLabel);
  if (!exporter.has_value()) return false;
  for (uint64_t user = 0; user < fixture.members; ++user) {
    auto secret = exporter->derive(sender_context(user), 16);
    if (!secret.has_value()) return false;
    benchmark::DoNotOptimize(secret);
  }
  return true;
}

struct Operation {
  const char* name;
  bool (*run)(Fixture&, mls::Storage&);
  bool joins;  // whose storage must hold the joiner's bundle
};

const Operation kOperations[] = {
    {"CommitWithPath", commit_once, false},
    {"ProcessCommit", process_once, false},
    {"JoinByWelcome", join_once, true},
    {"ExportSenderSecrets", export_once, false},
};

// Runs `operation` in a group of `members` members; the storage set-up of
// a join is not timed.
void BM_Operation(benchmark::State& state, const Operation& operation, uint32_t members) {
  Fixture& fixture = fixture_of(members);
  for (auto _ : state) {
    std::optional<mls::Storage> storage(std::in_place);
    if (operation.joins) {
      state.PauseTiming();
      store_joiner_bundle(fixture, *storage);
      state.ResumeTiming();
    }
    const bool ok = operation.run(fixture, *storage);
    if (operation.joins) {
      // Tearing down the joined group (in the storage) is no part of joining.
      state.PauseTiming();
      storage.reset();
      state.ResumeTiming();
    }
    if (!ok) {
      state.SkipWithError("operation failed");
      break;
    }
  }
  fixture.committer.group->clear_pending_commit(fixture.committer.storage);
}

// The CPU time of this thread, in seconds.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// ---- Join against its floor ------------------------------------------------
// A joiner must check every leaf's signature in the tree it receives and the
// GroupInfo's signature: members + 2 ECDSA P-256 verifications (the tree has
// the joiner's own leaf too). The floor is those verifications alone, bare,
// with keys parsed beforehand, over messages of the sizes the joiner hashes
// (about 200 bytes per LeafNodeTBS, the GroupInfo carries the whole tree).
// Each iteration times one join and then the floor (CPU time of the thread,
// which a loaded machine's descheduling does not inflate), so both see the
// same machine load; `join/floor` is their ratio, PASS at 1.2 or below.
struct SignatureFloor {
  std::vector<crypto::P256PublicKey> keys;
  std::vector<base::Bytes> messages, signatures;
};

SignatureFloor build_signature_floor(Fixture& fixture) {
  SignatureFloor floor;
  const size_t tree_size =
      must(mls::tls::serialize(must(fixture.committer.group->export_ratchet_tree()).value())).value().size();
  const mls::SigningKey signer = must(mls::SigningKey::generate()).value();
  const crypto::P256PrivateKey key = must(crypto::P256PrivateKey::create(signer.private_key())).value();
  for (uint32_t i = 0; i < fixture.members + 2; ++i) {
    base::Bytes message(i == 0 ? tree_size + 200 : 200, static_cast<uint8_t>(i));
    floor.signatures.push_back(must(key.sign(message)).value());
    floor.keys.push_back(must(crypto::P256PublicKey::create(key.public_key())).value());
    floor.messages.push_back(std::move(message));
  }
  return floor;
}

// The floor of a join in `members`' group, built on first use.
const SignatureFloor& signature_floor_of(uint32_t members) {
  static std::map<uint32_t, std::unique_ptr<SignatureFloor>> floors;
  auto& floor = floors[members];
  if (!floor) floor = std::make_unique<SignatureFloor>(build_signature_floor(fixture_of(members)));
  return *floor;
}

// The CPU time of one pass over the floor's verifications.
double verify_floor(const SignatureFloor& floor) {
  const double start = thread_cpu_seconds();
  for (size_t i = 0; i < floor.keys.size(); ++i) {
    if (!floor.keys[i].verify(floor.messages[i], floor.signatures[i])) base::internal_fault("signature refused");
  }
  return thread_cpu_seconds() - start;
}

void BM_JoinOverSignatureFloor(benchmark::State& state) {
  Fixture& fixture = fixture_of(static_cast<uint32_t>(state.range(0)));
  const SignatureFloor& floor = signature_floor_of(fixture.members);
  double join_time = 0, floor_time = 0;
  for (auto _ : state) {
    mls::Storage storage;
    store_joiner_bundle(fixture, storage);
    const double start = thread_cpu_seconds();
    if (!join_once(fixture, storage)) {
      state.SkipWithError("joining failed");
      break;
    }
    const double joined = thread_cpu_seconds();
    join_time += joined - start;
    floor_time += verify_floor(floor);
    state.SetIterationTime(joined - start);
  }
  const double ratio = join_time / std::max(floor_time, 1e-12);
  state.counters["floor_ms"] =
      floor_time * 1e3 / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["join/floor"] = ratio;
  state.SetLabel(ratio <= 1.2 ? "PASS (join <= 1.2x floor)" : "FAIL (join > 1.2x floor)");
}

BENCHMARK(BM_JoinOverSignatureFloor)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(5);

// Growth from 1000 to 5000 members, measured in pairs: each iteration runs
// the operation once in the 1000-member group and once in the 5000-member
// one, so that both see the same machine load, and `growth` is the ratio
// of their CPU times summed over the iterations (set-up and teardown not
// counted). The two take turns at going first, so that neither always runs
// in the state (heap, caches) the other left. A join's floor, the
// signature checks it must make (see BM_JoinOverSignatureFloor), is timed
// in the same iterations: `floor_growth` is how much those alone grow.
void BM_Growth1000To5000(benchmark::State& state) {
  const Operation& operation = kOperations[state.range(0)];
  Fixture* const fixtures[] = {&fixture_of(1000), &fixture_of(5000)};
  const SignatureFloor* floors[] = {nullptr, nullptr};
  if (operation.joins) {
    floors[0] = &signature_floor_of(1000);
    floors[1] = &signature_floor_of(5000);
  }
  double cpu[2] = {0, 0}, floor_cpu[2] = {0, 0};
  bool larger_first = false;
  for (auto _ : state) {
    double iteration = 0;
    larger_first = !larger_first;
    for (int turn = 0; turn < 2; ++turn) {
      const int i = larger_first ? 1 - turn : turn;
      {
        mls::Storage storage;
        if (operation.joins) store_joiner_bundle(*fixtures[i], storage);
        const double start = thread_cpu_seconds();
        const bool ok = operation.run(*fixtures[i], storage);
        const double elapsed = thread_cpu_seconds() - start;
        if (!ok) state.SkipWithError("operation failed");
        cpu[i] += elapsed;
        iteration += elapsed;
      }
      if (floors[i] != nullptr) floor_cpu[i] += verify_floor(*floors[i]);
    }
    state.SetIterationTime(iteration);
  }
  for (Fixture* fixture : fixtures) fixture->committer.group->clear_pending_commit(fixture->committer.storage);
  const double growth = cpu[1] / std::max(cpu[0], 1e-12);
  state.counters["growth"] = growth;
  if (operation.joins) state.counters["floor_growth"] = floor_cpu[1] / std::max(floor_cpu[0], 1e-12);
  state.SetLabel(std::string(operation.name) + (growth <= 5.0 ? " PASS (<= 5x)" : " FAIL (> 5x)"));
}

// Baseline: each secret through the one-shot MLS-Exporter, which derives the
// labelled secret and keys two HMACs for every export.
void BM_ExportOneShot(benchmark::State& state) {
  const auto members = static_cast<uint64_t>(state.range(0));
  const base::SecretBytes exporter_secret = must(mls::random_secret(mls::kHashSize)).value();
  for (auto _ : state) {
    for (uint64_t user = 0; user < members; ++user) {
      auto secret = mls::mls_exporter(exporter_secret, kExporterLabel, sender_context(user), 16);
      if (!secret.has_value()) state.SkipWithError("export failed");
      benchmark::DoNotOptimize(secret);
    }
  }
}

// Each operation in groups of 10, 100, 1000 and 5000 members, named
// BM_<operation>/<members>.
[[maybe_unused]] const bool kOperationsRegistered = [] {
  for (const Operation& operation : kOperations) {
    for (uint32_t members : {10u, 100u, 1000u, 5000u}) {
      const std::string name = std::string("BM_") + operation.name + "/" + std::to_string(members);
      benchmark::RegisterBenchmark(name.c_str(), BM_Operation, operation, members)
          ->Unit(operation.joins ? benchmark::kMillisecond : benchmark::kMicrosecond);
    }
  }
  return true;
}();
BENCHMARK(BM_ExportOneShot)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Growth1000To5000)
    ->DenseRange(0, static_cast<int64_t>(std::size(kOperations)) - 1)
    ->MinTime(3.0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Keeps the median CPU time of each benchmark's repetitions for the targets
// below: the cost on one core, which a loaded machine's descheduling does
// not inflate the way it does wall-clock time. What it is handed is shown by
// `shown`, the console's table or, with --benchmark_format=json, the JSON
// that scripts read.
class MedianCollector : public benchmark::BenchmarkReporter {
 public:
  explicit MedianCollector(std::unique_ptr<benchmark::BenchmarkReporter> shown) : shown_(std::move(shown)) {}

  bool ReportContext(const Context& context) override {
    shown_->SetOutputStream(&GetOutputStream());
    shown_->SetErrorStream(&GetErrorStream());
    return shown_->ReportContext(context);
  }
  void Finalize() override { shown_->Finalize(); }
  void ReportRuns(const std::vector<Run>& runs) override {
    shown_->ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.benchmark_name()] = run.GetAdjustedCPUTime() * seconds_per(run.time_unit);
        for (const char* counter : {"join/floor", "growth", "floor_growth"}) {
          if (auto ratio = run.counters.find(counter); ratio != run.counters.end()) {
            ratios_[counter][run.benchmark_name()] = ratio->second.value;
          }
        }
      }
    }
  }
  // Seconds, or nullopt when the benchmark did not run (filtered out).
  // `name` is "BM_Operation/members"; benchmarks timed in real time carry a suffix.
  std::optional<double> median(const std::string& name) const {
    for (const std::string& key : {name + "_median", name + "/real_time_median"}) {
      if (auto found = medians_.find(key); found != medians_.end()) return found->second;
    }
    return std::nullopt;
  }
  // The median of a ratio counter ("join/floor", "growth") by benchmark name.
  std::map<std::string, double> ratios(const std::string& counter) const {
    auto found = ratios_.find(counter);
    return found == ratios_.end() ? std::map<std::string, double>{} : found->second;
  }

 private:
  static double seconds_per(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond: return 1e-9;
      case benchmark::kMicrosecond: return 1e-6;
      case benchmark::kMillisecond: return 1e-3;
      default: return 1.0;
    }
  }
  std::unique_ptr<benchmark::BenchmarkReporter> shown_;
  std::map<std::string, double> medians_;
  std::map<std::string, std::map<std::string, double>> ratios_;
};

void print_target(std::FILE* out, const char* what, std::optional<double> value, double limit, const char* unit) {
  if (!value) return;
  std::fprintf(out, "%-44s %8.3f%s  (target <= %g%s)  %s\n", what, *value, unit, limit, unit,
               *value <= limit ? "PASS" : "FAIL");
}

// On `out`: stdout under the console's table, stderr when stdout carries JSON.
void print_targets(std::FILE* out, const MedianCollector& medians) {
  std::fprintf(out, "\nTargets (median CPU times of the repetitions above, this run):\n");
  for (const auto& [name, growth] : medians.ratios("growth")) {
    // "BM_Growth1000To5000/<operation index>/manual_time_median"
    const size_t index = std::stoul(name.substr(name.find('/') + 1));
    if (index >= std::size(kOperations)) continue;
    const std::string what = std::string(kOperations[index].name) + " growth 1000 -> 5000";
    print_target(out, what.c_str(), growth, 5.0, "x");
    const auto floor = medians.ratios("floor_growth");
    if (auto found = floor.find(name); found != floor.end()) {
      // A joiner checks every leaf's signature and the GroupInfo's.
      std::fprintf(out, "%-44s %8.3fx  (its 5002 / 1002 signature checks alone, same iterations)\n", "", found->second);
    }
  }
  const auto shared = medians.median("BM_ExportSenderSecrets/1000");
  if (shared) print_target(out, "ExportSenderSecrets 1000 secrets", *shared * 1e3, 0.5, " ms");
  const auto one_shot = medians.median("BM_ExportOneShot/1000");
  if (shared && one_shot) {
    std::fprintf(out, "%-44s %8.3fx  (one-shot MLS-Exporter per secret, same run)\n",
                 "ExportSenderSecrets 1000 / one-shot", *shared / *one_shot);
  }
  for (const auto& [name, ratio] : medians.ratios("join/floor")) {
    // "BM_JoinOverSignatureFloor/<members>/repeats:5/manual_time_median"
    const size_t first = name.find('/') + 1;
    const std::string what =
        "JoinOverSignatureFloor/" + name.substr(first, name.find('/', first) - first) + " join / floor";
    print_target(out, what.c_str(), ratio, 1.2, "x");
  }
}

}  // namespace

// Five repetitions by default (the targets read their medians); any
// --benchmark_repetitions given on the command line wins.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  bool repetitions_given = false;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    repetitions_given = repetitions_given || arg.starts_with("--benchmark_repetitions");
    if (arg.starts_with("--benchmark_format=")) json = arg == "--benchmark_format=json";
  }
  if (!repetitions_given) args.push_back(repetitions.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  std::unique_ptr<benchmark::BenchmarkReporter> shown;
  if (json) {
    shown = std::make_unique<benchmark::JSONReporter>();
  } else {
    shown = std::make_unique<benchmark::ConsoleReporter>();
  }
  MedianCollector reporter(std::move(shown));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_targets(json ? stderr : stdout, reporter);
  return 0;
}
