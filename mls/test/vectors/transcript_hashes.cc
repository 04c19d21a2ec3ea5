// transcript-hashes.json: authenticated_content decodes as an
// AuthenticatedContent holding a Commit and re-encodes to the same bytes;
// its confirmation_tag verifies under confirmation_key over
// confirmed_transcript_hash_after; and updating interim_transcript_hash_before
// with it gives confirmed_transcript_hash_after and
// interim_transcript_hash_after.
#include <string>

#include "mls/framing.h"
#include "mls/key_schedule.h"
#include "mls/messages.h"
#include "runner.h"

namespace base = ::quorlin::base;

namespace {

using mls_vectors::hex_field;

// Checks each case in one pass: decode, re-encode, verify the tag, then compute the two hashes in
// the order the protocol chains them. Later steps take their inputs from the JSON document instead
// of from earlier results, so one wrong hash does not spread to the next check. Cases are not
// filtered by cipher suite here.
std::vector<mls_vectors::CaseResult> run_transcript_hashes(const nlohmann::json& document) {
  std::vector<mls_vectors::CaseResult> results;
  for (size_t i = 0; i < document.size(); ++i) {
    const auto& v = document[i];
    mls_vectors::Checker check;
    const base::Bytes encoded = hex_field(v, "authenticated_content");
    const base::Bytes confirmed_after = hex_field(v, "confirmed_transcript_hash_after");
    auto content = mls::tls::deserialize<mls::AuthenticatedContent>(encoded);
    check.expect(content.has_value(), "authenticated_content does not decode");
    if (content.has_value()) {
      auto reencoded = mls::tls::serialize(*content);
      // Comparing bytes catches a codec that decodes successfully but drops or normalizes
      // something on the way.
      check.expect(reencoded.has_value() && *reencoded == encoded, "authenticated_content re-encoded differently");
      check.expect(content->content.content_type() == mls::ContentType::commit, "content is not a commit");
      const auto& tag = content->auth.confirmation_tag;
      // The tag is optional, so its presence is tested before it is dereferenced; a commit without
      // one fails here. The MAC input is the listed hash, not the one computed below.
      check.expect(tag && mls::verify_confirmation_tag(hex_field(v, "confirmation_key"), confirmed_after, *tag),
                   "confirmation tag does not verify");

      auto confirmed = mls::confirmed_transcript_hash_after(hex_field(v, "interim_transcript_hash_before"), *content);
      check.expect(confirmed.has_value(), "confirmed transcript hash failed");
      if (confirmed.has_value()) check.expect_bytes(*confirmed, confirmed_after, "confirmed_transcript_hash_after");
      if (tag) {
        // Starts from the listed confirmed hash, so this step is tested even when the computed one
        // differs. Without a tag it is skipped, and the case has already failed above.
        auto interim = mls::interim_transcript_hash(confirmed_after, *tag);
        check.expect(interim.has_value(), "interim transcript hash failed");
        if (interim.has_value()) {
          check.expect_bytes(*interim, hex_field(v, "interim_transcript_hash_after"), "interim_transcript_hash_after");
        }
      }
    }
    results.push_back(check.result("case " + std::to_string(i)));
  }
  return results;
}

}  // namespace

MLS_VECTOR_HANDLER("transcript-hashes.json", run_transcript_hashes)
