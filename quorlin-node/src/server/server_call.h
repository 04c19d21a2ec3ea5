// The ServerCall class: the signalling server's side of one call
// (quorlin::server::Call) on the add-on's exports.
#pragma once

#include <node_api.h>

#include "napi_util.h"

namespace qnode {

// The class, its constructor kept in the add-on data for ServerCall.restore.
Result<napi_value> define_server_call_class(napi_env env);

}  // namespace qnode
