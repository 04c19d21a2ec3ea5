#include "async_task.h"

#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace qnode {

namespace {

struct Task;

struct Part {
  Task* task = nullptr;
  napi_async_work work = nullptr;
  TaskPart run;
  std::optional<Result<void>> outcome;  // set by execute
  napi_status status = napi_ok;         // of the completion (napi_cancelled: never ran)
};

struct Task {
  napi_deferred deferred = nullptr;
  std::unique_ptr<Part[]> parts;  // fixed in place: each work's data points at its part
  size_t part_count = 0;
  size_t pending = 0;  // parts whose completion has not run yet
  TaskJoin join;
};

void execute(napi_env, void* data) {
  Part& part = *static_cast<Part*>(data);
  // scrypt's working memory is large: a failed allocation rejects the
  // promise instead of ending the process.
  try {
    part.outcome.emplace(part.run());
  } catch (const std::bad_alloc&) {
    part.outcome.emplace(base::fail(HostError{"Out of memory", napi_generic_failure}));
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

HostError not_run(napi_status status) { return HostError{"The asynchronous task did not run", status}; }

// The settlement once every part has completed: the first part that did not
// run or failed decides, otherwise join() gives the value.
Result<napi_value> outcome(napi_env env, Task& task) {
  for (size_t i = 0; i < task.part_count; ++i) {
    Part& part = task.parts[i];
    if (part.status != napi_ok || !part.outcome) return base::fail(not_run(part.status));
    if (!part.outcome->has_value()) return base::fail(std::move(*part.outcome).error());
  }
  return to_host(env, TRY(task.join()));
}

void settle(napi_env env, Task& task) {
  Result<napi_value> settled = [&]() -> Result<napi_value> {
    try {
      return outcome(env, task);
    } catch (const std::bad_alloc&) {
      return base::fail(HostError{"Out of memory", napi_generic_failure});
    }
  }();
  // During environment teardown JavaScript can no longer be reached, and
  // these calls fail; there is nobody left to tell.
  if (settled.has_value()) {
    napi_resolve_deferred(env, task.deferred, settled.value());
  } else {
    napi_reject_deferred(env, task.deferred, rejection(env, settled.error()));
  }
}

void complete(napi_env env, napi_status status, void* data) {
  Part& part = *static_cast<Part*>(data);
  Task* task = part.task;
  part.status = status;
  napi_delete_async_work(env, part.work);
  part.work = nullptr;
  if (--task->pending > 0) return;
  std::unique_ptr<Task> owned(task);
  settle(env, *owned);
}

TaskPlan failing_plan(HostError error) {
  TaskPlan plan;
  plan.parts.push_back([error = std::move(error)]() -> Result<void> { return base::fail(error); });
  return plan;
}

}  // namespace

Result<napi_value> queue_task(napi_env env, const char* resource_name, Result<TaskPlan> prepared) {
  TaskPlan plan = prepared.has_value() ? std::move(prepared).value() : failing_plan(std::move(prepared).error());
  if (plan.parts.empty()) plan.parts.push_back([]() -> Result<void> { return {}; });
  auto task = std::make_unique<Task>();
  task->part_count = plan.parts.size();
  task->parts = std::make_unique<Part[]>(task->part_count);
  task->join = std::move(plan.join);
  for (size_t i = 0; i < task->part_count; ++i) {
    task->parts[i].task = task.get();
    task->parts[i].run = std::move(plan.parts[i]);
  }

  // Until a part is queued, every work created so far is deleted on failure.
  auto delete_works = [&](size_t from) {
    for (size_t i = from; i < task->part_count; ++i) {
      if (task->parts[i].work != nullptr) napi_delete_async_work(env, task->parts[i].work);
      task->parts[i].work = nullptr;
    }
  };
  napi_value promise = nullptr, name = nullptr;
  TRY_VOID(check(env, napi_create_promise(env, &task->deferred, &promise), "napi_create_promise"));
  TRY_VOID(check(env, napi_create_string_utf8(env, resource_name, NAPI_AUTO_LENGTH, &name), "napi_create_string_utf8"));
  for (size_t i = 0; i < task->part_count; ++i) {
    Part& part = task->parts[i];
    napi_status status = napi_create_async_work(env, nullptr, name, execute, complete, &part, &part.work);
    if (status != napi_ok) {
      delete_works(0);
      return base::fail(HostError{"Node-API call failed: napi_create_async_work", status});
    }
  }
  // Completions run on this thread, so none can come before this call returns.
  task->pending = task->part_count;
  for (size_t i = 0; i < task->part_count; ++i) {
    napi_status status = napi_queue_async_work(env, task->parts[i].work);
    if (status == napi_ok) continue;
    if (i == 0) {
      delete_works(0);
      return base::fail(HostError{"Node-API call failed: napi_queue_async_work", status});
    }
    // Parts 0 .. i-1 are under way: they settle the promise, with this part
    // (and the ones after it) counted as not run.
    for (size_t j = i; j < task->part_count; ++j) task->parts[j].status = status;
    delete_works(i);
    task->pending = i;
    break;
  }
  (void)task.release();  // owned by the queued works until the last completion
  return promise;
}

}  // namespace qnode
