// Group members of TESKSession: key package, external sender, proposals,
// commits, welcomes, reset and reinit, and the group views.
#include "quorlin/identifiers.h"
#include "quorlin/session/commit_welcome.h"
#include "quorlin/session/external_sender.h"
#include "quorlin/session/group_config.h"
#include "quorlin/session/lifecycle.h"
#include "quorlin/session/proposals.h"
#include "session/members.h"

namespace qnode {

namespace {

// A member whose only argument is one buffer, passed to `operation`.
template <class Operation>
Result<napi_value> buffer_member(napi_env env, TeskSession& session, napi_value buffer, std::string_view prefix,
                                 Operation&& operation) {
  // `bytes` must outlive the call below, which works on a view obtained from it. The view is
  // looked up at the last moment, and if that fails the operation is not run.
  const BufferArg bytes = TRY(read_buffer_arg(env, buffer));
  TRY_VOID(operation_result(prefix, operation(session, TRY(bytes.bytes()))));
  return make_undefined(env);
}

// The optional list of recognized user identifiers: strings read by index,
// validated only after all arguments have been read.
Result<std::optional<std::vector<std::string>>> read_id_list(napi_env env, napi_value value) {
  // No list and an empty list are different results: undefined or null gives an empty optional,
  // while [] gives an optional holding an empty vector. ProcessProposals passes the distinction
  // on.
  if (is_nullish(env, value)) return std::optional<std::vector<std::string>>();
  bool is_array = false;
  TRY_VOID(check(env, napi_is_array(env, value, &is_array), "napi_is_array"));
  if (!is_array) return base::fail(invalid_arg("Given napi value is not an array"));
  uint32_t length = 0;
  TRY_VOID(check(env, napi_get_array_length(env, value, &length), "napi_get_array_length"));
  std::vector<std::string> ids;
  ids.reserve(length);
  // Stops at the first element that fails, so no partial list is returned.
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    napi_status status = napi_get_element(env, value, i, &element);
    if (status != napi_ok) {
      return base::fail(HostError{"Failed to read element " + std::to_string(i) + " of the array", status});
    }
    auto id = read_string(env, element);
    if (!id.has_value()) {
      HostError error = std::move(id).error();
      // Adds the position to read_string's message and leaves the status unchanged; a failure at
      // the third element starts with "Array element 2: ".
      error.message = "Array element " + std::to_string(i) + ": " + error.message;
      return base::fail(std::move(error));
    }
    ids.push_back(std::move(id).value());
  }
  return std::optional<std::vector<std::string>>(std::move(ids));
}

}  // namespace

// Each call asks the session to create a key package rather than reading back a stored one, so it
// is not a plain getter despite its name.
Result<napi_value> GetSerializedKeyPackage(napi_env env, TeskSession& session) {
  return make_buffer(
      env, TRY(operation_result("Failed to create key package: ", quorlin::session::create_key_package(session))));
}

Result<napi_value> SetExternalSender(napi_env env, TeskSession& session, napi_value external_sender) {
  return buffer_member(env, session, external_sender,
                       "Failed to set external sender: ", quorlin::session::set_external_sender);
}

// Returns undefined on success and reports failure by throwing, whereas ServerCall's processCommit
// returns refusals as a result.
Result<napi_value> ProcessCommit(napi_env env, TeskSession& session, napi_value commit) {
  return buffer_member(env, session, commit, "Failed to process commit: ", quorlin::session::process_commit);
}

Result<napi_value> ProcessWelcome(napi_env env, TeskSession& session, napi_value welcome) {
  return buffer_member(env, session, welcome, "Failed to process welcome: ", quorlin::session::process_welcome);
}

Result<napi_value> ProcessProposals(napi_env env, TeskSession& session, napi_value operation_type, napi_value proposals,
                                    napi_value recognized_user_ids) {
  // The range check must stay ahead of the cast to ProposalsOperationType below, which would
  // accept any integer.
  int32_t operation = TRY(read_enum(env, operation_type, "ProposalsOperationType", 2));
  const BufferArg proposal_bytes = TRY(read_buffer_arg(env, proposals));
  // The list's element reads can run host code: the proposals' bytes are
  // looked up after them (napi_util.h, borrowed buffers).
  auto id_texts = TRY(read_id_list(env, recognized_user_ids));
  // Stays empty when no list was given. Otherwise all texts are parsed before the session is
  // called, so one malformed id fails the whole call without processing the proposals.
  std::optional<std::vector<uint64_t>> recognized;
  if (id_texts) {
    recognized.emplace();
    for (const std::string& text : *id_texts) recognized->push_back(TRY(parse_id(text, "Invalid recognized user id")));
  }
  auto result = TRY(operation_result(
      "Failed to process proposals: ",
      quorlin::session::process_proposals(session, static_cast<quorlin::session::ProposalsOperationType>(operation),
                                          TRY(proposal_bytes.bytes()), recognized)));
  // The object is returned even when there is no result, so callers test for `commit` rather than
  // for null. `welcome` appears only beside a `commit`, and only when the session produced one.
  napi_value object = TRY(make_object(env));
  if (result) {
    TRY_VOID(set_property(env, object, "commit", TRY(make_buffer(env, std::move(result->commit)))));
    if (result->welcome)
      TRY_VOID(set_property(env, object, "welcome", TRY(make_buffer(env, std::move(*result->welcome)))));
  }
  return object;
}

Result<napi_value> Reinit(napi_env env, TeskSession& session, napi_value protocol_version, napi_value user_id,
                          napi_value channel_id, napi_value key_pair) {
  // All arguments are read and checked together before the session is touched, so a bad one leaves
  // it as it was. The key pair is then moved into the session, and `args` must not be used for it
  // afterwards.
  SessionArgs args = TRY(read_session_args(env, protocol_version, user_id, channel_id, key_pair));
  TRY_VOID(operation_result("Failed to re-initialize session: ",
                            quorlin::session::reinit(session, args.protocol_version, args.user_id, args.channel_id,
                                                     std::move(args.key_pair))));
  return make_undefined(env);
}

Result<napi_value> Reset(napi_env env, TeskSession& session) {
  TRY_VOID(operation_result("Failed to reset session: ", quorlin::session::reset(session)));
  return make_undefined(env);
}

// Gives an empty array, not null, when the session has no member list.
Result<napi_value> GetUserIds(napi_env env, TeskSession& session) {
  napi_value array = nullptr;
  TRY_VOID(check(env, napi_create_array(env, &array), "napi_create_array"));
  if (auto members = session.members()) {
    uint32_t index = 0;
    for (const auto& member : *members) {
      // A credential that yields no user id is listed as "0", which keeps one array entry for each
      // member in the order of the member list.
      uint64_t id = quorlin::session::user_id_of(member.credential_identity).value_or(0);
      napi_value text = TRY(make_string(env, quorlin::format_decimal_id(id)));
      TRY_VOID(check(env, napi_set_element(env, array, index++, text), "napi_set_element"));
    }
  }
  return array;
}

// Each reference is moved into its own Buffer, in the order the session lists them; with none
// pending the array is empty.
Result<napi_value> PendingProposalRefs(napi_env env, TeskSession& session) {
  napi_value array = nullptr;
  TRY_VOID(check(env, napi_create_array(env, &array), "napi_create_array"));
  uint32_t index = 0;
  for (base::Bytes& ref : quorlin::session::pending_proposal_refs(session)) {
    napi_value buffer = TRY(make_buffer(env, std::move(ref)));
    TRY_VOID(check(env, napi_set_element(env, array, index++, buffer), "napi_set_element"));
  }
  return array;
}

Result<napi_value> Epoch(napi_env env, TeskSession& session) {
  auto epoch = session.epoch();
  // The test asks whether an epoch exists, not whether it is nonzero: epoch 0 gives 0n, and null
  // means that there is none.
  return epoch ? make_bigint(env, *epoch) : make_null(env);
}

Result<napi_value> OwnLeafIndex(napi_env env, TeskSession& session) {
  auto leaf = session.own_leaf_index();
  // Leaf 0 is a valid index and is returned as 0, so callers must compare with null instead of
  // testing for truth.
  return leaf ? make_u32(env, *leaf) : make_null(env);
}

}  // namespace qnode
