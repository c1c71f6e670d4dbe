// f32 runs to the grid codebook types IQ2_XS and IQ3_XXS and to IQ4_XS, with
// optional importance weights per input column. Same entry contract as the
// K-quant quantizers: count a whole number of 256-value blocks, no state.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

// Importance values of one run: value p of the run (e = first_element + p)
// has importance values[e % columns + columns * (e / elements_per_expert)],
// the second term only when elements_per_expert is not 0. Present only when
// values is not null and columns is not 0.
struct ImportanceSlice {
  const float* values = nullptr;
  uint64_t columns = 0;
  uint64_t elements_per_expert = 0;
  uint64_t first_element = 0;
};

void quantize_to_iq2xs(const float* source, uint64_t count, uint8_t* destination,
                       const float* importance, uint64_t columns, uint64_t elements_per_expert,
                       uint64_t first_element);
void quantize_to_iq3xxs(const float* source, uint64_t count, uint8_t* destination,
                        const float* importance, uint64_t columns, uint64_t elements_per_expert,
                        uint64_t first_element);
void quantize_to_iq4xs(const float* source, uint64_t count, uint8_t* destination,
                       const float* importance, uint64_t columns, uint64_t elements_per_expert,
                       uint64_t first_element);

// One weight per value of a group of n values starting at run position p0:
// sqrt(x^2 + sigma2), times the importance when the group has any positive
// importance.
void importance_weights(uint64_t p0, const float* x, int n, float sigma2,
                        const ImportanceSlice* slice, float* weights);

// Index of the kIq4nlValues level nearest to y; of two equally near levels
// the lower index.
int nearest_iq4nl(float y);

// For every point of the lattice of grid levels, the 8 nearest grid entries
// (ascending squared distance, lower index first on ties).
struct Iq2xsNeighbours {
  uint8_t levels[3];               // distinct grid bytes, ascending
  uint16_t neighbours[6561][8];    // point: element k is base-3 digit k
  alignas(16) float grid_values[512][8];  // the grid bytes as floats, for scoring
  alignas(16) float midpoints[4];         // between neighbouring levels, padded with +inf
};
struct Iq3xxsNeighbours {
  uint8_t levels[8];
  uint8_t neighbours[4096][8];     // point: element k is bits 3k .. 3k + 2
  alignas(16) float grid_values[256][4];
  alignas(16) float midpoints[8];
};
void build_iq2xs_neighbours(Iq2xsNeighbours& table);
void build_iq3xxs_neighbours(Iq3xxsNeighbours& table);
// The process-wide tables, built by the first caller (others wait).
const Iq2xsNeighbours& iq2xs_neighbours();
const Iq3xxsNeighbours& iq3xxs_neighbours();

// Best grid entry for 8 magnitudes at scale s among the listed neighbours of
// their nearest lattice point.
uint16_t find_iq2xs_grid_point(const float* magnitudes, const float* weights, float scale);
// Two entries of the IQ3_XXS grid, one per 4 of the 8 magnitudes.
void find_iq3xxs_grid_points(const float* magnitudes, const float* weights, float scale,
                             uint8_t* indices);

}  // namespace tembrisol::v2
