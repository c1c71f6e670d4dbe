// The grid width of a launch by name (the forward's and the diffusion
// towers').
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

// ceil(n / width): blocks of `width` items each, as a launch's grid size
// (callers passing it on as an unsigned grid get the same bits).
inline int32_t blocks_of(int64_t n, int64_t width) { return static_cast<int32_t>((n + width - 1) / width); }

}  // namespace tembrisol::v2
