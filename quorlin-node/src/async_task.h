// Promise-returning work on the host's worker pool, in one or more parts.
//
//   JS thread                worker pool                        JS thread
//   queue_task(prepared) ──► part 0: run() ─┐ each part is its   last completion: join(),
//     returns the promise    part 1: run() ─┤ own async work,    then resolve or reject;
//                            ...           ─┘ run side by side   the task is deleted
//                                             when threads are free
//
// Every part is a Node-API async work of its own, so the pool can run the
// parts of one task at the same time; the task keeps no thread, lock or
// timer of its own. Each completion callback (on the JavaScript thread)
// counts the part off, and the last one settles the promise: the first part,
// in part order, that failed or did not run decides the rejection; when all
// succeeded, join() gives the value on the JavaScript thread.
//
// A task owns copies of everything it needs (captured by value in its part
// and join functions); it never refers to a session, so the session may move
// on while the task runs. Every part runs exactly once, join at most once,
// and the promise is settled exactly once, on the JavaScript thread. When
// the environment is torn down, Node runs the queued parts and their
// completions before it goes; a settlement that can no longer reach
// JavaScript is dropped, and the task is released all the same.
#pragma once

#include <node_api.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "napi_util.h"

namespace qnode {

// What a task resolves its promise with: a string or a Buffer.
using TaskValue = std::variant<std::string, base::Bytes>;

// One part of a task, run on a worker thread: no Node-API calls in here, and
// no data that another part of the task writes. A failure rejects the
// promise with an error made exactly like a thrown one.
using TaskPart = std::function<Result<void>()>;

// The value of the task, made on the JavaScript thread once every part has
// succeeded (everything the parts wrote is visible to it).
using TaskJoin = std::function<Result<TaskValue>()>;

struct TaskPlan {
  std::vector<TaskPart> parts;  // at least one
  TaskJoin join;
};

// Creates a promise and queues the parts of `prepared` on the worker pool.
// When `prepared` is a failure (decided on the JavaScript thread before
// queuing), one empty part runs and the failure is handed on to the
// rejection. Fails (for the caller to throw) only when Node-API cannot
// create the promise or the works, or queue the first part; a later part
// that cannot be queued counts as not run, and the parts already queued
// settle the promise with that failure.
Result<napi_value> queue_task(napi_env env, const char* resource_name, Result<TaskPlan> prepared);

}  // namespace qnode
