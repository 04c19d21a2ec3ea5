// ServerCall: argument reading and result building around
// quorlin::server::Call. Arguments follow TESKSession's conventions
// (decimal id strings, buffers, { private, public } key pairs); refusals of
// a commit are results, failures of the other operations thrown errors.
#include "server/server_call.h"

#include <memory>
#include <string>
#include <vector>

#include "quorlin/identifiers.h"
#include "quorlin/server/call.h"
#include "session/members.h"

namespace qnode {

using ServerCallRecord = quorlin::server::Call;

namespace {

// Marks objects that carry a ServerCallRecord. attach puts it on and unwrap_call looks for it, so
// both must use this same constant. Changing either half would make unwrap_call refuse objects
// tagged with the old value.
constexpr napi_type_tag kServerCallTypeTag = {0x3f8a61c2d94b7e05ULL, 0xb1c7e3a95d2f6048ULL};

// Finds the record behind a member's `this`. The tag is tested before the unwrap because
// napi_unwrap returns a bare void pointer: an object wrapping some other native type would unwrap
// just as well, and the cast below would then read foreign memory as a call. The returned pointer
// is borrowed; the JavaScript object keeps ownership.
Result<ServerCallRecord*> unwrap_call(napi_env env, napi_value this_arg) {
  static constexpr const char* kMessage = "Failed to unwrap a ServerCall from napi value";
  bool tagged = false;
  napi_status status = napi_check_object_type_tag(env, this_arg, &kServerCallTypeTag, &tagged);
  if (status != napi_ok) return base::fail(HostError{kMessage, status});
  if (!tagged) return base::fail(HostError{kMessage, napi_invalid_arg});
  void* record = nullptr;
  status = napi_unwrap(env, this_arg, &record);
  if (status != napi_ok || record == nullptr) return base::fail(HostError{kMessage, napi_invalid_arg});
  return static_cast<ServerCallRecord*>(record);
}

// Runs when the wrapping object is garbage collected or the environment shuts down, and is the
// owner's release of a record that attach handed over.
void finalize_call(napi_env, void* record, void*) { delete static_cast<ServerCallRecord*>(record); }

// Gives the record to the JavaScript object. Ownership moves in two stages: until napi_wrap
// succeeds the record must be deleted by hand, and from then on finalize_call deletes it.
Result<void> attach(napi_env env, napi_value object, std::unique_ptr<ServerCallRecord> call) {
  ServerCallRecord* record = call.release();
  napi_status status = napi_wrap(env, object, record, finalize_call, nullptr, nullptr);
  if (status != napi_ok) {
    delete record;
    return base::fail(HostError{"Failed to attach the call record", status});
  }
  // The object already owns the record here, so a failed tagging only reports the error. Deleting
  // the record as well would free it a second time when the finalizer runs.
  return check(env, napi_type_tag_object(env, object, &kServerCallTypeTag), "napi_type_tag_object");
}

// `message` goes to parse_id for text that is not a valid id; a value that cannot be read as a
// string fails earlier, with read_string's own error.
Result<uint64_t> read_id(napi_env env, napi_value value, const char* message) {
  std::string text = TRY(read_string(env, value));
  return parse_id(text, message);
}

// The read may invoke a getter or a proxy trap, so it can fail with an exception thrown by host
// code.
Result<napi_value> get_property(napi_env env, napi_value object, const char* key) {
  napi_value value = nullptr;
  napi_status status = napi_get_named_property(env, object, key, &value);
  if (status != napi_ok) return base::fail(HostError{std::string("Failed to read property `") + key + "`", status});
  return value;
}

// An array argument's elements (their reads may run host code).
Result<std::vector<napi_value>> read_array(napi_env env, napi_value value, const char* what) {
  // Array-like objects and typed arrays fail this test, as do null and undefined; callers with an
  // optional list must test for nullish first.
  bool is_array = false;
  TRY_VOID(check(env, napi_is_array(env, value, &is_array), "napi_is_array"));
  if (!is_array) return base::fail(invalid_arg(std::string(what) + " is not an array"));
  // The length is taken once. If a getter shrinks the array during the loop, the missing elements
  // read as undefined and are left for the caller's conversion to judge; elements added meanwhile
  // are ignored.
  uint32_t length = 0;
  TRY_VOID(check(env, napi_get_array_length(env, value, &length), "napi_get_array_length"));
  std::vector<napi_value> out(length);
  for (uint32_t i = 0; i < length; ++i) {
    napi_status status = napi_get_element(env, value, i, &out[i]);
    if (status != napi_ok) {
      return base::fail(HostError{"Failed to read element " + std::to_string(i) + " of " + what, status});
    }
  }
  return out;
}

// Keeps the order of the vector; an empty vector gives an empty array, not null.
Result<napi_value> make_array(napi_env env, const std::vector<napi_value>& values) {
  napi_value array = nullptr;
  TRY_VOID(check(env, napi_create_array_with_length(env, values.size(), &array), "napi_create_array_with_length"));
  for (size_t i = 0; i < values.size(); ++i) {
    TRY_VOID(check(env, napi_set_element(env, array, static_cast<uint32_t>(i), values[i]), "napi_set_element"));
  }
  return array;
}

// Ids leave as decimal strings because a JavaScript number is exact only up to 2^53: the id
// 9007199254740993 would come back as 9007199254740992.
Result<napi_value> make_id(napi_env env, uint64_t id) { return make_string(env, quorlin::format_decimal_id(id)); }

Result<napi_value> make_id_array(napi_env env, const std::vector<uint64_t>& ids) {
  std::vector<napi_value> values;
  values.reserve(ids.size());
  for (uint64_t id : ids) values.push_back(TRY(make_id(env, id)));
  return make_array(env, values);
}

// Tests for add alone, so any other value is named "remove". A further ProposalKind would need its
// own branch here.
const char* kind_name(quorlin::server::ProposalKind kind) {
  return kind == quorlin::server::ProposalKind::add ? "add" : "remove";
}

// Takes the result by value so that the batch and each reference can be moved into their Buffers.
// The `refs` array keeps the order of proposed.refs.
Result<napi_value> make_proposed(napi_env env, quorlin::server::Proposed proposed) {
  napi_value object = TRY(make_object(env));
  TRY_VOID(set_property(env, object, "batch", TRY(make_buffer(env, std::move(proposed.batch)))));
  std::vector<napi_value> refs;
  for (mls::ProposalRef& ref : proposed.refs) refs.push_back(TRY(make_buffer(env, std::move(ref.data))));
  TRY_VOID(set_property(env, object, "refs", TRY(make_array(env, refs))));
  return object;
}

// Serves two callers: host code passing (channelId, serverId, signingKeyPair), and CallRestore
// passing a single external. The type of the first argument decides which, and both paths end in
// attach, so members see no difference between a new and a restored call.
napi_value CallConstructor(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    qnode::Call call = TRY(get_construct_call(env, info, "ServerCall", 3));
    // ServerCall.restore hands over a restored record as an external.
    napi_valuetype type;
    TRY_VOID(check(env, napi_typeof(env, call.arg(0), &type), "napi_typeof"));
    if (type == napi_external) {
      void* restored = nullptr;
      TRY_VOID(check(env, napi_get_value_external(env, call.arg(0), &restored), "napi_get_value_external"));
      // The external holds the address of CallRestore's local unique_ptr, not of the record
      // itself. Moving out of it leaves that pointer null, so the record has one owner once attach
      // takes it.
      auto* slot = static_cast<std::unique_ptr<ServerCallRecord>*>(restored);
      if (slot == nullptr || *slot == nullptr) return base::fail(invalid_arg("Invalid channel id"));
      TRY_VOID(attach(env, call.this_arg, std::move(*slot)));
      return call.this_arg;
    }
    // Arguments are checked from left to right, so with several bad ones the error names the
    // first.
    uint64_t channel_id = TRY(read_id(env, call.arg(0), "Invalid channel id"));
    uint64_t server_id = TRY(read_id(env, call.arg(1), "Invalid server id"));
    if (is_nullish(env, call.arg(2))) return base::fail(invalid_arg("Missing signing key pair"));
    quorlin::server::SigningKeyPair key = TRY(read_key_pair(env, call.arg(2)));
    auto created =
        TRY(operation_result("Failed to create server call: ", ServerCallRecord::create(channel_id, server_id, key)));
    // The record goes to the heap because the wrap stores a raw pointer that must outlive this
    // callback, while `created` is a local.
    TRY_VOID(attach(env, call.this_arg, std::make_unique<ServerCallRecord>(std::move(created))));
    return call.this_arg;
  });
}

// ServerCall.restore(state, signingKeyPair), a static member.
Result<napi_value> CallRestore(napi_env env, napi_value state, napi_value signing_key_pair) {
  // Only the argument is checked here. Its bytes are looked up in the restore call below, after
  // the key pair has been read, since reading that pair may run host code that affects the buffer.
  const BufferArg state_bytes = TRY(read_buffer_arg(env, state));
  if (is_nullish(env, signing_key_pair)) return base::fail(invalid_arg("Missing signing key pair"));
  quorlin::server::SigningKeyPair key = TRY(read_key_pair(env, signing_key_pair));
  // Holds the record until the constructor takes it. If a later step fails before that, this
  // unique_ptr frees it on return.
  auto slot = std::make_unique<ServerCallRecord>(TRY(
      operation_result("Failed to restore server call: ", ServerCallRecord::restore(TRY(state_bytes.bytes()), key))));
  napi_value external = nullptr;
  // No finalizer is given because the external only borrows the address of `slot`. That holds up
  // because napi_new_instance runs the constructor before it returns, while `slot` is still in
  // scope.
  TRY_VOID(check(env, napi_create_external(env, &slot, nullptr, nullptr, &external), "napi_create_external"));
  napi_value constructor = nullptr;
  // The reference is filled in by define_server_call_class, which must have run in this
  // environment first.
  TRY_VOID(check(env, napi_get_reference_value(env, addon_data(env)->server_call_constructor, &constructor),
                 "napi_get_reference_value"));
  napi_value object = nullptr;
  // Passing one argument of type external is what sends CallConstructor down its restore path.
  TRY_VOID(check(env, napi_new_instance(env, constructor, 1, &external, &object), "napi_new_instance"));
  return object;
}

// The Buffer is what ServerCall.restore takes as `state`; restore asks for the signing key pair
// separately.
Result<napi_value> CallSave(napi_env env, ServerCallRecord& record) {
  return make_buffer(env, TRY(operation_result("Failed to save server call: ", record.save())));
}

// Builds a separate Bytes from the record's value, so that make_buffer can consume it without
// touching the record.
Result<napi_value> CallExternalSender(napi_env env, ServerCallRecord& record) {
  return make_buffer(env, base::Bytes(record.external_sender()));
}

Result<napi_value> CallChannelId(napi_env env, ServerCallRecord& record) { return make_id(env, record.channel_id()); }

// The epoch is given as a BigInt, which keeps a 64-bit counter exact beyond 2^53.
Result<napi_value> CallEpoch(napi_env env, ServerCallRecord& record) { return make_bigint(env, record.epoch()); }

// User ids become decimal strings while leaf indexes stay plain numbers, since 32 bits always fit
// a JavaScript number exactly.
Result<napi_value> CallRoster(napi_env env, ServerCallRecord& record) {
  std::vector<napi_value> entries;
  for (const quorlin::server::RosterEntry& entry : record.roster()) {
    napi_value object = TRY(make_object(env));
    TRY_VOID(set_property(env, object, "userId", TRY(make_id(env, entry.user_id))));
    TRY_VOID(set_property(env, object, "leaf", TRY(make_u32(env, entry.leaf))));
    entries.push_back(object);
  }
  return make_array(env, entries);
}

// Each `ref` holds the raw reference bytes, the same form in which revoke takes its references.
Result<napi_value> CallPendingProposals(napi_env env, ServerCallRecord& record) {
  std::vector<napi_value> entries;
  for (quorlin::server::Outstanding& entry : record.pending_proposals()) {
    napi_value object = TRY(make_object(env));
    TRY_VOID(set_property(env, object, "ref", TRY(make_buffer(env, std::move(entry.ref.data)))));
    TRY_VOID(set_property(env, object, "kind", TRY(make_string(env, kind_name(entry.kind)))));
    TRY_VOID(set_property(env, object, "userId", TRY(make_id(env, entry.user_id))));
    entries.push_back(object);
  }
  return make_array(env, entries);
}

Result<napi_value> CallSetCreator(napi_env env, ServerCallRecord& record, napi_value user_id, napi_value key_package) {
  const uint64_t user = TRY(read_id(env, user_id, "Invalid user id"));
  // The holder is declared at function scope because `bytes` is a view obtained from it and must
  // stay usable until set_creator returns. A nullish key package leaves both empty, and the record
  // is told that there is none.
  std::optional<BufferArg> key_package_arg;
  if (!is_nullish(env, key_package)) key_package_arg = TRY(read_buffer_arg(env, key_package));
  std::optional<base::ByteView> bytes;
  if (key_package_arg) bytes = TRY(key_package_arg->bytes());
  TRY_VOID(operation_result("Failed to set creator: ", record.set_creator(user, bytes)));
  return make_undefined(env);
}

// Reads and converts both lists completely before calling the record, so a bad element, even the
// last one, fails the call with no proposal made.
Result<napi_value> CallPropose(napi_env env, ServerCallRecord& record, napi_value proposals) {
  napi_valuetype type;
  TRY_VOID(check(env, napi_typeof(env, proposals, &type), "napi_typeof"));
  // napi_typeof reports null as its own type, so null is refused here along with primitives and
  // functions. Arrays count as objects and pass.
  if (type != napi_object) return base::fail(invalid_arg("The proposals argument is not an object"));
  // Property reads run host code: every buffer is copied as it is read.
  std::vector<quorlin::server::AddRequest> adds;
  napi_value add = TRY(get_property(env, proposals, "add"));
  // An absent `add` or `remove` counts as an empty list. With both absent the record is still
  // called, with two empty lists, and decides the outcome.
  if (!is_nullish(env, add)) {
    for (napi_value element : TRY(read_array(env, add, "add"))) {
      quorlin::server::AddRequest request;
      request.user_id = TRY(read_id(env, TRY(get_property(env, element, "userId")), "Invalid user id"));
      request.key_package = TRY(read_buffer_copy(env, TRY(get_property(env, element, "keyPackage"))));
      adds.push_back(std::move(request));
    }
  }
  std::vector<uint64_t> removes;
  napi_value remove = TRY(get_property(env, proposals, "remove"));
  if (!is_nullish(env, remove)) {
    for (napi_value element : TRY(read_array(env, remove, "remove"))) {
      removes.push_back(TRY(read_id(env, element, "Invalid user id")));
    }
  }
  return make_proposed(env, TRY(operation_result("Failed to propose: ", record.propose(adds, removes))));
}

// The array is required: null or undefined is refused by read_array. References are copied because
// reading a later element may run host code that changes an earlier buffer.
Result<napi_value> CallRevoke(napi_env env, ServerCallRecord& record, napi_value refs) {
  std::vector<mls::ProposalRef> revoked;
  for (napi_value element : TRY(read_array(env, refs, "refs"))) {
    revoked.push_back(mls::ProposalRef{TRY(read_buffer_copy(env, element))});
  }
  return make_buffer(env, TRY(operation_result("Failed to revoke: ", record.revoke(revoked))));
}

// Unlike setCreator, the key package is not optional here. The result has the same `batch` and
// `refs` shape as that of propose.
Result<napi_value> CallRejoin(napi_env env, ServerCallRecord& record, napi_value user_id, napi_value key_package) {
  const uint64_t user = TRY(read_id(env, user_id, "Invalid user id"));
  const BufferArg key_package_arg = TRY(read_buffer_arg(env, key_package));
  return make_proposed(env,
                       TRY(operation_result("Failed to rejoin: ", record.rejoin(user, TRY(key_package_arg.bytes())))));
}

// Checks the arguments first, and those errors are thrown. Only the record's own verdict on the
// commit becomes a result object, so callers must test `accepted` even when nothing was thrown.
Result<napi_value> CallProcessCommit(napi_env env, ServerCallRecord& record, napi_value from_user_id, napi_value commit,
                                     napi_value welcome) {
  const uint64_t from = TRY(read_id(env, from_user_id, "Invalid user id"));
  const BufferArg commit_arg = TRY(read_buffer_arg(env, commit));
  std::optional<BufferArg> welcome_arg;
  if (!is_nullish(env, welcome)) welcome_arg = TRY(read_buffer_arg(env, welcome));
  // The views are taken only after the last argument has been read, so no host code runs between
  // looking up the bytes and using them.
  std::optional<base::ByteView> welcome_bytes;
  if (welcome_arg) welcome_bytes = TRY(welcome_arg->bytes());
  // A refused commit is a result, not a thrown error.
  auto outcome = record.process_commit(from, TRY(commit_arg.bytes()), welcome_bytes);
  napi_value object = TRY(make_object(env));
  // Present on both outcomes. A refusal adds only `reason`; an acceptance adds `epoch`,
  // `commitTo`, `welcomeTo` and `uncommitted`.
  TRY_VOID(set_property(env, object, "accepted", TRY(make_bool(env, outcome.has_value()))));
  if (!outcome.has_value()) {
    TRY_VOID(set_property(env, object, "reason", TRY(make_string(env, diag::text(outcome.error())))));
    return object;
  }
  const quorlin::server::Accepted& accepted = *outcome;
  TRY_VOID(set_property(env, object, "epoch", TRY(make_bigint(env, accepted.epoch))));
  TRY_VOID(set_property(env, object, "commitTo", TRY(make_id_array(env, accepted.commit_to))));
  TRY_VOID(set_property(env, object, "welcomeTo", TRY(make_id_array(env, accepted.welcome_to))));
  // Entries carry kind and user id but no reference, unlike those of pendingProposals.
  std::vector<napi_value> left;
  for (const quorlin::server::Uncommitted& entry : accepted.uncommitted) {
    napi_value item = TRY(make_object(env));
    TRY_VOID(set_property(env, item, "kind", TRY(make_string(env, kind_name(entry.kind)))));
    TRY_VOID(set_property(env, item, "userId", TRY(make_id(env, entry.user_id))));
    left.push_back(item);
  }
  TRY_VOID(set_property(env, object, "uncommitted", TRY(make_array(env, left))));
  return object;
}

// Entries of the ServerCall table: the record behind `this`, then the member.
template <auto Body>
napi_property_descriptor call_method(const char* name) {
  return class_method<unwrap_call, Body>(name);
}
template <auto Body>
napi_property_descriptor call_getter(const char* name) {
  return class_getter<unwrap_call, Body>(name);
}

}  // namespace

// Builds the class, then hangs `restore` on the constructor itself rather than on instances, then
// stores the constructor for CallRestore to instantiate.
Result<napi_value> define_server_call_class(napi_env env) {
  const napi_property_descriptor members[] = {
      call_getter<CallChannelId>("channelId"),
      call_getter<CallEpoch>("epoch"),
      call_method<CallExternalSender>("externalSender"),
      call_method<CallPendingProposals>("pendingProposals"),
      call_method<CallProcessCommit>("processCommit"),
      call_method<CallPropose>("propose"),
      call_method<CallRejoin>("rejoin"),
      call_method<CallRevoke>("revoke"),
      call_method<CallRoster>("roster"),
      call_method<CallSave>("save"),
      call_method<CallSetCreator>("setCreator"),
  };
  napi_value constructor = TRY(define_class(env, "ServerCall", CallConstructor, members));
  TRY_VOID(export_function(env, constructor, "restore", function_callback<CallRestore>));
  // The initial count of 1 makes the reference strong, so the constructor stays alive for restore
  // even if host code drops its own handle to the class.
  TRY_VOID(check(env, napi_create_reference(env, constructor, 1, &addon_data(env)->server_call_constructor),
                 "napi_create_reference"));
  return constructor;
}

}  // namespace qnode
