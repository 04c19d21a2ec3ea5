/*
 * Derives one frame key ratchet per user from the group's current epoch and installs them in the
 * session. update_ratchets makes a single exporter, feeds it the user ids, hands the results to
 * the decryptors and the encryptor, and drops the decryptors of users who have left. The privacy
 * code comes last, and only then is the session marked ready.
 */
#include "quorlin/session/ratchets.h"

#include <set>

#include "quorlin/cryptor/decryptor.h"
#include "quorlin/displayable_code.h"

namespace quorlin::session {

base::Bytes sender_key_context(uint64_t user_id) {
  // Little-endian, unlike the big-endian id in a credential: user 0x0102 gives 02 01 00 00 00 00
  // 00 00.
  base::Bytes context(8);
  for (auto& byte : context) {
    byte = static_cast<uint8_t>(user_id);
    user_id >>= 8;
  }
  return context;
}

namespace {

// The epoch's exporter for sender keys: one per epoch, shared by every member's export.
base::Result<mls::Exporter, UpdateRatchetsError> sender_key_exporter(TeskSession& session) {
  if (!session.established() || !session.group()) return base::fail(NoEstablishedGroup{});
  return TRY_WRAP(session.group()->exporter(kSenderKeyExporterLabel), ExportingSecretFailed);
}

base::Result<cryptor::HashRatchet, UpdateRatchetsError> sender_ratchet(mls::Exporter& exporter, uint64_t user_id) {
  auto secret = exporter.derive(sender_key_context(user_id), kSenderKeySize);
  if (!secret.has_value()) {
    return base::fail(ExportingSecretFailed{mls::ExportError{mls::group_error::Crypto{std::move(secret).error()}}});
  }
  return cryptor::HashRatchet(std::move(secret).value());
}

}  // namespace

base::Result<cryptor::HashRatchet, UpdateRatchetsError> export_sender_ratchet(TeskSession& session, uint64_t user_id) {
  mls::Exporter exporter = TRY(sender_key_exporter(session));
  return sender_ratchet(exporter, user_id);
}

base::Status<UpdateRatchetsError> update_ratchets(TeskSession& session) {
  // Having no group at all is a fault; a group still pending is reported as an error by
  // sender_key_exporter.
  if (!session.group()) base::internal_fault("update ratchets called without a group");
  const uint64_t own_user = session.user_id();
  const std::vector<GroupMember> members = *session.members();
  mls::Exporter exporter = TRY(sender_key_exporter(session));

  for (const GroupMember& member : members) {
    std::optional<uint64_t> user = user_id_of(member.credential_identity);
    if (!user || *user == own_user) continue;
    cryptor::HashRatchet ratchet = TRY(sender_ratchet(exporter, *user));
    // operator[] makes an empty entry for a new user, filled on the next line. A known user keeps
    // the decryptor, which is given the new ratchet with a transition window.
    auto& decryptor = session.decryptors()[*user];
    if (!decryptor) decryptor = std::make_unique<cryptor::Decryptor>(session.clock());
    decryptor->install_ratchet(std::move(ratchet), cryptor::kKeyTransitionWindow);
  }

  std::set<uint64_t> current;
  for (const GroupMember& member : members) current.insert(user_id_of(member.credential_identity).value_or(0));
  // With decryptors for 5, 7 and 9 and only 5 and 7 among the members, the entry for 9 goes.
  std::erase_if(session.decryptors(), [&](const auto& entry) { return !current.contains(entry.first); });

  session.encryptor().install_ratchet(TRY(sender_ratchet(exporter, own_user)));

  const base::SecretBytes& authenticator = session.group()->epoch_authenticator();
  std::string code =
      TRY_WRAP(generate_displayable_code_internal(authenticator, kPrivacyCodeLength, kPrivacyCodeGroupSize),
               GeneratingDisplayableCode);
  session.keys_installed(std::move(code));
  return {};
}

}  // namespace quorlin::session
