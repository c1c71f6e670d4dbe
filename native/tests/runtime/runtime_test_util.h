// Shared pieces of the runtime tests: owned model and runtime handles, the
// CPU backend for a scope, and creation that reports the refusal text.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/native_runtime.h"
#include "support/test_paths.h"
#include "support/tiny_model.h"
#include "tembrisol.h"

namespace tembrisol::test {

struct OwnedModel {
  TembrisolV2Model* model = nullptr;
  OwnedModel() = default;
  explicit OwnedModel(const std::string& path) {
    if (tembrisol_v2_model_open(path.c_str(), &model) != 0) {
      ADD_FAILURE() << "open " << path << ": " << tembrisol_v2_last_error();
      model = nullptr;
    }
  }
  OwnedModel(const OwnedModel&) = delete;
  OwnedModel& operator=(const OwnedModel&) = delete;
  ~OwnedModel() { tembrisol_v2_model_close(model); }
};

struct OwnedRuntime {
  NativeRuntime* runtime = nullptr;
  OwnedRuntime() = default;
  OwnedRuntime(const OwnedRuntime&) = delete;
  OwnedRuntime& operator=(const OwnedRuntime&) = delete;
  ~OwnedRuntime() { tembrisol_v2_qwen_runtime_destroy(runtime); }
  NativeRuntime& operator*() const { return *runtime; }
  NativeRuntime* operator->() const { return runtime; }
};

// Selects a backend for one scope and restores the previous choice.
class BackendScope {
 public:
  explicit BackendScope(int backend) : previous_(tembrisol_backend_active()) {
    tembrisol_backend_select(backend);
  }
  ~BackendScope() { tembrisol_backend_select(previous_); }
  BackendScope(const BackendScope&) = delete;
  BackendScope& operator=(const BackendScope&) = delete;

 private:
  int previous_;
};

inline RuntimeOptions zero_options() {
  RuntimeOptions o;
  std::memset(&o, 0, sizeof o);
  return o;
}

// "" when creation succeeded (the runtime is in out), else the refusal text.
inline std::string create_runtime(const TembrisolV2Model* model, const RuntimeOptions* options,
                                  OwnedRuntime& out) {
  NativeRuntime* rt = nullptr;
  if (tembrisol_v2_qwen_runtime_create(model, options, &rt) != 0) {
    EXPECT_EQ(rt, nullptr);
    return tembrisol_v2_last_error();
  }
  out.runtime = rt;
  return "";
}

inline std::string create_error(const TembrisolV2Model* model, const RuntimeOptions& options) {
  OwnedRuntime rt;
  const std::string text = create_runtime(model, &options, rt);
  return text.empty() ? "(created)" : text;
}

}  // namespace tembrisol::test

#include "backend/gpu/kernel_map.h"

namespace tembrisol::test {

// The required kernels a CPU compile cannot bind yet ("" when it binds them
// all). Prepare refuses until every one exists.
inline std::string missing_required_kernels() {
  char log[512] = {};
  if (tembrisol_gpu_compile("", nullptr, 0, 0, log, sizeof log) == 0) return "";
  std::string missing;
  for (const char* name : v2::kRequiredKernels) {
    if (!tembrisol_gpu_kernel_available(name)) missing += std::string(missing.empty() ? "" : ", ") + name;
  }
  return missing.empty() ? std::string(log) : missing;
}

}  // namespace tembrisol::test
