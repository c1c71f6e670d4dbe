// Until a runtime can be given a device workspace every product runs on the
// host: each hand-over below declines, and a runtime never owns device
// memory to release.
#include "deepseek4/gpu_workspace.h"

#include <algorithm>

#include "deepseek4/runtime.h"

namespace tembrisol::v2 {

bool deepseek4_try_device_matvec(Deepseek4Runtime&, int64_t, const float*, uint32_t, float*, int) {
  return false;
}

bool deepseek4_try_device_batch(Deepseek4Runtime&, const Deepseek4BatchItem*, uint64_t, const float*,
                                uint32_t) {
  return false;
}

bool deepseek4_try_device_query_chain(Deepseek4Runtime&, const Deepseek4Layer&, float*, float*) {
  return false;
}

bool deepseek4_try_device_grouped_output(Deepseek4Runtime&, const Deepseek4Layer&, const float*, float*) {
  return false;
}

void run_deepseek4_cached_experts(Deepseek4Runtime&, uint32_t, const Deepseek4Layer&,
                                  Deepseek4Activations& act) {
  std::fill(act.expert_done.begin(), act.expert_done.end(), uint8_t{0});
}

void release_deepseek4_workspace(Deepseek4Runtime&) noexcept {}

}  // namespace tembrisol::v2
