// messages.json: every field decodes as its RFC 9420 structure, with no
// bytes left over, and re-encodes to exactly the given bytes. The MLSMessage
// fields must also carry the wire format that their name says.
#include <string>

#include "mls/messages.h"
#include "runner.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace {

using mls_vectors::Checker;

// T appears in no parameter, so each call must name it. Comparing the re-encoded bytes catches
// what decoding alone would miss, such as a value that was read but is written back differently.
template <class T>
void check_round_trip(Checker& check, const nlohmann::json& vector, const char* field) {
  base::Bytes encoded = mls_vectors::hex_field(vector, field);
  auto decoded = mls::tls::deserialize<T>(encoded);
  // Handled by a branch of its own because the error can be read only when there is no value, and
  // nothing is left to re-encode.
  if (!decoded.has_value()) {
    check.expect(false, std::string(field) + ": decoding failed: " + diag::text(decoded.error()));
    return;
  }
  auto reencoded = mls::tls::serialize(*decoded);
  check.expect(reencoded.has_value(), std::string(field) + ": encoding failed");
  if (reencoded.has_value()) check.expect_bytes(*reencoded, encoded, std::string(field) + " re-encoded");
}

// Decodes the field a second time, since the round trip does not hand back its value. A decoding
// failure was already reported there, so here it is passed over.
void check_message(Checker& check, const nlohmann::json& vector, const char* field, mls::WireFormat wire_format) {
  check_round_trip<mls::MLSMessage>(check, vector, field);
  auto decoded = mls::tls::deserialize<mls::MLSMessage>(mls_vectors::hex_field(vector, field));
  if (decoded.has_value()) check.expect(decoded->wire_format() == wire_format, std::string(field) + ": wire format");
}

// Adds one level to check_message: the wire format says only that the body is a PublicMessage,
// while the content type is found inside it.
void check_public_content(Checker& check, const nlohmann::json& vector, const char* field, mls::ContentType type) {
  check_message(check, vector, field, mls::WireFormat::mls_public_message);
  auto decoded = mls::tls::deserialize<mls::MLSMessage>(mls_vectors::hex_field(vector, field));
  if (!decoded.has_value()) return;
  // Null when the message holds another body; the test below then fails instead of dereferencing
  // it.
  const auto* message = std::get_if<mls::PublicMessage>(&decoded->message);
  check.expect(message != nullptr && message->content.content_type() == type, std::string(field) + ": content type");
}

std::vector<mls_vectors::CaseResult> run_messages(const nlohmann::json& document) {
  std::vector<mls_vectors::CaseResult> results;
  for (size_t i = 0; i < document.size(); ++i) {
    const auto& v = document[i];
    Checker check;
    // Fields that hold a whole MLSMessage go through check_message, which needs the expected wire
    // format. The bare structures further down have no such wrapper and get the round trip alone.
    check_message(check, v, "mls_welcome", mls::WireFormat::mls_welcome);
    check_message(check, v, "mls_group_info", mls::WireFormat::mls_group_info);
    check_message(check, v, "mls_key_package", mls::WireFormat::mls_key_package);
    check_round_trip<mls::RatchetTreeExtension>(check, v, "ratchet_tree");
    check_round_trip<mls::GroupSecrets>(check, v, "group_secrets");
    // Each proposal field is decoded as the body of its own type, not as the general Proposal, so
    // the type comes from the field name and not from the bytes.
    check_round_trip<mls::Add>(check, v, "add_proposal");
    check_round_trip<mls::Update>(check, v, "update_proposal");
    check_round_trip<mls::Remove>(check, v, "remove_proposal");
    check_round_trip<mls::PreSharedKey>(check, v, "pre_shared_key_proposal");
    check_round_trip<mls::ReInit>(check, v, "re_init_proposal");
    check_round_trip<mls::ExternalInit>(check, v, "external_init_proposal");
    check_round_trip<mls::GroupContextExtensions>(check, v, "group_context_extensions_proposal");
    check_round_trip<mls::Commit>(check, v, "commit");
    // The three fields share one wire format, so only the content type tells them apart: a commit
    // stored under the proposal field would pass the round trip and fail here.
    check_public_content(check, v, "public_message_application", mls::ContentType::application);
    check_public_content(check, v, "public_message_proposal", mls::ContentType::proposal);
    check_public_content(check, v, "public_message_commit", mls::ContentType::commit);
    check_message(check, v, "private_message", mls::WireFormat::mls_private_message);
    // Every field of a case is checked even after a failure, and the case still adds exactly one
    // result.
    results.push_back(check.result("case " + std::to_string(i)));
  }
  return results;
}

}  // namespace

MLS_VECTOR_HANDLER("messages.json", run_messages)
