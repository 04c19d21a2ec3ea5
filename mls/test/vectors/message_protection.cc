// message-protection.json, for each of proposal, commit and application
// (sender: the member at leaf 1 of a two-member secret tree rooted at
// encryption_secret; GroupContext from the vector with no extensions):
//   - proposal_pub / commit_pub decode as MLSMessages whose membership tag
//     verifies with membership_key and whose signature verifies with
//     signature_pub, carrying exactly the raw proposal / commit;
//   - the raw value protected by us as a PublicMessage (signature_priv,
//     membership_key) unprotects and verifies the same way; application
//     data refuses to be protected as a PublicMessage;
//   - *_priv decrypts with the secret tree and sender_data_secret, its
//     signature verifies, and it carries the raw value;
//   - the raw value protected by us as a PrivateMessage decrypts and
//     verifies with a fresh receiving tree, carrying the raw value.
#include <optional>
#include <string>

#include "mls/cipher_suite.h"
#include "mls/framing.h"
#include "mls/messages.h"
#include "mls/secret_tree.h"
#include "runner.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace {

using mls_vectors::Checker;
using mls_vectors::hex_field;

// The inputs of one case, built once and then shared read-only by the public and private checks of
// all three content kinds.
struct Setup {
  mls::GroupContext context;
  base::Bytes encryption_secret;
  base::Bytes sender_data_secret;
  base::Bytes membership_key;
  mls::SigningKey signing_key;
  mls::VerifyingKey verifying_key;

  // Each call starts a new tree from the same secret. Protecting and unprotecting take the tree by
  // mutable reference, so sharing one would let an earlier message affect the keys available to a
  // later one.
  mls::SecretTree tree() const { return mls::SecretTree(base::to_secret(encryption_secret), mls::LeafCount{2}); }
};

// Leaf indexes count from 0, so 1 is the second of the two leaves. The same value goes into the
// content we sign and is expected in whatever we unprotect.
constexpr uint32_t kSender = 1;

// The raw value of the vector as message content.
std::optional<mls::MessageContent> raw_content(const nlohmann::json& v, const std::string& name) {
  // The content name is also the JSON key of the raw value. Application data is opaque and is
  // wrapped as it stands, so only proposals and commits can yield nullopt here.
  base::Bytes raw = hex_field(v, name.c_str());
  if (name == "application") return mls::MessageContent(mls::ApplicationData{raw});
  if (name == "proposal") {
    auto proposal = mls::tls::deserialize<mls::Proposal>(raw);
    return proposal.has_value() ? std::optional<mls::MessageContent>(*proposal) : std::nullopt;
  }
  // Reached for every name other than the two above, so a new content kind needs its own branch
  // before this point.
  auto commit = mls::tls::deserialize<mls::Commit>(raw);
  return commit.has_value() ? std::optional<mls::MessageContent>(*commit) : std::nullopt;
}

// The unprotect calls are not given the verifying key, so the signature is checked here, after the
// content has been recovered. Both the vector's messages and our own end in this function.
void expect_content(Checker& check, const mls::AuthenticatedContent& content, const mls::MessageContent& raw,
                    const Setup& setup, const std::string& what) {
  check.expect(content.content.content == raw, what + ": content differs from the raw value");
  // get_if gives null when the sender is of another kind, so the null test must stay ahead of the
  // leaf index comparison.
  const auto* sender = std::get_if<mls::MemberSender>(&content.content.sender.content);
  check.expect(sender != nullptr && sender->leaf_index == kSender, what + ": sender");
  check.expect(mls::verify_content_signature(content, setup.context, setup.verifying_key).has_value(),
               what + ": signature does not verify");
}

// Signed content of our own, ready to protect in `wire_format`.
std::optional<mls::AuthenticatedContent> our_content(const Setup& setup, const mls::MessageContent& raw,
                                                     mls::WireFormat wire_format) {
  // Group id and epoch are copied from the context that is also passed to signing, so the two
  // agree. The empty braces leave the authenticated data empty.
  mls::FramedContent framed{setup.context.group_id, setup.context.epoch, mls::Sender::member(kSender), {}, raw};
  // The signature covers the wire format, so content signed for a PublicMessage cannot be reused
  // for a PrivateMessage. That is why the public and private checks each sign the raw value again.
  auto signed_content = mls::sign_content(wire_format, std::move(framed), setup.context, setup.signing_key);
  if (!signed_content.has_value()) return std::nullopt;
  if (signed_content->content.content_type() == mls::ContentType::commit) {
    // Any MAC will do here: no one checks a confirmation tag at this layer.
    signed_content->auth.confirmation_tag = base::Bytes(mls::kHashSize, 0xc7);
  }
  return *signed_content;
}

// The M carried by the MLSMessage in field `field`, if any.
template <class M>
std::optional<M> message_field(const nlohmann::json& v, const std::string& field) {
  // A decoding failure and a message of another kind both end as a null pointer, and so as
  // nullopt. The inner value is copied out because the decoded message dies with this function.
  auto message = mls::tls::deserialize<mls::MLSMessage>(hex_field(v, field.c_str()));
  const M* inner = message.has_value() ? std::get_if<M>(&message->message) : nullptr;
  return inner ? std::optional<M>(*inner) : std::nullopt;
}

// `message` sent as an MLSMessage and decoded again.
template <class M>
std::optional<M> through_wire(const M& message) {
  // Going through the encoding means the receiving side works only with what survives
  // serialization, not with state left in the object we built.
  auto encoded = mls::tls::serialize(mls::MLSMessage{mls::ProtocolVersion::mls10, message});
  if (!encoded.has_value()) return std::nullopt;
  auto decoded = mls::tls::deserialize<mls::MLSMessage>(*encoded);
  const M* inner = decoded.has_value() ? std::get_if<M>(&decoded->message) : nullptr;
  return inner ? std::optional<M>(*inner) : std::nullopt;
}

// The vector's own message comes first, then one we make. A failure in the first half does not
// stop the second, while within the second each step needs the previous one's value and returns
// without it.
void check_public(Checker& check, const nlohmann::json& v, const Setup& setup, const std::string& name,
                  const mls::MessageContent& raw) {
  const auto given = message_field<mls::PublicMessage>(v, name + "_pub");
  check.expect(given.has_value(), name + "_pub is not an MLSMessage with a PublicMessage");
  if (given) {
    // The context is needed as well as the key, because the membership tag is computed over
    // content bound to the group context.
    auto content = mls::unprotect_public(*given, setup.context, setup.membership_key);
    check.expect(content.has_value(), name + "_pub: membership tag does not verify");
    if (content.has_value()) expect_content(check, *content, raw, setup, name + "_pub");
  }

  auto ours = our_content(setup, raw, mls::WireFormat::mls_public_message);
  check.expect(ours.has_value(), name + ": signing failed");
  if (!ours) return;
  auto protected_message = mls::protect_public(*ours, setup.context, setup.membership_key);
  check.expect(protected_message.has_value(), name + ": protecting as PublicMessage failed");
  if (!protected_message.has_value()) return;
  const auto received = through_wire(*protected_message);
  check.expect(received.has_value(), name + ": our PublicMessage does not decode");
  if (!received) return;
  auto content = mls::unprotect_public(*received, setup.context, setup.membership_key);
  check.expect(content.has_value(), name + ": our PublicMessage's membership tag does not verify");
  if (content.has_value()) expect_content(check, *content, raw, setup, name + ": our PublicMessage");
}

// Signing has to succeed here: the refusal is expected from protect_public, not from an earlier
// step.
void check_application_not_public(Checker& check, const Setup& setup, const mls::MessageContent& raw) {
  auto ours = our_content(setup, raw, mls::WireFormat::mls_public_message);
  check.expect(ours.has_value(), "application: signing failed");
  if (!ours) return;
  auto protected_message = mls::protect_public(*ours, setup.context, setup.membership_key);
  // The error may be read only when there is no value, hence the order of the operands. Naming the
  // exact error keeps an unrelated failure from counting as the expected refusal.
  check.expect(
      !protected_message.has_value() &&
          std::holds_alternative<mls::framing_error::ApplicationDataInPublicMessage>(protected_message.error()),
      "application data was protected as a PublicMessage");
}

void check_private(Checker& check, const nlohmann::json& v, const Setup& setup, const std::string& name,
                   const mls::MessageContent& raw) {
  const auto given = message_field<mls::PrivateMessage>(v, name + "_priv");
  check.expect(given.has_value(), name + "_priv is not an MLSMessage with a PrivateMessage");
  if (given) {
    // This tree serves the vector's message alone; our own message below gets separate trees.
    mls::SecretTree tree = setup.tree();
    auto content = mls::unprotect_private(*given, tree, setup.sender_data_secret);
    check.expect(content.has_value(), name + "_priv does not decrypt" +
                                          (content.has_value() ? std::string() : ": " + diag::text(content.error())));
    if (content.has_value()) expect_content(check, *content, raw, setup, name + "_priv");
  }

  auto ours = our_content(setup, raw, mls::WireFormat::mls_private_message);
  check.expect(ours.has_value(), name + ": signing failed");
  if (!ours) return;
  mls::SecretTree sending = setup.tree();
  auto protected_message = mls::protect_private(*ours, sending, setup.sender_data_secret, 11);
  check.expect(protected_message.has_value(), name + ": protecting as PrivateMessage failed");
  if (!protected_message.has_value()) return;
  const auto received = through_wire(*protected_message);
  check.expect(received.has_value(), name + ": our PrivateMessage does not decode");
  if (!received) return;
  // The receiver cannot take over the sending tree, which protect_private has already used. It
  // starts from the same encryption secret and has to reach the message key by itself.
  mls::SecretTree receiving = setup.tree();
  auto content = mls::unprotect_private(*received, receiving, setup.sender_data_secret);
  check.expect(content.has_value(), name + ": our PrivateMessage does not decrypt");
  if (content.has_value()) expect_content(check, *content, raw, setup, name + ": our PrivateMessage");
}

std::vector<mls_vectors::CaseResult> run_message_protection(const nlohmann::json& document) {
  std::vector<mls_vectors::CaseResult> results;
  for (size_t i = 0; i < document.size(); ++i) {
    const auto& v = document[i];
    // One checker spans all three content kinds, so a case gives a single result however many
    // checks it runs.
    Checker check;
    auto signing_key = mls::SigningKey::create(hex_field(v, "signature_priv"));
    auto verifying_key = mls::VerifyingKey::create(hex_field(v, "signature_pub"));
    check.expect(signing_key.has_value() && verifying_key.has_value(), "signature keys do not parse");
    // The keys are dereferenced below, so the body is skipped when either failed to parse; the
    // case is still reported after it.
    if (check.passed()) {
      mls::GroupContext context;
      context.cipher_suite = static_cast<mls::CipherSuiteId>(v.at("cipher_suite").get<uint16_t>());
      context.group_id = hex_field(v, "group_id");
      context.epoch = v.at("epoch").get<uint64_t>();
      context.tree_hash = hex_field(v, "tree_hash");
      context.confirmed_transcript_hash = hex_field(v, "confirmed_transcript_hash");
      // The values follow the member order of Setup. The three secrets have the same type, so
      // swapping two of them would still compile and only show up as failing checks.
      const Setup setup{std::move(context),
                        hex_field(v, "encryption_secret"),
                        hex_field(v, "sender_data_secret"),
                        hex_field(v, "membership_key"),
                        std::move(*signing_key),
                        std::move(*verifying_key)};
      // Each name becomes a std::string, which the checks rely on to build keys such as "proposal"
      // + "_priv".
      for (const std::string name : {"proposal", "commit", "application"}) {
        auto raw = raw_content(v, name);
        check.expect(raw.has_value(), name + ": the raw value does not decode");
        if (!raw) continue;
        // Only the public half differs for application data; the private check runs for all three
        // kinds.
        if (name == "application") {
          check_application_not_public(check, setup, *raw);
        } else {
          check_public(check, v, setup, name, *raw);
        }
        check_private(check, v, setup, name, *raw);
      }
    }
    results.push_back(check.result("case " + std::to_string(i)));
  }
  return results;
}

}  // namespace

MLS_VECTOR_HANDLER("message-protection.json", run_message_protection)
