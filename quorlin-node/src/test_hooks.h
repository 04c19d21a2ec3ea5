// The `__testHooks` export: switches and probes that the tests and the
// benchmarks reach into the add-on with. test_hooks.cc is compiled only
// into builds configured with the CMake option QUORLIN_TEST_HOOKS (the test
// and benchmark builds), never into a release binary, and exports the hooks
// only when the environment variable QUORLIN_TEST_HOOKS is 1 as well.
#pragma once

#include <node_api.h>

#include "napi_util.h"

namespace qnode {

Result<void> export_test_hooks(napi_env env, napi_value exports);

}  // namespace qnode
