// Group members of TESKSession.
#include "identifiers.h"
#include "session/members.h"

namespace qnode {

using quorlin::session::TeskSession;

// TODO: key package, external sender, proposals, commits, welcomes, reset
// and reinit arrive with the MLS group operations.
QNODE_NOT_YET_AVAILABLE(GetSerializedKeyPackage)
QNODE_NOT_YET_AVAILABLE(ProcessCommit)
QNODE_NOT_YET_AVAILABLE(ProcessProposals)
QNODE_NOT_YET_AVAILABLE(ProcessWelcome)
QNODE_NOT_YET_AVAILABLE(Reinit)
QNODE_NOT_YET_AVAILABLE(Reset)
QNODE_NOT_YET_AVAILABLE(SetExternalSender)

napi_value GetUserIds(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 0));
    TeskSession* session = TRY(unwrap_session(env, call.this_arg));
    napi_value array = nullptr;
    TRY(check(env, napi_create_array(env, &array), "napi_create_array"));
    if (auto members = session->members()) {
      uint32_t index = 0;
      for (const auto& member : *members) {
        uint64_t id = quorlin::session::user_id_of(member.credential_identity).value_or(0);
        napi_value text = TRY(make_string(env, quorlin::format_decimal_id(id)));
        TRY(check(env, napi_set_element(env, array, index++, text), "napi_set_element"));
      }
    }
    return array;
  });
}

napi_value Epoch(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 0));
    TeskSession* session = TRY(unwrap_session(env, call.this_arg));
    (void)session;  // TODO: the held group's epoch once groups exist.
    return make_null(env);
  });
}

napi_value OwnLeafIndex(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 0));
    TeskSession* session = TRY(unwrap_session(env, call.this_arg));
    (void)session;  // TODO: the own leaf index in the held group once groups exist.
    return make_null(env);
  });
}

}  // namespace qnode
