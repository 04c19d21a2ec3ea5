#include "napi_util.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

#include "quorlin/identifiers.h"
#include "quorlin/session/session.h"

namespace qnode {

namespace {

// Marks objects created by the TESKSession constructor, so that no other
// object can be unwrapped as a session.
constexpr napi_type_tag kSessionTypeTag = {0x5d1c0f3a9b8e4c21ULL, 0xa7e2b46f0c3d9185ULL};

const char* type_name(napi_env env, napi_value value) {
  napi_valuetype type;
  if (napi_typeof(env, value, &type) != napi_ok) return "unknown";
  switch (type) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: return "boolean";
    case napi_number: return "number";
    case napi_string: return "string";
    case napi_symbol: return "symbol";
    case napi_object: return "object";
    case napi_function: return "function";
    case napi_external: return "external";
    case napi_bigint: return "bigint";
  }
  return "unknown";
}

// Out of line, as every refusal below: the readers run on every frame, and
// their refusals only on faulty calls.
[[gnu::noinline, gnu::cold]] HostError conversion_error(napi_env env, napi_status status, napi_value value,
                                                        const char* expected) {
  return HostError{std::string("Expected ") + expected + ", received " + type_name(env, value), status};
}

}  // namespace

const char* status_name(napi_status status) {
  static const char* const kNames[] = {"Ok",
                                       "InvalidArg",
                                       "ObjectExpected",
                                       "StringExpected",
                                       "NameExpected",
                                       "FunctionExpected",
                                       "NumberExpected",
                                       "BooleanExpected",
                                       "ArrayExpected",
                                       "GenericFailure",
                                       "PendingException",
                                       "Cancelled",
                                       "EscapeCalledTwice",
                                       "HandleScopeMismatch",
                                       "CallbackScopeMismatch",
                                       "QueueFull",
                                       "Closing",
                                       "BigintExpected",
                                       "DateExpected",
                                       "ArrayBufferExpected",
                                       "DetachableArraybufferExpected",
                                       "WouldDeadlock",
                                       "NoExternalBuffersAllowed"};
  auto index = static_cast<size_t>(status);
  if (index == 0 || index >= sizeof kNames / sizeof kNames[0]) return "Unknown";
  return kNames[index];
}

HostError invalid_arg(std::string message) { return HostError{std::move(message), napi_invalid_arg}; }

napi_value make_error(napi_env env, const HostError& error) {
  napi_value code = nullptr, message = nullptr, result = nullptr;
  const char* name = status_name(error.status);
  if (napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &code) != napi_ok ||
      napi_create_string_utf8(env, error.message.data(), error.message.size(), &message) != napi_ok ||
      napi_create_error(env, code, message, &result) != napi_ok) {
    return nullptr;
  }
  return result;
}

void throw_error(napi_env env, const HostError& error) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (pending) {
    // The host's own exception wins: take it and throw it again.
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) napi_throw(env, exception);
    return;
  }
  if (error.status == napi_pending_exception) return;
  napi_value value = make_error(env, error);
  if (value != nullptr) napi_throw(env, value);
}

Result<void> check(napi_env env, napi_status status, std::string_view what) {
  (void)env;
  if (status == napi_ok) return {};
  return base::fail(HostError{std::string("Node-API call failed: ") + std::string(what), status});
}

Result<Call> get_call(napi_env env, napi_callback_info info, size_t declared) {
  Call call;
  size_t argc = std::min(declared, call.args.size());
  TRY_VOID(
      check(env, napi_get_cb_info(env, info, &argc, call.args.data(), &call.this_arg, nullptr), "napi_get_cb_info"));
  // Node-API fills absent arguments with undefined; surplus ones are ignored.
  call.argc = std::min(declared, call.args.size());
  return call;
}

Result<Call> get_construct_call(napi_env env, napi_callback_info info, const char* class_name, size_t declared) {
  napi_value new_target = nullptr;
  TRY_VOID(check(env, napi_get_new_target(env, info, &new_target), "napi_get_new_target"));
  if (new_target == nullptr) {
    return base::fail(HostError{std::string("Class constructor ") + class_name + " cannot be invoked without 'new'",
                                napi_generic_failure});
  }
  return get_call(env, info, declared);
}

namespace {

// Refuses anything that the TESKSession constructor did not make.
Result<void> check_session_object(napi_env env, napi_value object) {
  static constexpr const char* kMessage = "Failed to unwrap exclusive reference of `TeskSession` type from napi value";
  bool tagged = false;
  napi_status status = napi_check_object_type_tag(env, object, &kSessionTypeTag, &tagged);
  if (status != napi_ok) return base::fail(HostError{kMessage, status});
  if (!tagged) return base::fail(HostError{kMessage, napi_invalid_arg});
  return {};
}

}  // namespace

namespace {

using quorlin::session::TeskSession;

// The record of `object` when it is one of the sessions unwrapped last, found
// by the object's identity; that entry moves to the front.
TeskSession* known_record(napi_env env, AddonData& data, napi_value object) {
  auto& known = data.known_sessions;
  for (size_t i = 0; i < known.size(); ++i) {
    if (known[i].record == nullptr) continue;
    napi_value value = nullptr;
    bool same = false;
    // A collected object leaves its reference empty: nothing matches it.
    if (napi_get_reference_value(env, known[i].object, &value) != napi_ok || value == nullptr ||
        napi_strict_equals(env, value, object, &same) != napi_ok || !same) {
      continue;
    }
    std::rotate(known.begin(), known.begin() + static_cast<std::ptrdiff_t>(i),
                known.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return known.front().record;
  }
  return nullptr;
}

// Puts a session just unwrapped in front, in place of the one unwrapped
// longest ago. The reference is weak: it keeps nothing alive.
void remember_session(napi_env env, AddonData& data, napi_value object, TeskSession* record) {
  napi_ref reference = nullptr;
  if (napi_create_reference(env, object, 0, &reference) != napi_ok) return;
  auto& known = data.known_sessions;
  if (known.back().object != nullptr) napi_delete_reference(env, known.back().object);
  std::move_backward(known.begin(), known.end() - 1, known.end());
  known.front() = KnownSession{reference, record};
}

// Drops a record that close() released from the sessions unwrapped last.
void forget_session(napi_env env, const TeskSession* record) {
  AddonData* data = addon_data(env);
  if (data == nullptr) return;
  for (KnownSession& known : data->known_sessions) {
    if (known.record != record) continue;
    napi_delete_reference(env, known.object);
    known = KnownSession{};
  }
}

}  // namespace

Result<TeskSession*> unwrap_session(napi_env env, napi_value this_arg) {
  AddonData* data = addon_data(env);
  if (data != nullptr) {
    if (TeskSession* record = known_record(env, *data, this_arg)) return record;
  }
  TRY_VOID(check_session_object(env, this_arg));
  void* record = nullptr;
  napi_status status = napi_unwrap(env, this_arg, &record);
  // Only the constructor tags objects, after wrapping them: a tagged object
  // without a record is a session that close() released.
  if (status != napi_ok || record == nullptr) return base::fail(HostError{kSessionClosedMessage, napi_generic_failure});
  auto* session = static_cast<TeskSession*>(record);
  if (data != nullptr) remember_session(env, *data, this_arg, session);
  return session;
}

namespace {

// The calls running on this thread, and the records closed while one was.
thread_local int call_depth = 0;
thread_local std::vector<std::unique_ptr<TeskSession>> closed_while_running;

}  // namespace

CallDepth::CallDepth() { ++call_depth; }

CallDepth::~CallDepth() {
  // Deleting a record runs no host code, so nothing is closed meanwhile.
  if (--call_depth == 0 && !closed_while_running.empty()) closed_while_running.clear();
}

Result<void> release_session(napi_env env, napi_value this_arg) {
  TRY_VOID(check_session_object(env, this_arg));
  void* record = nullptr;
  // Removing the wrap also removes its finalizer: the record is deleted here
  // and only here. It fails only when there is no wrap left (closed before).
  if (napi_remove_wrap(env, this_arg, &record) != napi_ok) return {};
  std::unique_ptr<TeskSession> owned(static_cast<TeskSession*>(record));
  forget_session(env, owned.get());
  // close() itself is one running call; any other is an outer call that
  // ran the host code that called close().
  if (call_depth > 1) closed_while_running.push_back(std::move(owned));
  return {};
}

// Used by the constructor (session_class.cc) to tag new objects.
napi_status tag_session_object(napi_env env, napi_value object) {  // declared in session/members.h
  return napi_type_tag_object(env, object, &kSessionTypeTag);
}

bool is_nullish(napi_env env, napi_value value) {
  napi_valuetype type;
  if (napi_typeof(env, value, &type) != napi_ok) return false;
  return type == napi_undefined || type == napi_null;
}

Result<uint32_t> read_u32(napi_env env, napi_value value) {
  uint32_t out = 0;
  napi_status status = napi_get_value_uint32(env, value, &out);
  if (status != napi_ok) return base::fail(conversion_error(env, status, value, "a number"));
  return out;
}

Result<int32_t> read_i32(napi_env env, napi_value value) {
  int32_t out = 0;
  napi_status status = napi_get_value_int32(env, value, &out);
  if (status != napi_ok) return base::fail(conversion_error(env, status, value, "a number"));
  return out;
}

Result<uint16_t> read_u16(napi_env env, napi_value value) {
  uint32_t wide = TRY(read_u32(env, value));
  if (wide > 0xffff) return base::fail(HostError{"Failed to convert u32 to u16", napi_generic_failure});
  return static_cast<uint16_t>(wide);
}

Result<bool> read_bool(napi_env env, napi_value value) {
  bool out = false;
  napi_status status = napi_get_value_bool(env, value, &out);
  if (status != napi_ok) return base::fail(conversion_error(env, status, value, "a boolean"));
  return out;
}

Result<std::string> read_string(napi_env env, napi_value value) {
  // Most strings read here are short (user ids): one call into a small
  // buffer, and a second pass only for a string that may not have fitted.
  char small[64];
  size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, small, sizeof small, &length);
  if (status != napi_ok) return base::fail(conversion_error(env, status, value, "a string"));
  if (length + 1 < sizeof small) return std::string(small, length);
  status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return base::fail(conversion_error(env, status, value, "a string"));
  std::string out(length, '\0');
  status = napi_get_value_string_utf8(env, value, out.data(), length + 1, &length);
  if (status != napi_ok) return base::fail(conversion_error(env, status, value, "a string"));
  out.resize(length);
  return out;
}

namespace {

Result<base::ByteView> buffer_bytes(napi_env env, napi_value value) {
  void* data = nullptr;
  size_t length = 0;
  napi_status status = napi_get_buffer_info(env, value, &data, &length);
  if (status != napi_ok) return base::fail(conversion_error(env, status, value, "a Buffer"));
  if (data == nullptr || length == 0) return base::ByteView();
  return base::ByteView(static_cast<const uint8_t*>(data), length);
}

}  // namespace

Result<BufferArg> read_buffer_arg(napi_env env, napi_value value) {
  return BufferArg(env, value, TRY(buffer_bytes(env, value)));
}

Result<base::ByteView> BufferArg::bytes() const { return buffer_bytes(env_, value_); }

void BufferArg::prefetch() const {
  if (checked_.empty()) return;
  // A frame's trailer and tag, read first, and the start of its body; the
  // hardware follows the body from there.
  constexpr size_t kHead = 256;
  constexpr size_t kTail = 32;
  constexpr size_t kLine = 64;
  for (size_t offset = 0; offset < std::min(checked_.size(), kHead); offset += kLine) {
    __builtin_prefetch(checked_.data() + offset);
  }
  __builtin_prefetch(checked_.data() + checked_.size() - std::min(checked_.size(), kTail));
  __builtin_prefetch(checked_.data() + checked_.size() - 1);
}

Result<base::Bytes> read_buffer_copy(napi_env env, napi_value value) {
  return base::to_bytes(TRY(buffer_bytes(env, value)));
}

// The refusal of an enumeration argument whose conversion ended in `status`
// with `number`.
HostError enum_error(napi_env env, napi_value value, napi_status status, int32_t number, std::string_view name) {
  if (status != napi_ok) {
    HostError error = conversion_error(env, status, value, "a number");
    error.message = "Failed to convert napi value into enum `" + std::string(name) + "`. " + status_name(error.status) +
                    ", " + error.message;
    return error;
  }
  return invalid_arg("value `" + std::to_string(number) + "` does not match any variant of enum `" + std::string(name) +
                     "`");
}

Result<uint64_t> parse_id(const std::string& text, const char* message) {
  return parse_id(IdArg{quorlin::parse_decimal_id(text)}, message);
}

namespace {

// An identifier too long for the short read, read whole.
[[gnu::noinline]] Result<IdArg> read_long_id_arg(napi_env env, napi_value value) {
  return IdArg{quorlin::parse_decimal_id(TRY(read_string(env, value)))};
}

}  // namespace

Result<IdArg> read_id_arg(napi_env env, napi_value value) {
  // Identifiers are short: their UTF-16 units in one call, which copies
  // them as they are, where UTF-8 would encode them. A unit outside ASCII
  // is never part of an identifier, as its UTF-8 bytes are not.
  char16_t units[32];
  size_t length = 0;
  const napi_status status = napi_get_value_string_utf16(env, value, units, std::size(units), &length);
  if (status != napi_ok) [[unlikely]] {
    return base::fail(conversion_error(env, status, value, "a string"));
  }
  if (length + 1 >= std::size(units)) [[unlikely]] {
    return read_long_id_arg(env, value);
  }
  char text[std::size(units)];
  for (size_t i = 0; i < length; ++i) {
    if (units[i] > 0x7f) return IdArg{};
    text[i] = static_cast<char>(units[i]);
  }
  return IdArg{quorlin::parse_decimal_id(std::string_view(text, length))};
}

Result<uint64_t> parse_id(const IdArg& arg, const char* message) {
  if (!arg.id) return base::fail(invalid_arg(message));
  return *arg.id;
}

Result<napi_value> make_undefined(napi_env env) {
  napi_value v;
  TRY_VOID(check(env, napi_get_undefined(env, &v), "napi_get_undefined"));
  return v;
}

Result<napi_value> make_null(napi_env env) {
  napi_value v;
  TRY_VOID(check(env, napi_get_null(env, &v), "napi_get_null"));
  return v;
}

Result<napi_value> make_bool(napi_env env, bool value) {
  napi_value v;
  TRY_VOID(check(env, napi_get_boolean(env, value, &v), "napi_get_boolean"));
  return v;
}

Result<napi_value> make_u32(napi_env env, uint32_t value) {
  napi_value v;
  TRY_VOID(check(env, napi_create_uint32(env, value, &v), "napi_create_uint32"));
  return v;
}

Result<napi_value> make_i32(napi_env env, int32_t value) {
  napi_value v;
  TRY_VOID(check(env, napi_create_int32(env, value, &v), "napi_create_int32"));
  return v;
}

Result<napi_value> make_string(napi_env env, std::string_view value) {
  napi_value v;
  TRY_VOID(check(env, napi_create_string_utf8(env, value.data(), value.size(), &v), "napi_create_string_utf8"));
  return v;
}

Result<napi_value> make_bigint(napi_env env, uint64_t value) {
  napi_value v;
  TRY_VOID(check(env, napi_create_bigint_uint64(env, value, &v), "napi_create_bigint_uint64"));
  return v;
}

Result<napi_value> make_object(napi_env env) {
  napi_value v;
  TRY_VOID(check(env, napi_create_object(env, &v), "napi_create_object"));
  return v;
}

Result<void> set_property(napi_env env, napi_value object, const char* key, napi_value value) {
  return check(env, napi_set_named_property(env, object, key, value), "napi_set_named_property");
}

namespace {

template <class Container>
void release_bytes(napi_env, void*, void* hint) {
  delete static_cast<Container*>(hint);
}

template <class Container>
Result<napi_value> hand_over(napi_env env, Container&& bytes) {
  napi_value result = nullptr;
  if (bytes.empty()) {
    void* data = nullptr;
    TRY_VOID(check(env, napi_create_buffer(env, 0, &data, &result), "napi_create_buffer"));
    return result;
  }
  AddonData* data = addon_data(env);
  if (data == nullptr || !data->force_buffer_copy) {
    auto* owned = new Container(std::forward<Container>(bytes));
    napi_status status =
        napi_create_external_buffer(env, owned->size(), owned->data(), release_bytes<Container>, owned, &result);
    if (status == napi_ok) {
      if (data != nullptr) ++data->external_buffers;
      return result;
    }
    // The finalizer never runs when creation fails: take the bytes back.
    bytes = std::move(*owned);
    delete owned;
    if (status != napi_no_external_buffers_allowed) return base::fail(HostError{"Failed to create a buffer", status});
  }
  // The runtime refuses external buffers: copy, and release our bytes now.
  TRY_VOID(check(env, napi_create_buffer_copy(env, bytes.size(), bytes.data(), nullptr, &result),
                 "napi_create_buffer_copy"));
  Container released = std::forward<Container>(bytes);
  if (data != nullptr) ++data->copied_buffers;
  return result;
}

}  // namespace

Result<napi_value> make_buffer(napi_env env, base::Bytes&& bytes) { return hand_over(env, std::move(bytes)); }
Result<napi_value> make_buffer(napi_env env, base::SecretBytes&& bytes) { return hand_over(env, std::move(bytes)); }

namespace {

constexpr size_t kResultAlignment = 8;

// The slab's ArrayBuffer, when it is still there and not detached (a host
// that transferred the `buffer` of an earlier result took it along).
napi_value live_slab(napi_env env, const ResultSlab& slab) {
  napi_value value = nullptr;
  bool detached = true;
  if (slab.array_buffer == nullptr || napi_get_reference_value(env, slab.array_buffer, &value) != napi_ok ||
      value == nullptr || napi_is_detached_arraybuffer(env, value, &detached) != napi_ok || detached) {
    return nullptr;
  }
  return value;
}

// The host's Buffer.from, found through a Buffer's constructor.
napi_value buffer_from(napi_env env, AddonData& data) {
  napi_value from = nullptr;
  if (data.buffer_from != nullptr && napi_get_reference_value(env, data.buffer_from, &from) == napi_ok &&
      from != nullptr) {
    return from;
  }
  void* memory = nullptr;
  napi_value buffer = nullptr, constructor = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi_create_buffer(env, 0, &memory, &buffer) != napi_ok ||
      napi_get_named_property(env, buffer, "constructor", &constructor) != napi_ok ||
      napi_get_named_property(env, constructor, "from", &from) != napi_ok || napi_typeof(env, from, &type) != napi_ok ||
      type != napi_function) {
    return nullptr;
  }
  if (data.buffer_from != nullptr) napi_delete_reference(env, data.buffer_from);
  data.buffer_from = nullptr;
  napi_create_reference(env, from, 1, &data.buffer_from);
  return from;
}

}  // namespace

std::optional<base::MutableByteView> ResultBuffer::reserve(size_t size) {
  AddonData* data = addon_data(env_);
  if (size == 0 || size > kPooledResultMax || data == nullptr) {
    void* memory = nullptr;
    slab_ = nullptr;
    what_ = "napi_create_buffer";
    status_ = napi_create_buffer(env_, size, &memory, &own_);
    if (status_ != napi_ok) return std::nullopt;
    size_ = size;
    return base::MutableByteView(static_cast<uint8_t*>(memory), size);
  }
  ResultSlab& slab = data->result_slabs[static_cast<size_t>(pool_)];
  // A second reservation (another attempt at the same frame) takes the
  // place of the first: nothing was carved after it.
  if (slab_ != nullptr && slab.data == slab_data_) slab.used = offset_;
  napi_value value = live_slab(env_, slab);
  if (value == nullptr || slab.used + size > kResultSlabSize) {
    void* memory = nullptr;
    what_ = "napi_create_arraybuffer";
    status_ = napi_create_arraybuffer(env_, kResultSlabSize, &memory, &value);
    if (status_ != napi_ok) return std::nullopt;
    napi_ref reference = nullptr;
    what_ = "napi_create_reference";
    status_ = napi_create_reference(env_, value, 1, &reference);
    if (status_ != napi_ok) return std::nullopt;
    if (slab.array_buffer != nullptr) napi_delete_reference(env_, slab.array_buffer);
    slab = ResultSlab{reference, static_cast<uint8_t*>(memory), 0};
  }
  own_ = nullptr;
  slab_ = value;
  slab_data_ = slab.data;
  offset_ = slab.used;
  size_ = size;
  slab.used += (size + kResultAlignment - 1) / kResultAlignment * kResultAlignment;
  return base::MutableByteView(slab.data + offset_, size);
}

ResultBuffer::~ResultBuffer() {
  if (slab_ == nullptr || made_) return;
  AddonData* data = addon_data(env_);
  if (data == nullptr) return;
  ResultSlab& slab = data->result_slabs[static_cast<size_t>(pool_)];
  if (slab.data == slab_data_) slab.used = offset_;
}

Result<napi_value> ResultBuffer::buffer() {
  if (slab_ == nullptr) return own_;
  made_ = true;
  AddonData* data = addon_data(env_);
  napi_value from = data != nullptr ? buffer_from(env_, *data) : nullptr;
  napi_value args[3] = {slab_, nullptr, nullptr};
  napi_value result = nullptr, undefined = nullptr;
  if (from != nullptr && napi_create_uint32(env_, static_cast<uint32_t>(offset_), &args[1]) == napi_ok &&
      napi_create_uint32(env_, static_cast<uint32_t>(size_), &args[2]) == napi_ok &&
      napi_get_undefined(env_, &undefined) == napi_ok) {
    TRY_VOID(check(env_, napi_call_function(env_, undefined, from, 3, args, &result), "Buffer.from"));
    // Only a view of exactly the result's bytes will do.
    void* memory = nullptr;
    size_t length = 0;
    if (napi_get_buffer_info(env_, result, &memory, &length) == napi_ok && memory == slab_data_ + offset_ &&
        length == size_) {
      return result;
    }
  }
  // No usable Buffer.from: a copy, while the slab still holds the bytes.
  bool detached = true;
  if (napi_is_detached_arraybuffer(env_, slab_, &detached) != napi_ok || detached) {
    return base::fail(HostError{"Failed to create a buffer", napi_generic_failure});
  }
  TRY_VOID(check(env_, napi_create_buffer_copy(env_, size_, slab_data_ + offset_, nullptr, &result),
                 "napi_create_buffer_copy"));
  return result;
}

AddonData* addon_data(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<AddonData*>(data);
}

namespace {

constexpr auto kMemberAttributes =
    static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

}  // namespace

napi_property_descriptor method_property(const char* name, napi_callback callback) {
  return napi_property_descriptor{name, nullptr, callback, nullptr, nullptr, nullptr, kMemberAttributes, nullptr};
}

napi_property_descriptor getter_property(const char* name, napi_callback callback) {
  return napi_property_descriptor{name, nullptr, nullptr, callback, nullptr, nullptr, kMemberAttributes, nullptr};
}

Result<void> export_function(napi_env env, napi_value object, const char* name, napi_callback callback) {
  napi_value fn = nullptr;
  TRY_VOID(
      check(env, napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &fn), "napi_create_function"));
  return set_property(env, object, name, fn);
}

Result<napi_value> define_class(napi_env env, const char* name, napi_callback constructor,
                                std::span<const napi_property_descriptor> members) {
  napi_value cls = nullptr;
  TRY_VOID(check(env, napi_define_class(env, name, NAPI_AUTO_LENGTH, constructor, nullptr, 0, nullptr, &cls),
                 "napi_define_class"));
  napi_value prototype = nullptr;
  TRY_VOID(check(env, napi_get_named_property(env, cls, "prototype", &prototype), "napi_get_named_property"));
  TRY_VOID(
      check(env, napi_define_properties(env, prototype, members.size(), members.data()), "napi_define_properties"));
  return cls;
}

}  // namespace qnode
