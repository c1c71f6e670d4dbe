// Launch and device-region arithmetic shared by the forward, the vision tower
// and the diffusion towers: a launch's grid width and the 256-byte rounding
// of device regions.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

// ceil(n / width): blocks of `width` items each, as a launch's grid size
// (callers passing it on as an unsigned grid get the same bits).
inline int32_t blocks_of(int64_t n, int64_t width) { return static_cast<int32_t>((n + width - 1) / width); }

// Device regions start on 256-byte boundaries.
inline uint64_t round_up_256(uint64_t v) { return (v + 255) / 256 * 256; }

}  // namespace tembrisol::v2
