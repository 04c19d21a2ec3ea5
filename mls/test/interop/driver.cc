// mls-interop-driver: one member of an MLS group on a line protocol, for
// interoperability tests against another implementation.
//
// One request per line on stdin, one answer per line on stdout. Messages
// travel as hex of their TLS encoding (MLSMessage unless said otherwise).
//
//   key_package IDENTITY        -> ok KEY_PACKAGE      (stored for a later join)
//   create GROUP_ID IDENTITY    -> ok                  (a new group, epoch 0)
//   join WELCOME                -> ok LEAF_INDEX       (tree from the ratchet_tree extension)
//   process MESSAGE             -> ok proposal | ok commit | ok own-commit
//                                  (proposals stored as pending, commits merged)
//   propose_add KEY_PACKAGE     -> ok PROPOSAL         (stored as pending too)
//   propose_remove LEAF_INDEX   -> ok PROPOSAL
//   propose_update              -> ok PROPOSAL
//   commit                      -> ok COMMIT WELCOME|-  (all pending proposals; merged)
//   state                       -> ok EPOCH EPOCH_AUTHENTICATOR ACTIVE(0|1) MEMBER_COUNT
//   export LABEL CONTEXT LENGTH -> ok SECRET           (MLS-Exporter)
//
// IDENTITY, GROUP_ID, LABEL and CONTEXT are hex too. Any failure answers
// "error TEXT" with the error's diagnostic text; the member stays as it was.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/diag.h"
#include "mls/group.h"
#include "mls/messages.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace {

// A single error type lets one TRY chain run through library calls and the driver's own argument
// checks alike; by this point a library error is down to its text.
struct Failure {
  std::string text;
};

template <class T>
using Answer = base::Result<T, Failure>;

// Turns a library result into an Answer by rendering its typed error as text. The type is lost
// here, so a caller that must tell errors apart has to look before calling check, as the process
// command does.
template <class T, class E>
Answer<T> check(base::Result<T, E> result) {
  if (!result.has_value()) return base::fail(Failure{diag::text(result.error())});
  // A void result has no value to hand on, so the choice is made at compile time and the other
  // return is never instantiated for it.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// The index counts the command itself as word 0, so the first argument is 1. For "create 6731"
// there are two words, and asking for index 2 answers "missing argument".
Answer<base::Bytes> hex_argument(const std::vector<std::string>& words, size_t index) {
  if (index >= words.size()) return base::fail(Failure{"missing argument"});
  bool ok = false;
  // Failure is read from the flag, not from the bytes, so an empty result is not mistaken for a
  // bad one.
  base::Bytes bytes = base::from_hex(words[index], &ok);
  if (!ok) return base::fail(Failure{"argument is not hex"});
  return bytes;
}

Answer<uint64_t> number_argument(const std::vector<std::string>& words, size_t index) {
  if (index >= words.size()) return base::fail(Failure{"missing argument"});
  const std::string& word = words[index];
  uint64_t value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // from_chars stops at the first character that is not a digit and reports no error for it: "12x"
  // gives 12 with end at the x. Comparing end with the word's end refuses such input; a minus sign
  // or a value beyond 64 bits sets error instead.
  if (error != std::errc() || end != word.data() + word.size()) return base::fail(Failure{"argument is not a number"});
  return value;
}

Answer<std::string> encode(const mls::MLSMessage& message) {
  return base::to_hex(TRY(check(mls::tls::serialize(message))));
}

// Both key packages and created groups take their leaf from here, so the member offers the same
// single version, cipher suite and credential type either way.
mls::LeafConfig leaf_config(base::Bytes identity) {
  mls::LeafConfig leaf;
  leaf.credential = mls::Credential::basic(std::move(identity));
  leaf.capabilities.versions = {mls::ProtocolVersion::mls10};
  leaf.capabilities.cipher_suites = {mls::kCipherSuite};
  leaf.capabilities.credentials = {mls::CredentialType::basic};
  // Runs from 0 to the largest uint64_t, so no clock value falls outside the leaf's lifetime.
  leaf.lifetime = {0, ~uint64_t{0}};
  return leaf;
}

// The driver's time for lifetimes: the system's, as its ts-mls peer uses.
uint64_t unix_now() {
  // Whole seconds since the epoch, with the fraction cut off by duration_cast.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Holds the member's state between requests. Storage is shared by all commands: key_package puts
// there what a later join needs, and the group's proposals and commits go through the same object.
// There is one group at a time, and a successful create or join replaces it.
class Member {
 public:
  explicit Member(mls::SigningKey signer) : signer_(std::move(signer)) {}

  // Needs at least one word, since front() on an empty vector is undefined; main skips blank lines
  // for that reason. The returned string is what follows "ok".
  Answer<std::string> handle(const std::vector<std::string>& words) {
    const std::string& command = words.front();
    if (command == "key_package") {
      // The inner TRY decodes the identity first, so a bad argument returns before storage is
      // touched.
      mls::KeyPackage key_package =
          TRY(check(mls::create_key_package(storage_, signer_, leaf_config(TRY(hex_argument(words, 1))))));
      return encode(mls::MLSMessage{mls::ProtocolVersion::mls10, std::move(key_package)});
    }
    if (command == "create") {
      base::Bytes group_id = TRY(hex_argument(words, 1));
      // The assignment happens after creation has succeeded, so a failed create leaves an earlier
      // group in place.
      group_ = TRY(check(
          mls::Group::create(storage_, config_, group_id, signer_, leaf_config(TRY(hex_argument(words, 2))), {})));
      // An empty answer makes main print a bare "ok" with no trailing space.
      return std::string();
    }
    if (command == "join") {
      mls::MLSMessage message = TRY(check(mls::tls::deserialize<mls::MLSMessage>(TRY(hex_argument(words, 1)))));
      // The pointer refers into message, which therefore has to stay alive until staging is done.
      const auto* welcome = std::get_if<mls::Welcome>(&message.message);
      if (welcome == nullptr) return base::fail(Failure{"not a Welcome"});
      // Joining takes two steps: stage works on the Welcome, then into_group consumes the staged
      // value and gives the group. The nullopt means that no tree is supplied from outside.
      mls::StagedWelcome staged =
          TRY(check(mls::StagedWelcome::stage(storage_, config_, *welcome, std::nullopt, unix_now())));
      group_ = TRY(check(std::move(staged).into_group(storage_)));
      return std::to_string(group_->own_leaf_index());
    }
    // The commands below share this check, so before create or join an unknown word also answers
    // "no group".
    if (!group_) return base::fail(Failure{"no group"});
    mls::Group& group = *group_;
    if (command == "process") {
      mls::MLSMessage message = TRY(check(mls::tls::deserialize<mls::MLSMessage>(TRY(hex_argument(words, 1)))));
      mls::ProtocolMessage protocol = TRY(check(mls::to_protocol_message(std::move(message))));
      auto processed = group.process_message(storage_, protocol, unix_now());
      // The group reports its own commit as an error, though here it is an expected outcome. It is
      // tested on the typed error, before check would turn it into text, and the pending commit is
      // merged because no staged commit comes back.
      if (!processed.has_value() && std::holds_alternative<mls::group_error::OwnCommit>(processed.error())) {
        TRY_VOID(check(group.merge_pending_commit(storage_)));
        return std::string("own-commit");
      }
      mls::ProcessedMessage result = TRY(check(std::move(processed)));
      if (auto* proposal = std::get_if<mls::QueuedProposal>(&result.content)) {
        // Stored so that a later commit command, or a commit that refers to it, can find the
        // proposal.
        TRY_VOID(check(group.store_pending_proposal(storage_, std::move(*proposal))));
        return std::string("proposal");
      }
      if (auto* staged = std::get_if<std::unique_ptr<mls::StagedCommit>>(&result.content)) {
        // The first star follows the get_if pointer, the second the unique_ptr; the commit itself
        // is then moved into the merge.
        TRY_VOID(check(group.merge_staged_commit(storage_, std::move(**staged))));
        return std::string("commit");
      }
      return std::string("application");
    }
    if (command == "propose_add") {
      mls::MLSMessage message = TRY(check(mls::tls::deserialize<mls::MLSMessage>(TRY(hex_argument(words, 1)))));
      // Not const, unlike the Welcome above, because the key package is moved into the proposal.
      auto* key_package = std::get_if<mls::KeyPackage>(&message.message);
      if (key_package == nullptr) return base::fail(Failure{"not a KeyPackage"});
      return encode(
          TRY(check(group.propose(storage_, signer_, mls::Proposal{mls::Add{std::move(*key_package)}}, unix_now()))));
    }
    if (command == "propose_remove") {
      const auto leaf = static_cast<uint32_t>(TRY(number_argument(words, 1)));
      return encode(TRY(check(group.propose(storage_, signer_, mls::Proposal{mls::Remove{leaf}}, unix_now()))));
    }
    if (command == "propose_update") return encode(TRY(check(group.propose_update(storage_, signer_))));
    if (command == "commit") {
      mls::CommitOutput output = TRY(check(group.commit_to_pending_proposals(storage_, signer_, unix_now())));
      // Merged at once, without waiting for the peer, so by the time the answer is printed this
      // member is already in the new epoch and the peer must process the commit to follow.
      TRY_VOID(check(group.merge_pending_commit(storage_)));
      std::string answer = TRY(encode(output.commit)) + " ";
      if (output.welcome) {
        answer += TRY(encode(mls::MLSMessage{mls::ProtocolVersion::mls10, std::move(*output.welcome)}));
      } else {
        // The dash keeps the answer at two fields when the commit adds nobody.
        answer += "-";
      }
      return answer;
    }
    if (command == "state") {
      return std::to_string(group.epoch()) + " " + base::to_hex(group.epoch_authenticator()) + " " +
             (group.is_active() ? "1" : "0") + " " + std::to_string(group.members().size());
    }
    if (command == "export") {
      base::Bytes label = TRY(hex_argument(words, 1));
      base::Bytes context = TRY(hex_argument(words, 2));
      const size_t length = TRY(number_argument(words, 3));
      base::SecretBytes secret =
          TRY(check(group.export_secret(std::string(label.begin(), label.end()), context, length)));
      return base::to_hex(secret);
    }
    return base::fail(Failure{"unknown command " + command});
  }

 private:
  mls::SigningKey signer_;
  mls::Storage storage_;
  mls::GroupConfig config_;
  // Empty until the first successful create or join.
  std::optional<mls::Group> group_;
};

}  // namespace

int main() {
  auto signer = mls::SigningKey::generate();
  if (!signer.has_value()) {
    std::fprintf(stderr, "cannot generate a signing key: %s\n", diag::text(signer.error()).c_str());
    return 1;
  }
  // One member serves the whole input, so each request builds on those before it.
  Member member(std::move(signer).value());
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<std::string> words;
    // Splitting at whitespace drops repeated blanks and also a carriage return at the end of a
    // line.
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) continue;
    Answer<std::string> answer = member.handle(words);
    if (answer.has_value()) {
      // endl flushes, which matters on a pipe: a peer waiting for this answer before sending its
      // next request would otherwise hang.
      std::cout << "ok" << (answer->empty() ? "" : " ") << *answer << std::endl;
    } else {
      std::cout << "error " << answer.error().text << std::endl;
    }
  }
  return 0;
}
