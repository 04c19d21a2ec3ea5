// The session's group operations on sessions that hold real groups:
// set_external_sender, process_proposals, process_commit, process_welcome.
//
// A small call is built once (and again whenever an input changed it): the
// signalling server's signing key, a creator that committed the server's
// Add of a member and then, at epoch 1, an Add of a joiner (its commit is
// pending), the member at epoch 1 with the same Add pending (and its own
// commit of it, which lost), and the joiner waiting with its key package. Most inputs are edits of that call's valid
// messages, so that they carry real signatures, membership tags and encryptions until the edit; the proposal programs
// of selector 3 are signed by the server after the fuzzer chose them, so they get past the signature checks into
// proposal validation, commit creation, the commit's return and the joiner's Welcome.
//
// Input: selector byte, then its bytes.
//   selector % 8 = 0  set_external_sender on a new session (already holding
//                     a pending group when bit 4 is set): the server's
//                     ExternalSender edited (bit 3) or the bytes as they are
//                  1  set_external_sender on the member (ACTIVE): refused
//                  2  process_proposals on a new pending creator: APPEND or
//                     REVOKE (bit 3), recognized users by bits 4-5, the
//                     server's Add batch edited (bit 6) or the bytes as given
//                  3  a proposal program on a new pending creator (below)
//                  4  process_commit on the member: the creator's commit edited
//                  5  process_welcome on the joiner: the Welcome edited
//                  6  process_commit on the creator: its own commit edited
//                     (bit 3: its own commit of epoch 0, which must fail)
//                  7  the bytes as they are to the member's process_commit
//                     and the joiner's process_welcome
// An edit script is a list of 3-byte edits [kind:2 | position:14][position]
// [value]: 0 XOR a byte, 1 insert one, 2 erase one, 3 truncate.
//
// A proposal program: a flags byte (bits 0-1 recognized users; bit 2 wrong
// epoch; bit 3 sender index 1; bit 4 wrong group; bit 5 revoke the first
// pending proposal afterwards; bit 6 edit the commit for the member with the
// edit script after the proposals; bit 7 a creator and a member at epoch 1
// instead of a lone creator at epoch 0), a length byte, and that many bytes
// of up to eight proposals:
//   kind % 5 = 0  Add of a new joiner's key package (whose Welcome the
//                 joiner then processes)
//              1  Add of the member's key package
//              2  Remove of the leaf in the next byte
//              3  Add of the joiner's key package edited by the next byte
//                 (edit count) and edits, leaf node and key package re-signed
//              4  a Proposal decoded from [length byte][bytes]
//
// Every call returns a value; the checks below hold whatever the input: a
// session in a group refuses set_external_sender and stays as it was, a
// processed commit or Welcome leaves the session ACTIVE and ready with a
// privacy code and one decryptor per other member, sessions that processed
// the same commit or its Welcome agree on the epoch and its authenticator,
// and every error value has a diagnostic text.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/diag.h"
#include "crypto/p256.h"
#include "mls/group.h"
#include "mls/leaf_node_ops.h"
#include "mls/messages.h"
#include "quorlin/session/commit_welcome.h"
#include "quorlin/session/external_sender.h"
#include "quorlin/session/group_config.h"
#include "quorlin/session/proposals.h"
#include "quorlin/session/session.h"

namespace base = ::quorlin::base;
namespace crypto = ::quorlin::crypto;
namespace diag = ::quorlin::diag;

namespace {

using base::Bytes;
using base::ByteView;
using quorlin::session::ProposalsOperationType;
using quorlin::session::SessionStatus;
using quorlin::session::TeskSession;

constexpr uint64_t kChannel = 77;
constexpr uint64_t kCreator = 1;
constexpr uint64_t kMember = 2;
constexpr uint64_t kJoiner = 3;
constexpr uint64_t kNewcomer = 4;

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "session_fuzzer: %s\n", what.c_str());
  std::abort();
}

template <class T, class E>
T require(base::Result<T, E> result, const char* what) {
  if (!result.has_value()) fault(std::string(what) + ": " + diag::text(result.error()));
  return std::move(result).value();
}

template <class E>
void require(const base::Status<E>& result, const char* what) {
  if (!result.has_value()) fault(std::string(what) + ": " + diag::text(result.error()));
}

// Errors must render; the text itself is not checked.
template <class T, class E>
bool succeeded(const base::Result<T, E>& result) {
  if (!result.has_value() && diag::text(result.error()).empty()) fault("an error without diagnostic text");
  return result.has_value();
}

// A fixed P-256 scalar: 31 zero bytes, then `n`.
base::SecretBytes fixed_scalar(uint8_t n) {
  base::SecretBytes scalar(32, 0);
  scalar[31] = n;
  return scalar;
}

std::unique_ptr<TeskSession> new_session(uint64_t user) {
  base::SecretBytes scalar = fixed_scalar(static_cast<uint8_t>(0x10 + user));
  quorlin::session::SigningKeyPair pair;
  pair.public_key = require(crypto::p256_public_key(scalar), "public key");
  pair.private_key = std::move(scalar);
  return require(TeskSession::create(1, user, kChannel, std::move(pair)), "session");
}

mls::SigningKey signer_of(uint64_t user) {
  return require(mls::SigningKey::create(fixed_scalar(static_cast<uint8_t>(0x10 + user))), "signer");
}

// An edited copy of `message`.
Bytes edited(ByteView message, ByteView script) {
  Bytes out(message.begin(), message.end());
  for (size_t i = 0; i + 3 <= script.size(); i += 3) {
    const size_t position = static_cast<size_t>(script[i] & 0x3F) << 8 | script[i + 1];
    const uint8_t value = script[i + 2];
    switch (script[i] >> 6) {
      case 0:
        if (!out.empty()) out[position % out.size()] ^= value;
        break;
      case 1: out.insert(out.begin() + static_cast<std::ptrdiff_t>(position % (out.size() + 1)), value); break;
      case 2:
        if (!out.empty()) out.erase(out.begin() + static_cast<std::ptrdiff_t>(position % out.size()));
        break;
      default: out.resize(position % (out.size() + 1)); break;
    }
  }
  return out;
}

struct Server {
  mls::SigningKey signer = require(mls::SigningKey::create(fixed_scalar(0x55)), "server key");
  Bytes sender_bytes = require(
      mls::tls::serialize(mls::ExternalSender{mls::SignaturePublicKey{signer.public_key()},
                                              mls::Credential::basic(base::to_bytes(std::string("signalling")))}),
      "external sender");

  Bytes propose(ByteView group_id, uint64_t epoch, uint32_t sender_index, mls::Proposal proposal) const {
    return require(mls::tls::serialize(require(
                       mls::external_proposal(group_id, epoch, sender_index, signer, std::move(proposal)), "proposal")),
                   "proposal bytes");
  }

  // The proposals argument: one vector holding the messages.
  static Bytes batch(const std::vector<Bytes>& messages) {
    mls::tls::Writer w;
    w.vector([&](mls::tls::Writer& v) {
      for (const Bytes& message : messages) v.raw(message);
    });
    return w.take();
  }
};

const Server& server() {
  static const Server* const instance = new Server();
  return *instance;
}

const Bytes& group_id() {
  static const Bytes id = base::u64_be(kChannel);
  return id;
}

// A session with the server as external sender and its pending group.
std::unique_ptr<TeskSession> pending_session(uint64_t user) {
  auto session = new_session(user);
  require(quorlin::session::set_external_sender(*session, server().sender_bytes), "set external sender");
  return session;
}

mls::KeyPackage key_package_of(TeskSession& session) {
  return require(
      mls::tls::deserialize<mls::KeyPackage>(require(quorlin::session::create_key_package(session), "key package")),
      "key package decoding");
}

// The checks on a session that has just processed a commit or a Welcome.
void check_established(TeskSession& session) {
  if (session.status() != SessionStatus::ACTIVE || !session.ready() || session.privacy_code().empty()) {
    fault("an established session that is not ACTIVE and ready with a privacy code");
  }
  std::set<uint64_t> others;
  const auto members = session.members();
  for (const auto& member : *members) {
    auto user = quorlin::session::user_id_of(member.credential_identity);
    if (user && *user != session.user_id()) others.insert(*user);
  }
  for (uint64_t user : others) {
    if (!session.decryptors().contains(user)) fault("a member without a decryptor");
  }
  for (const auto& [user, decryptor] : session.decryptors()) {
    if (!others.contains(user) && user != 0) fault("a decryptor for someone who is not a member");
  }
}

// A creator and a member at epoch 1: the server's Add of the member,
// committed by the creator, the member joined by the Welcome.
struct Pair {
  std::unique_ptr<TeskSession> creator = pending_session(kCreator);
  std::unique_ptr<TeskSession> member = pending_session(kMember);
  mls::KeyPackage member_key_package = key_package_of(*member);
  Bytes member_batch = Server::batch({server().propose(group_id(), 0, 0, mls::Proposal{mls::Add{member_key_package}})});
  Bytes first_commit;  // the creator's commit of epoch 0, merged

  Pair() {
    auto first = require(quorlin::session::process_proposals(*creator, ProposalsOperationType::APPEND, member_batch,
                                                             std::vector<uint64_t>{kMember}),
                         "first proposals");
    if (!first || !first->welcome) fault("the first commit has no Welcome");
    require(quorlin::session::process_commit(*creator, first->commit), "own first commit");
    first_commit = first->commit;
    require(quorlin::session::process_welcome(*member, *first->welcome), "member welcome");
  }
};

// The call that most inputs edit: the pair with the server's Add of the
// joiner at epoch 1 processed by both (each committed it; the creator's
// commit is the one relayed), and the joiner waiting for its Welcome.
struct Call {
  Pair pair;
  std::unique_ptr<TeskSession> joiner = pending_session(kJoiner);
  Bytes commit;   // the creator's commit of epoch 1, adding the joiner
  Bytes welcome;  // the joiner's Welcome
  bool changed = false;

  Call() {
    const Bytes joiner_batch =
        Server::batch({server().propose(group_id(), 1, 0, mls::Proposal{mls::Add{key_package_of(*joiner)}})});
    auto second = require(
        quorlin::session::process_proposals(*pair.creator, ProposalsOperationType::APPEND, joiner_batch, std::nullopt),
        "second proposals");
    if (!second || !second->welcome) fault("the second commit has no Welcome");
    require(
        quorlin::session::process_proposals(*pair.member, ProposalsOperationType::APPEND, joiner_batch, std::nullopt),
        "member's proposals");
    commit = second->commit;
    welcome = *second->welcome;
  }
};

Call& call() {
  static std::unique_ptr<Call> instance;
  if (!instance || instance->changed) instance = std::make_unique<Call>();
  return *instance;
}

std::optional<std::vector<uint64_t>> recognized_users(unsigned mode) {
  switch (mode & 3) {
    case 0: return std::nullopt;
    case 1: return std::vector<uint64_t>{};
    case 2: return std::vector<uint64_t>{kMember};
    default: return std::vector<uint64_t>{kMember, kJoiner, kNewcomer};
  }
}

void commit_on(TeskSession& session, ByteView commit, bool& changed) {
  if (succeeded(quorlin::session::process_commit(session, commit))) {
    changed = true;
    check_established(session);
  }
}

void welcome_on(TeskSession& session, ByteView welcome, bool& changed) {
  if (session.status() == SessionStatus::ACTIVE) {
    if (succeeded(quorlin::session::process_welcome(session, welcome))) fault("a Welcome for an ACTIVE session");
    return;
  }
  if (succeeded(quorlin::session::process_welcome(session, welcome))) {
    changed = true;
    check_established(session);
  }
}

void set_external_sender_fresh(uint8_t selector, ByteView bytes) {
  auto session = new_session(kNewcomer);
  if (selector & 0x10) require(quorlin::session::set_external_sender(*session, server().sender_bytes), "first sender");
  const Bytes input = (selector & 0x08) ? edited(server().sender_bytes, bytes) : base::to_bytes(bytes);
  if (succeeded(quorlin::session::set_external_sender(*session, input))) {
    if (session->status() != SessionStatus::PENDING || !session->has_group() || session->epoch() != 0u) {
      fault("an accepted external sender without a pending group");
    }
  }
}

void set_external_sender_active(ByteView bytes) {
  TeskSession& member = *call().pair.member;
  const auto epoch = member.epoch();
  if (succeeded(quorlin::session::set_external_sender(member, bytes)) || member.status() == SessionStatus::INACTIVE ||
      member.status() == SessionStatus::PENDING || member.epoch() != epoch) {
    fault("an ACTIVE session accepted or was changed by a new external sender");
  }
}

void proposals_fresh(uint8_t selector, ByteView bytes) {
  auto creator = pending_session(kCreator);
  const auto operation = (selector & 0x08) ? ProposalsOperationType::REVOKE : ProposalsOperationType::APPEND;
  const Bytes input = (selector & 0x40) ? edited(call().pair.member_batch, bytes) : base::to_bytes(bytes);
  auto result = quorlin::session::process_proposals(*creator, operation, input, recognized_users(selector >> 4));
  if (succeeded(result) && result->has_value() != (creator->status() == SessionStatus::AWAITING_RESPONSE)) {
    fault("a commit was returned without AWAITING_RESPONSE, or the reverse");
  }
}

// The proposals of a program, signed by the server.
std::vector<Bytes> program_proposals(uint8_t flags, uint64_t epoch, ByteView program,
                                     const std::function<mls::KeyPackage()>& joiner_key_package) {
  std::vector<Bytes> messages;
  const uint32_t sender_index = (flags & 0x08) ? 1 : 0;
  const Bytes group = (flags & 0x10) ? base::u64_be(kChannel + 1) : group_id();
  auto add_proposal = [&](mls::Proposal proposal) {
    messages.push_back(server().propose(group, epoch + ((flags & 0x04) ? 1 : 0), sender_index, std::move(proposal)));
  };
  while (!program.empty() && messages.size() < 8) {
    const uint8_t kind = program[0] % 5;
    program = program.subspan(1);
    switch (kind) {
      case 0: add_proposal(mls::Proposal{mls::Add{joiner_key_package()}}); break;
      case 1: add_proposal(mls::Proposal{mls::Add{call().pair.member_key_package}}); break;
      case 2:
        if (program.empty()) break;
        add_proposal(mls::Proposal{mls::Remove{program[0]}});
        program = program.subspan(1);
        break;
      case 3: {
        if (program.empty()) break;
        const size_t script_size = std::min<size_t>(3 * (program[0] % 8), program.size() - 1);
        const Bytes original = require(mls::tls::serialize(joiner_key_package()), "key package bytes");
        auto key_package = mls::tls::deserialize<mls::KeyPackage>(edited(original, program.subspan(1, script_size)));
        program = program.subspan(1 + script_size);
        if (!key_package.has_value()) break;
        const mls::SigningKey signer = signer_of(kJoiner);
        if (!mls::sign_leaf_node(key_package->leaf_node, signer, {}, mls::LeafIndex{0}).has_value()) break;
        auto tbs = mls::tls::serialize(key_package->to_be_signed());
        if (!tbs.has_value()) break;
        key_package->signature = require(signer.sign_with_label("KeyPackageTBS", *tbs), "key package signature");
        add_proposal(mls::Proposal{mls::Add{std::move(key_package).value()}});
        break;
      }
      default: {
        if (program.empty()) break;
        const size_t length = std::min<size_t>(program[0], program.size() - 1);
        auto proposal = mls::tls::deserialize<mls::Proposal>(program.subspan(1, length));
        program = program.subspan(1 + length);
        if (proposal.has_value()) add_proposal(std::move(proposal).value());
        break;
      }
    }
  }
  return messages;
}

bool same_epoch(const TeskSession& a, const TeskSession& b) {
  return a.epoch() == b.epoch() && a.epoch_authenticator() == b.epoch_authenticator();
}

// Selector 3: proposals chosen by the fuzzer, signed by the server, sent to
// a lone pending creator or (flags bit 7) to both sessions of a new pair.
// The creator's commit comes back to it (edited first for the member when
// flags bit 6 is set), goes to the member, and its Welcome to the joiner;
// whoever processes the unedited messages must agree on the new epoch.
void proposal_program(ByteView program) {
  if (program.size() < 2) return;
  const uint8_t flags = program[0];
  const size_t length = std::min<size_t>(program[1], program.size() - 2);
  const ByteView proposals = program.subspan(2, length);
  const ByteView commit_edits = program.subspan(2 + length);
  std::unique_ptr<Pair> pair;
  std::unique_ptr<TeskSession> lone;
  if (flags & 0x80) {
    pair = std::make_unique<Pair>();
  } else {
    lone = pending_session(kCreator);
  }
  TeskSession& creator = pair ? *pair->creator : *lone;
  const uint64_t epoch = *creator.epoch();
  std::unique_ptr<TeskSession> joiner;
  auto joiner_key_package = [&]() {
    if (!joiner) joiner = pending_session(kJoiner);
    return key_package_of(*joiner);
  };
  const Bytes batch = Server::batch(program_proposals(flags, epoch, proposals, joiner_key_package));
  const auto recognized = recognized_users(flags);

  auto result = quorlin::session::process_proposals(creator, ProposalsOperationType::APPEND, batch, recognized);
  // The member stores what it can of the same batch; its own commit loses.
  if (pair)
    (void)succeeded(
        quorlin::session::process_proposals(*pair->member, ProposalsOperationType::APPEND, batch, recognized));
  if (!succeeded(result)) return;
  if ((flags & 0x20) && !creator.group()->pending_proposals(creator.storage()).empty()) {
    const mls::ProposalRef ref = creator.group()->pending_proposals(creator.storage()).front().ref;
    mls::tls::Writer w;
    w.vector([&](mls::tls::Writer& v) { mls::tls::encode(v, ref); });
    result = quorlin::session::process_proposals(creator, ProposalsOperationType::REVOKE, w.take(), std::nullopt);
    if (!succeeded(result)) return;
  }
  if (!result->has_value()) return;
  const quorlin::session::CommitResult& output = **result;

  bool creator_moved = false;
  commit_on(creator, output.commit, creator_moved);
  if (pair) {
    const bool edit = flags & 0x40;
    bool member_moved = false;
    commit_on(*pair->member, edit ? edited(output.commit, commit_edits) : output.commit, member_moved);
    if (creator_moved && member_moved && !edit && !same_epoch(creator, *pair->member)) {
      fault("creator and member disagree on the epoch after the same commit");
    }
  }
  if (creator_moved && joiner && output.welcome) {
    bool joined = false;
    welcome_on(*joiner, *output.welcome, joined);
    if (joined && !same_epoch(creator, *joiner)) fault("the joiner disagrees with the creator on the epoch");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const ByteView bytes(data + 1, size - 1);
  switch (selector % 8) {
    case 0: set_external_sender_fresh(selector, bytes); break;
    case 1: set_external_sender_active(bytes); break;
    case 2: proposals_fresh(selector, bytes); break;
    case 3: proposal_program(bytes); break;
    case 4: {
      Call& c = call();
      commit_on(*c.pair.member, edited(c.commit, bytes), c.changed);
      break;
    }
    case 5: {
      Call& c = call();
      welcome_on(*c.joiner, edited(c.welcome, bytes), c.changed);
      break;
    }
    case 6: {
      Call& c = call();
      if (selector & 0x08) {
        // The creator's own commit of epoch 0 relayed again: stale, never
        // merged, and the creator stays as it was.
        TeskSession& creator = *c.pair.creator;
        const auto epoch = creator.epoch();
        const SessionStatus status = creator.status();
        if (succeeded(quorlin::session::process_commit(creator, edited(c.pair.first_commit, bytes)))) {
          fault("a stale own commit was merged");
        }
        if (creator.epoch() != epoch || creator.status() != status) fault("a refused commit changed the creator");
        break;
      }
      commit_on(*c.pair.creator, edited(c.commit, bytes), c.changed);
      break;
    }
    default: {
      Call& c = call();
      commit_on(*c.pair.member, bytes, c.changed);
      welcome_on(*c.joiner, bytes, c.changed);
      break;
    }
  }
  return 0;
}
