// The server side of a call: process_commit and restore on edited inputs.
//
// A call is built once: the server's Call at epoch 1 (creator 1 and member
// 2, as MLS groups of the session's configuration) with an outstanding Add
// of user 3, the creator's commit of it with its Welcome, and the saved
// state. Every input runs on a copy of that Call.
//
// Input: selector byte, then its bytes.
//   selector % 4 = 0  process_commit of the commit edited by the script
//                  1  process_commit of the commit with its Welcome edited
//                  2  restore of the saved state edited
//                  3  the bytes as they are as a commit, and as a state
// An edit script is a list of 3-byte edits [kind:2 | position:14][position]
// [value]: 0 XOR a byte, 1 insert one, 2 erase one, 3 truncate.
//
// The checks hold whatever the input: a refused commit leaves the saved
// state as it was; an accepted one moves the call to epoch 2 and names the
// members before and after (1, 2) and the joiner (3); a restored state
// saves back to bytes that restore again to the same bytes; every refusal
// has a diagnostic text.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/diag.h"
#include "mls/group.h"
#include "mls/key_package_ops.h"
#include "quorlin/server/call.h"
#include "quorlin/session/group_config.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace {

using base::Bytes;
using base::ByteView;

constexpr uint64_t kChannel = 31;
constexpr uint64_t kNow = 1'700'000'000;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "server call fuzzer: %s\n", what);
    std::abort();
  }
}

template <class T>
T must(T&& result) {
  check(result.has_value(), "fixture setup failed");
  return std::forward<T>(result);
}

mls::LeafConfig leaf(uint64_t user) {
  mls::LeafConfig config;
  config.credential = mls::Credential::basic(base::u64_be(user));
  config.capabilities.versions = {mls::ProtocolVersion::mls10};
  config.capabilities.cipher_suites = {mls::kCipherSuite};
  config.capabilities.credentials = {mls::CredentialType::basic};
  config.lifetime = {0, ~uint64_t{0}};
  return config;
}

struct Client {
  explicit Client(uint64_t user_) : user(user_) {}
  uint64_t user;
  mls::SigningKey signer = must(mls::SigningKey::generate()).value();
  mls::Storage storage;
  std::optional<mls::Group> group;

  Bytes key_package() {
    return must(mls::tls::serialize(must(mls::create_key_package(storage, signer, leaf(user))).value())).value();
  }
  void receive(ByteView batch) {
    mls::tls::Reader reader(batch);
    mls::tls::Reader messages = must(reader.vector()).value();
    while (!messages.empty()) {
      auto message = must(mls::tls::deserialize_prefix<mls::MLSMessage>(messages)).value();
      auto processed =
          must(group->process_message(storage, must(mls::to_protocol_message(std::move(message))).value(), kNow))
              .value();
      check(group->store_pending_proposal(storage, std::get<mls::QueuedProposal>(std::move(processed.content)))
                .has_value(),
            "store proposal");
    }
  }
  mls::CommitOutput commit() { return must(group->commit_to_pending_proposals(storage, signer, kNow)).value(); }
};

struct Fixture {
  quorlin::server::SigningKeyPair key;
  std::optional<quorlin::server::Call> call;
  Bytes commit, welcome, state;
};

const Fixture& fixture() {
  static const Fixture* f = [] {
    auto* out = new Fixture;
    mls::SigningKey server = must(mls::SigningKey::generate()).value();
    out->key = {server.private_key(), server.public_key()};
    quorlin::server::Call call = must(quorlin::server::Call::create(kChannel, 8, out->key)).value();
    Client creator(1), member(2), joiner(3);
    mls::ExtensionList extensions;
    check(extensions
              .set(mls::ExternalSendersExtension{
                  {must(mls::tls::deserialize<mls::ExternalSender>(call.external_sender())).value()}})
              .has_value(),
          "extensions");
    creator.group.emplace(must(mls::Group::create(creator.storage, quorlin::session::group_config(),
                                                  base::u64_be(kChannel), creator.signer, leaf(1), extensions))
                              .value());
    check(call.set_creator(1, std::nullopt).has_value(), "set creator");
    auto founding = must(call.propose(std::vector<quorlin::server::AddRequest>{{2, member.key_package()}}, {})).value();
    creator.receive(founding.batch);
    mls::CommitOutput first = creator.commit();
    check(call.process_commit(1, must(mls::tls::serialize(first.commit)).value(),
                              must(mls::tls::serialize(*first.welcome)).value())
              .has_value(),
          "founding commit");
    check(creator.group->merge_pending_commit(creator.storage).has_value(), "merge");
    auto staged = must(mls::StagedWelcome::stage(member.storage, quorlin::session::group_config(), *first.welcome,
                                                 std::nullopt, kNow))
                      .value();
    member.group.emplace(must(std::move(staged).into_group(member.storage)).value());

    auto next = must(call.propose(std::vector<quorlin::server::AddRequest>{{3, joiner.key_package()}}, {})).value();
    creator.receive(next.batch);
    mls::CommitOutput second = creator.commit();
    out->commit = must(mls::tls::serialize(second.commit)).value();
    out->welcome = must(mls::tls::serialize(*second.welcome)).value();
    out->state = must(call.save()).value();
    out->call.emplace(std::move(call));
    return out;
  }();
  return *f;
}

Bytes edited(ByteView original, ByteView script) {
  Bytes out(original.begin(), original.end());
  for (size_t i = 0; i + 3 <= script.size(); i += 3) {
    const unsigned kind = script[i] >> 6;
    size_t position = (static_cast<size_t>(script[i] & 0x3F) << 8 | script[i + 1]);
    const uint8_t value = script[i + 2];
    if (kind == 1) {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(std::min(position, out.size())), value);
      continue;
    }
    if (out.empty()) continue;
    position %= out.size();
    if (kind == 0) {
      out[position] ^= value == 0 ? 1 : value;
    } else if (kind == 2) {
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(position));
    } else {
      out.resize(position);
    }
  }
  return out;
}

void commit_checks(ByteView commit, std::optional<ByteView> welcome) {
  const Fixture& f = fixture();
  quorlin::server::Call call = *f.call;
  auto outcome = call.process_commit(1, commit, welcome);
  if (!outcome.has_value()) {
    check(!diag::text(outcome.error()).empty(), "a refusal without text");
    check(must(call.save()).value() == f.state, "a refused commit changed the state");
    return;
  }
  check(call.epoch() == 2, "an accepted commit did not move to epoch 2");
  check(outcome->commit_to == std::vector<uint64_t>({1, 2}), "commit_to is not the members before and after");
  check(outcome->welcome_to == std::vector<uint64_t>({3}), "welcome_to is not the joiner");
}

void restore_checks(ByteView state) {
  const Fixture& f = fixture();
  auto restored = quorlin::server::Call::restore(state, f.key);
  if (!restored.has_value()) {
    check(!diag::text(restored.error()).empty(), "a refusal without text");
    return;
  }
  const Bytes saved = must(restored->save()).value();
  auto again = quorlin::server::Call::restore(saved, f.key);
  check(again.has_value(), "a saved state does not restore");
  check(must(again->save()).value() == saved, "a restored state saves to other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Fixture& f = fixture();
  const ByteView rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: commit_checks(edited(f.commit, rest), f.welcome); break;
    case 1: commit_checks(f.commit, edited(f.welcome, rest)); break;
    case 2: restore_checks(edited(f.state, rest)); break;
    default:
      commit_checks(rest, std::nullopt);
      restore_checks(rest);
      break;
  }
  return 0;
}
