// Creating a Bailing runtime from an opened "bailingmoe3" model: geometry,
// every weight bound by name (with its shape checked against the geometry),
// the decoded attn_kv_b of every MLA layer, every slot's caches at full
// capacity, the optional nextn draft block, and the host or GPU placement.
#pragma once

#include <cstdint>
#include <memory>

#include "bailing/records.h"

namespace tembrisol::v2 {

// Throws with the reason; nothing built survives a failure.
std::unique_ptr<BailingRuntime> create_bailing_runtime(const TembrisolV2Model* model, uint32_t capacity,
                                                       uint32_t slot_count);

// Deletes a runtime: the GPU state's device memory first. Never throws.
void destroy_bailing_runtime(BailingRuntime* runtime) noexcept;

}  // namespace tembrisol::v2
