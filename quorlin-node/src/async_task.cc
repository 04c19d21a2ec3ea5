#include "async_task.h"

#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace qnode {

namespace {

struct Task {
  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;
  std::optional<Result<TaskWork>> prepared;
  std::optional<Result<TaskValue>> outcome;  // set by execute
};

void execute(napi_env, void* data) {
  Task& task = *static_cast<Task*>(data);
  if (task.prepared->ok()) {
    // scrypt's working memory is large: a failed allocation rejects the
    // promise instead of ending the process.
    try {
      task.outcome.emplace(task.prepared->value()());
    } catch (const std::bad_alloc&) {
      task.outcome.emplace(base::fail(HostError{"Out of memory", napi_generic_failure}));
    }
  } else {
    task.outcome.emplace(base::fail(std::move(*task.prepared).error()));
  }
}

Result<napi_value> to_host(napi_env env, TaskValue&& value) {
  if (auto* text = std::get_if<std::string>(&value)) return make_string(env, *text);
  return make_buffer(env, std::move(std::get<base::Bytes>(value)));
}

// The error to reject with; an exception that a failed Node-API call left
// pending is taken instead of the error it could not create.
napi_value rejection(napi_env env, const HostError& error) {
  napi_value value = make_error(env, error);
  if (value == nullptr) napi_get_and_clear_last_exception(env, &value);
  return value;
}

void complete(napi_env env, napi_status status, void* data) {
  std::unique_ptr<Task> task(static_cast<Task*>(data));
  Result<napi_value> settled = [&]() -> Result<napi_value> {
    if (status != napi_ok) return base::fail(HostError{"The asynchronous task did not run", status});
    if (!task->outcome->ok()) return base::fail(std::move(*task->outcome).error());
    return to_host(env, std::move(*task->outcome).value());
  }();
  if (settled.ok()) {
    napi_resolve_deferred(env, task->deferred, settled.value());
  } else {
    napi_reject_deferred(env, task->deferred, rejection(env, settled.error()));
  }
  napi_delete_async_work(env, task->work);
}

}  // namespace

Result<napi_value> queue_task(napi_env env, const char* resource_name, Result<TaskWork> prepared) {
  auto task = std::make_unique<Task>();
  task->prepared.emplace(std::move(prepared));
  napi_value promise = nullptr, name = nullptr;
  TRY(check(env, napi_create_promise(env, &task->deferred, &promise), "napi_create_promise"));
  TRY(check(env, napi_create_string_utf8(env, resource_name, NAPI_AUTO_LENGTH, &name), "napi_create_string_utf8"));
  TRY(check(env, napi_create_async_work(env, nullptr, name, execute, complete, task.get(), &task->work),
            "napi_create_async_work"));
  if (napi_status status = napi_queue_async_work(env, task->work); status != napi_ok) {
    napi_delete_async_work(env, task->work);
    return base::fail(HostError{"Node-API call failed: napi_queue_async_work", status});
  }
  task.release();  // owned by the queued work until complete()
  return promise;
}

}  // namespace qnode
