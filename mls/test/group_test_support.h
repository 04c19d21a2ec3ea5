// Clients and small groups for the group, storage and welcome tests.
//
// A Client is one participant: its signing key, its storage and, once it
// has one, its group. A Server is an external sender with its own P-256 key.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/diag.h"
#include "mls/group.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace mls_test {

inline const base::Bytes kTestGroupId = base::to_bytes(std::string_view("group test"));
// The Unix time the clients see unless a test moves it (2023-11-14).
constexpr uint64_t kTestNow = 1'700'000'000;

template <class T, class E>
T take(base::Result<T, E> result, const char* what) {
  if (!result.has_value()) {
    ADD_FAILURE() << what << ": " << diag::text(result.error());
    std::abort();
  }
  return std::move(result).value();
}

template <class E>
void expect_ok(const base::Status<E>& result, const char* what) {
  EXPECT_TRUE(result.has_value()) << what << ": " << (result.has_value() ? "" : diag::text(result.error()));
}

// True when `result` failed with the error alternative E.
template <class V, class T, class E>
bool failed_with(const base::Result<T, E>& result) {
  return !result.has_value() && std::holds_alternative<V>(result.error());
}

template <class T>
std::string error_text(const mls::GroupResult<T>& result) {
  return result.has_value() ? "succeeded" : diag::text(result.error());
}

inline mls::LeafConfig leaf_config(const std::string& identity) {
  mls::LeafConfig leaf;
  leaf.credential = mls::Credential::basic(base::to_bytes(identity));
  leaf.capabilities.versions = {mls::ProtocolVersion::mls10};
  leaf.capabilities.cipher_suites = {mls::kCipherSuite};
  leaf.capabilities.credentials = {mls::CredentialType::basic};
  leaf.lifetime = {0, ~uint64_t{0}};
  return leaf;
}

inline mls::SigningKey generate_signer() {
  auto key = mls::SigningKey::generate();
  if (!key.has_value()) {
    ADD_FAILURE() << "signing key: " << diag::text(key.error());
    std::abort();
  }
  return std::move(key).value();
}

struct Server {
  mls::SigningKey signer = generate_signer();
  mls::ExternalSender sender() const {
    return {mls::SignaturePublicKey{signer.public_key()},
            mls::Credential::basic(base::to_bytes(std::string("server")))};
  }
  mls::ExtensionList extensions() const {
    mls::ExtensionList list;
    EXPECT_TRUE(list.set(mls::ExternalSendersExtension{{sender()}}).has_value());
    return list;
  }
  mls::ProtocolMessage propose(const mls::Group& group, mls::Proposal proposal) const {
    mls::MLSMessage message = take(
        mls::external_proposal(group.group_id(), group.epoch(), 0, signer, std::move(proposal)), "external proposal");
    return take(mls::to_protocol_message(std::move(message)), "protocol message");
  }
};

struct Client {
  explicit Client(std::string identity_) : identity(std::move(identity_)), signer(generate_signer()) {}

  std::string identity;
  mls::SigningKey signer;
  mls::Storage storage;
  std::optional<mls::Group> group;
  mls::GroupConfig config;
  uint64_t now = kTestNow;  // seconds since the Unix epoch, for lifetimes

  mls::Group& g() { return *group; }

  void create(mls::ExtensionList extensions) {
    group =
        take(mls::Group::create(storage, config, kTestGroupId, signer, leaf_config(identity), std::move(extensions)),
             "create group");
  }
  mls::KeyPackage key_package() {
    return take(mls::create_key_package(storage, signer, leaf_config(identity)), "key package");
  }
  void join(const mls::Welcome& welcome) {
    auto staged = take(mls::StagedWelcome::stage(storage, config, welcome, std::nullopt, now), "stage welcome");
    group = take(std::move(staged).into_group(storage), "into group");
  }
  mls::GroupResult<mls::ProcessedMessage> process(const mls::ProtocolMessage& message) {
    return group->process_message(storage, message, now);
  }
  // Processes and stores a proposal as pending.
  void receive_proposal(const mls::ProtocolMessage& message) {
    mls::ProcessedMessage processed = take(process(message), "process proposal");
    auto* proposal = std::get_if<mls::QueuedProposal>(&processed.content);
    ASSERT_NE(proposal, nullptr);
    expect_ok(group->store_pending_proposal(storage, std::move(*proposal)), "store proposal");
  }
  // Processes another member's commit and merges it.
  void receive_commit(const mls::ProtocolMessage& message) {
    mls::ProcessedMessage processed = take(process(message), "process commit");
    auto* staged = std::get_if<std::unique_ptr<mls::StagedCommit>>(&processed.content);
    ASSERT_NE(staged, nullptr);
    expect_ok(group->merge_staged_commit(storage, std::move(**staged)), "merge staged commit");
  }
  // Commits the pending proposals; the commit comes back as our own and
  // the pending commit is merged.
  mls::CommitOutput commit() {
    mls::CommitOutput output = take(group->commit_to_pending_proposals(storage, signer, now), "commit");
    auto back = process(protocol(output.commit));
    EXPECT_TRUE(failed_with<mls::group_error::OwnCommit>(back)) << error_text(back);
    expect_ok(group->merge_pending_commit(storage), "merge pending commit");
    return output;
  }

  static mls::ProtocolMessage protocol(mls::MLSMessage message) {
    return take(mls::to_protocol_message(std::move(message)), "protocol message");
  }
};

inline mls::Proposal add_of(const mls::KeyPackage& key_package) { return mls::Proposal{mls::Add{key_package}}; }
inline mls::Proposal remove_of(uint32_t leaf) { return mls::Proposal{mls::Remove{leaf}}; }

// Every client with a group agrees on the epoch, its authenticator and an
// exporter output.
inline void expect_same_epoch(const std::vector<Client*>& clients) {
  ASSERT_FALSE(clients.empty());
  const mls::Group& first = *clients.front()->group;
  const base::SecretBytes secret = take(first.export_secret("test label", base::view("ctx"), 32), "export");
  for (Client* client : clients) {
    const mls::Group& group = *client->group;
    EXPECT_EQ(group.epoch(), first.epoch()) << client->identity;
    EXPECT_EQ(group.epoch_authenticator(), first.epoch_authenticator()) << client->identity;
    EXPECT_EQ(take(group.export_secret("test label", base::view("ctx"), 32), "export"), secret) << client->identity;
    EXPECT_EQ(group.members().size(), first.members().size()) << client->identity;
  }
}

}  // namespace mls_test
