// Physical cores the process may run on, from the sysfs topology.
#pragma once

namespace tembrisol::v2::platform {

// Distinct (package, core) pairs among the logical processors of the
// process's affinity mask; 0 when none can be read.
int physical_core_count() noexcept;

}  // namespace tembrisol::v2::platform
