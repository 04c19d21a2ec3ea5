// Node-API plumbing shared by every member and free function: reading host
// values, building results, and turning failures into thrown host errors.
//
// A member or free function is written as a function of the host's
// arguments that returns its result, and listed once under its name in its
// class's table (session_class.cc, server/server_call.cc) or on the exports:
//
//   Result<napi_value> EncryptOpus(napi_env env, TeskSession& session, napi_value frame) {
//     const BufferArg bytes = TRY(read_buffer_arg(env, frame));  // arguments in order
//     auto sealed = ...core operation on TRY(bytes.bytes())...;
//     TRY(operation_result("Failed to encrypt: ", std::move(sealed)));
//     return ...result...;
//   }
//   ...
//   session_method<EncryptOpus>("encryptOpus"),
//
// The callback made for it (member_callback, function_callback) reads as
// many arguments as the function takes, unwraps the record behind `this`,
// runs the function and throws its failure: respond() throws at most one
// error per call, the operation's, or an exception already pending in the
// host instead.
#pragma once

#include <node_api.h>

#include <array>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"
#include "crypto/aead.h"
#include "quorlin/clock.h"

namespace quorlin::session {
class TeskSession;
}

namespace qnode {

// The core's foundation libraries by their short names.
namespace base = ::quorlin::base;
namespace crypto = ::quorlin::crypto;
namespace diag = ::quorlin::diag;

// A failure as the host will see it: the message and the Node-API status
// whose name becomes the error's `code`.
struct HostError {
  std::string message;
  napi_status status = napi_generic_failure;
};

template <class T>
using Result = base::Result<T, HostError>;

// "InvalidArg", "NumberExpected", ... ("Unknown" for other numbers).
const char* status_name(napi_status status);

HostError invalid_arg(std::string message);

// A failed core operation: prefix + diagnostic text, code GenericFailure.
template <class E>
HostError operation_error(std::string_view prefix, const E& error) {
  return HostError{std::string(prefix) + diag::text(error), napi_generic_failure};
}

// The value of a core operation, or its failure as operation_error() turns
// it into a host error.
template <class T, class E>
Result<T> operation_result(std::string_view prefix, base::Result<T, E>&& result) {
  if (!result.has_value()) return base::fail(operation_error(prefix, result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// The host Error object for a failure (message and `code`), for throwing or
// for rejecting a promise.
napi_value make_error(napi_env env, const HostError& error);

// Throws `error`, or re-throws the exception already pending in the host.
// A failure whose status is napi_pending_exception throws nothing new.
void throw_error(napi_env env, const HostError& error);

// Counts the calls into the add-on that are running on this thread: a call
// can run host code (a getter or a Proxy trap of an argument) that calls the
// add-on again, and may close the session the outer call is working on.
// close() therefore deletes a session record only once no call is running
// (release_session).
class CallDepth {
 public:
  CallDepth();
  ~CallDepth();
  CallDepth(const CallDepth&) = delete;
  CallDepth& operator=(const CallDepth&) = delete;
};

template <class Body>
napi_value respond(napi_env env, Body&& body) {
  CallDepth depth;
  // The core reports failures as values; the one exception that can still
  // reach here is a failed allocation, which must not take the host down.
  try {
    Result<napi_value> result = body();
    if (!result.has_value()) {
      throw_error(env, result.error());
      return nullptr;
    }
    return result.value();
  } catch (const std::bad_alloc&) {
    throw_error(env, HostError{"Out of memory", napi_generic_failure});
    return nullptr;
  }
}

// Checks a Node-API status, describing a failed conversion.
Result<void> check(napi_env env, napi_status status, std::string_view what);

struct Call {
  static constexpr size_t kMaxArgs = 8;
  napi_value this_arg = nullptr;
  std::array<napi_value, kMaxArgs> args{};
  size_t argc = 0;
  napi_value arg(size_t i) const { return args[i]; }
};

// `this` and the first `declared` arguments (absent ones read as undefined).
Result<Call> get_call(napi_env env, napi_callback_info info, size_t declared);
// The same for a class constructor, refusing a call without `new` as the
// host refuses one to its own classes.
Result<Call> get_construct_call(napi_env env, napi_callback_info info, const char* class_name, size_t declared);

// The session record behind `this`, refusing anything that is not a
// TESKSession object, and a closed session with kSessionClosedMessage.
Result<quorlin::session::TeskSession*> unwrap_session(napi_env env, napi_value this_arg);

// What every member of a session that close() released throws.
inline constexpr const char* kSessionClosedMessage = "Failed to use session: SessionClosed";

// close(): detaches the record from the TESKSession object `this` and
// deletes it (its secrets wipe themselves as they are destroyed): at once
// when close() is the only call running, else as soon as the outermost call
// returns, which may still be working on the record. A session closed
// before is left as it is.
Result<void> release_session(napi_env env, napi_value this_arg);

// --- reading host values ----------------------------------------------------

bool is_nullish(napi_env env, napi_value value);  // undefined or null
Result<uint32_t> read_u32(napi_env env, napi_value value);
Result<int32_t> read_i32(napi_env env, napi_value value);
// An unsigned 32-bit read that must fit 16 bits ("Failed to convert u32 to u16").
Result<uint16_t> read_u16(napi_env env, napi_value value);
Result<bool> read_bool(napi_env env, napi_value value);
Result<std::string> read_string(napi_env env, napi_value value);

// --- borrowed buffers ---------------------------------------------------------
//
// The bytes of a buffer argument are the host's memory, read in place. Host
// code that runs while they are in use (a getter or Proxy trap reached by a
// property or element read, a setter on a prototype) can detach the buffer
// (ArrayBuffer transfer, structuredClone with transfer), shrink its resizable
// ArrayBuffer or drop the last reference to it, and a pointer taken before
// would then read freed memory. Every member and free function therefore
// follows one rule:
//
//   1. Arguments are read in their order. A buffer argument is only checked
//      in its turn (read_buffer_arg, which runs no host code), so that its
//      conversion failure keeps its place among the others.
//   2. Its bytes are looked up (BufferArg::bytes) only after the last
//      Node-API call that can run host code (napi_get_property and its
//      element and named forms, setting a property of a host object, calling
//      a function), that is after every argument has been read, and they are
//      used by the core before any such call is made again; results are
//      built only once the core is done with them.
//   3. Bytes wanted for longer, or read between such calls, are copied at
//      once (read_buffer_copy).
//
// The other readers here (numbers, booleans, strings, typeof, array checks
// and lengths) never convert or call into host code. A buffer detached
// before its bytes are looked up reads as empty, as it does in JavaScript.
class BufferArg {
 public:
  // The bytes as they are now; see the rule above for how long they hold.
  Result<base::ByteView> bytes() const;
  // Asks the processor's cache for the first and last lines of the bytes
  // where they were when checked, so that a frame just received is on its
  // way in while the other arguments are read. Only a hint: nothing is read
  // through it, and a prefetch of memory since freed is harmless.
  void prefetch() const;

 private:
  friend Result<BufferArg> read_buffer_arg(napi_env env, napi_value value);
  BufferArg(napi_env env, napi_value value, base::ByteView checked) : env_(env), value_(value), checked_(checked) {}

  napi_env env_;
  napi_value value_;
  base::ByteView checked_;
};

// A buffer argument (any value Node-API's buffer query accepts), checked only.
Result<BufferArg> read_buffer_arg(napi_env env, napi_value value);
// A buffer argument's bytes, copied at once.
Result<base::Bytes> read_buffer_copy(napi_env env, napi_value value);

// An enumeration argument (MediaType, Codec, ProposalsOperationType): a
// signed 32-bit number from 0 to count - 1. A failed conversion reads
// "Failed to convert napi value into enum `Name`. <code>, <text>" with the
// conversion's code; any other number "value `n` does not match any variant
// of enum `Name`" (InvalidArg). Inline, as frames read one per call; the
// refusal is made out of line.
[[gnu::cold]] HostError enum_error(napi_env env, napi_value value, napi_status status, int32_t number,
                                   std::string_view name);
inline Result<int32_t> read_enum(napi_env env, napi_value value, std::string_view name, int32_t count) {
  int32_t number = 0;
  const napi_status status = napi_get_value_int32(env, value, &number);
  if (status == napi_ok && number >= 0 && number < count) [[likely]] {
    return number;
  }
  return base::fail(enum_error(env, value, status, number, name));
}

// A decimal identifier, or InvalidArg with `message` ("Invalid user id").
Result<uint64_t> parse_id(const std::string& text, const char* message);

// An identifier argument read in its turn: a string (else the conversion's
// refusal, as read_string gives it), taken as a decimal identifier as
// parse_id takes its text; parse_id on it then gives the identifier or the
// refusal, where the member checks it after its other arguments.
struct IdArg {
  std::optional<uint64_t> id;  // none: not a decimal identifier
};
Result<IdArg> read_id_arg(napi_env env, napi_value value);
Result<uint64_t> parse_id(const IdArg& arg, const char* message);

// --- building host values ---------------------------------------------------

Result<napi_value> make_undefined(napi_env env);
Result<napi_value> make_null(napi_env env);
Result<napi_value> make_bool(napi_env env, bool value);
Result<napi_value> make_u32(napi_env env, uint32_t value);
Result<napi_value> make_i32(napi_env env, int32_t value);
Result<napi_value> make_string(napi_env env, std::string_view value);
Result<napi_value> make_bigint(napi_env env, uint64_t value);
Result<napi_value> make_object(napi_env env);
Result<void> set_property(napi_env env, napi_value object, const char* key, napi_value value);

// A new Buffer owning `bytes`: handed over without a copy as an external
// buffer, or copied where the runtime refuses external buffers.
Result<napi_value> make_buffer(napi_env env, base::Bytes&& bytes);
// The same for secret bytes, which are wiped when the host releases them.
Result<napi_value> make_buffer(napi_env env, base::SecretBytes&& bytes);

// --- classes and functions ---------------------------------------------------

// A prototype member: a method, or a getter.
napi_property_descriptor method_property(const char* name, napi_callback callback);
napi_property_descriptor getter_property(const char* name, napi_callback callback);

// A class whose members go on the prototype as plain properties rather than
// through the class template, whose receiver check would refuse a foreign
// `this` before the member runs; each member's unwrap gives that refusal
// its own text.
Result<napi_value> define_class(napi_env env, const char* name, napi_callback constructor,
                                std::span<const napi_property_descriptor> members);

namespace detail {

// How many host arguments a member body (env, record, arguments...) or a
// function body (env, arguments...) takes: each one a napi_value.
template <class Body>
struct MemberArity;
template <class Record, class... Args>
struct MemberArity<Result<napi_value> (*)(napi_env, Record&, Args...)> {
  static_assert((std::is_same_v<Args, napi_value> && ...), "member arguments are napi_values");
  static constexpr size_t value = sizeof...(Args);
};

template <class Body>
struct FunctionArity;
template <class... Args>
struct FunctionArity<Result<napi_value> (*)(napi_env, Args...)> {
  static_assert((std::is_same_v<Args, napi_value> && ...), "function arguments are napi_values");
  static constexpr size_t value = sizeof...(Args);
};

template <auto Body, class Record, size_t... I>
Result<napi_value> call_member(napi_env env, Record& record, const Call& call, std::index_sequence<I...>) {
  return Body(env, record, call.arg(I)...);
}

template <auto Body, size_t... I>
Result<napi_value> call_function(napi_env env, const Call& call, std::index_sequence<I...>) {
  return Body(env, call.arg(I)...);
}

}  // namespace detail

// The callback of a member: `this` unwrapped by `Unwrap` (which refuses a
// foreign or released receiver with its class's text), then the body with
// the arguments it declares.
template <auto Unwrap, auto Body>
napi_value member_callback(napi_env env, napi_callback_info info) {
  constexpr size_t kArity = detail::MemberArity<decltype(Body)>::value;
  static_assert(kArity <= Call::kMaxArgs, "too many arguments");
  return respond(env, [&]() -> Result<napi_value> {
    const Call call = TRY(get_call(env, info, kArity));
    auto* record = TRY(Unwrap(env, call.this_arg));
    return detail::call_member<Body>(env, *record, call, std::make_index_sequence<kArity>());
  });
}

// The callback of a free function: the body with the arguments it declares.
template <auto Body>
napi_value function_callback(napi_env env, napi_callback_info info) {
  constexpr size_t kArity = detail::FunctionArity<decltype(Body)>::value;
  static_assert(kArity <= Call::kMaxArgs, "too many arguments");
  return respond(env, [&]() -> Result<napi_value> {
    const Call call = TRY(get_call(env, info, kArity));
    return detail::call_function<Body>(env, call, std::make_index_sequence<kArity>());
  });
}

// Table entries of a class whose records `Unwrap` finds.
template <auto Unwrap, auto Body>
napi_property_descriptor class_method(const char* name) {
  return method_property(name, member_callback<Unwrap, Body>);
}
template <auto Unwrap, auto Body>
napi_property_descriptor class_getter(const char* name) {
  return getter_property(name, member_callback<Unwrap, Body>);
}

// A function property of `object` (an export, a static member).
Result<void> export_function(napi_env env, napi_value object, const char* name, napi_callback callback);

// --- frame results ------------------------------------------------------------
//
// The core writes a frame result (encrypt, decrypt) straight into the memory
// of the Buffer it becomes. Creating an ArrayBuffer for every frame costs the
// host several times the cipher work of a small frame (its memory is
// allocated, tracked and swept one by one), so results of up to
// kPooledResultMax bytes are views, 8-byte aligned, of an ArrayBuffer of
// kResultSlabSize bytes that the environment's results share, as Node's own
// pool serves Buffer.allocUnsafe, Buffer.from and Buffer.concat (a result's
// `buffer` is then the shared one: mind byteOffset before transferring it).
// Larger results get a Buffer of their own. Encrypted and plain frames come
// from different slabs, so that the memory of a frame bound for the network
// never holds plaintext.
constexpr size_t kPooledResultMax = 4096;
constexpr size_t kResultSlabSize = 64 * 1024;

enum class ResultPool { kEncrypted, kPlain };

class ResultBuffer {
 public:
  ResultBuffer(napi_env env, ResultPool pool) : env_(env), pool_(pool) {}
  // Memory reserved in a slab but never made a Buffer (the operation
  // failed) goes back to the slab.
  ~ResultBuffer();
  ResultBuffer(const ResultBuffer&) = delete;
  ResultBuffer& operator=(const ResultBuffer&) = delete;

  // Writable memory for a result of exactly `size` bytes, replacing what an
  // earlier call gave; none when the runtime cannot provide it (status()
  // then says why). Runs no host code, so that the core can read host
  // buffers in place meanwhile.
  std::optional<base::MutableByteView> reserve(size_t size);
  // A host error when reserve could not provide the memory.
  Result<void> status() const { return check(env_, status_, what_); }
  // The Buffer of the memory last reserved. A pooled result's view is made
  // by the host's Buffer.from, which runs host code: call this only once the
  // core is done with host buffers.
  Result<napi_value> buffer();

 private:
  napi_env env_;
  ResultPool pool_;
  napi_status status_ = napi_ok;
  const char* what_ = "";
  napi_value own_ = nullptr;   // a Buffer of its own, or
  napi_value slab_ = nullptr;  // the shared ArrayBuffer the result is carved from
  uint8_t* slab_data_ = nullptr;
  size_t offset_ = 0;
  size_t size_ = 0;
  bool made_ = false;
};

// --- per-environment data ---------------------------------------------------

// An ArrayBuffer that small results are carved from (see ResultBuffer).
struct ResultSlab {
  napi_ref array_buffer = nullptr;
  uint8_t* data = nullptr;
  size_t used = 0;
};

// A session that unwrap_session found: a weak reference to its object, and
// the record behind it, which lives as long as the object unless close()
// releases it (and forgets it here first).
struct KnownSession {
  napi_ref object = nullptr;
  quorlin::session::TeskSession* record = nullptr;
};

// State of one instance of the add-on (one per main thread or worker).
struct AddonData {
  napi_ref session_constructor = nullptr;
  // The sessions unwrapped last, most recent first: a member called on one of
  // them again finds the record by the object's identity, without the type
  // tag and wrap lookups (each a private-property read on the object).
  std::array<KnownSession, 2> known_sessions{};
  napi_ref server_call_constructor = nullptr;
  // Test hooks: copy result buffers as if external buffers were refused, and
  // a manual clock that sessions can be switched to.
  bool force_buffer_copy = false;
  uint64_t external_buffers = 0;  // result buffers handed over without a copy
  uint64_t copied_buffers = 0;    // result buffers copied
  std::shared_ptr<quorlin::ManualClock> manual_clock;
  std::shared_ptr<quorlin::ManualWallClock> manual_wall_clock;
  // The benchmark floors: the AES-128-GCM cipher of sealFloor and openFloor
  // (a ready key), and the counter of the IVs sealFloor seals under.
  std::optional<crypto::Aes128Gcm> floor_cipher;
  uint32_t floor_counter = 0;
  // Test hook: the scrypt lanes (bit i for lane i) that the next pairwise
  // task fails as if their tables could not be allocated.
  uint32_t failing_pairwise_lanes = 0;
  // Small frame results: one slab per ResultPool, and the host's Buffer.from
  // that makes views of them (looked up on first use).
  std::array<ResultSlab, 2> result_slabs{};
  napi_ref buffer_from = nullptr;
};

AddonData* addon_data(napi_env env);

}  // namespace qnode
