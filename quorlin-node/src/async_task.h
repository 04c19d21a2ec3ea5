// Promise-returning work on the host's worker pool.
//
//   JS thread                         worker pool                  JS thread
//   queue_task(prepared) ──────────►  execute: work() (or hand on ──► complete: resolve or
//     returns the promise              the failure decided before)     reject, delete the work
//
// A task owns copies of everything it needs (captured by value in its work
// function); it never refers to a session, so the session may move on while
// the task runs. The work runs exactly once, and the promise is settled
// exactly once, on the JavaScript thread.
#pragma once

#include <node_api.h>

#include <functional>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "napi_util.h"

namespace qnode {

// What a task resolves its promise with: a string or a Buffer.
using TaskValue = std::variant<std::string, base::Bytes>;

// The work of a task, run on a worker thread: no Node-API calls in here. A
// failure rejects the promise with an error made exactly like a thrown one.
using TaskWork = std::function<Result<TaskValue>()>;

// Creates a promise and queues `prepared` on the worker pool. When
// `prepared` is a failure (decided on the JavaScript thread before queuing),
// the task only hands that failure on to the rejection. Fails (for the caller
// to throw) only when Node-API cannot create the promise or the work.
Result<napi_value> queue_task(napi_env env, const char* resource_name, Result<TaskWork> prepared);

}  // namespace qnode
