/*
 * Runs the integer fast paths of the batched CPU MoE. The code first decides which integer path a
 * call may take, then quantizes the call's activation rows once into the calling thread's
 * thread-local buffers, and optionally also quantizes the grouped hidden rows for the down stage.
 * After that, each work item turns up to 16 weight rows into integer codes in that worker's own
 * thread-local tiles, and runs the VNNI dot kernels against the activations of every row routed to
 * the expert. RowTileState only points into the calling thread's buffers, so it stays valid until
 * that thread next prepares a call.
 */
#include "runtime/experts/row_tiles.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/environment.h"
#include "quant/cpu_features.h"
#include "quant/ggml_types.h"
#include "quant/iq1s_int8_rows.h"
#include "quant/iq4nl_int8_rows.h"
#include "quant/row_kernels.h"
#include "quant/rows_i16_vnni.h"
#include "quant/small_floats.h"
#include "runtime/experts/host_jobs.h"
#include "runtime/experts/moe_profile.h"

namespace tembrisol::v2 {

namespace {

// Most weight rows per item; an item with more rows is declined and takes the float tiles.
constexpr int32_t kTile = 16;
// Length of a weight and activation quantization block along H; eligibility requires H to be a
// whole number of these blocks.
constexpr int32_t kBlock = 256;

// Each switch keeps only the first character of its variable and is read once, on the first call
// of tile_switches.
struct TileSwitches {
  char rows_i16 = env_first_char("TEMBRISOL_ROWS_I16");
  char rows_q8 = env_first_char("TEMBRISOL_ROWS_Q8");
  char rows_q8_down = env_first_char("TEMBRISOL_ROWS_Q8_DOWN");
  char q8 = env_first_char("TEMBRISOL_Q8_ACTIVATIONS");
};
const TileSwitches& tile_switches() {
  static const TileSwitches s;
  return s;
}

// Every decoded value of these types is a whole multiple of d / c, c the
// type's constant, so their 16-bit codes are exact; 0 for other types.
float i16_constant(GgmlType t) {
  // A return of 0 makes a gate or up type ineligible for RowsI16 in row_tile_eligibility.
  switch (t) {
    case GgmlType::IQ2_XXS:
    case GgmlType::IQ2_XS:
    case GgmlType::IQ1_S:
    case GgmlType::IQ2_S:
      return 8.0f;
    case GgmlType::IQ3_XXS:
      return 4.0f;
    case GgmlType::IQ3_S:
    case GgmlType::IQ4_XS:
      return 1.0f;
    default:
      return 0.0f;
  }
}

// Activation codes of the calling thread (one cpu_moe_rows call at a time).
struct ActivationBuffers {
  std::vector<int16_t> i16;
  std::vector<uint8_t> u8;
  std::vector<float> scales, sums;
  std::vector<uint8_t> hidden_u8;
  std::vector<float> hidden_scale_values;
  std::vector<const uint8_t*> hidden_codes;
  std::vector<const float*> hidden_scales;
};
// thread_local: the pointers that prepare_row_tiles returns belong to the calling thread, and its
// next prepare overwrites them.
ActivationBuffers& activation_buffers() {
  thread_local ActivationBuffers b;
  return b;
}

// Weight tile of one role on a worker thread.
struct RoleTile {
  std::vector<float> decoded;   // 16 x H
  std::vector<int16_t> codes;   // 16 x H
  std::vector<float> scales, inverses;  // 16 x H / 256
};
struct WorkerTiles {
  RoleTile role[2];
  std::vector<const int16_t*> act_codes;
  std::vector<const float*> act_scales;
  std::vector<const uint8_t*> act_u8;
  std::vector<const float*> act_sums;
  std::vector<int8_t> expanded;
  std::vector<float> expanded_scales, deltas;
  std::vector<int32_t> corrections;
  std::vector<float> reference;
};
// Per worker and reused from item to item; resize keeps capacity, so once the buffers have grown,
// later items allocate nothing.
WorkerTiles& worker_tiles() {
  thread_local WorkerTiles w;
  return w;
}

// Counts every mismatch the self-check finds, although only the first eight are printed.
std::atomic<uint64_t> g_i16_mismatches{0};

// Steps 1 and 2 of the rows_i16 path for one role: per-block scales d / c and
// their inverses, the decoded rows and their 16-bit codes.
void convert_i16_tile(RoleTile& t, const uint8_t* slice, GgmlType type, int32_t H, int32_t r0, int32_t n) {
  // Each 256-value block starts with a half-precision scale d, read from its first two bytes. The
  // tile stores d / c as the code scale and c / d as the inverse. For example, IQ3_XXS (c = 4)
  // with d = 0.5 gives scale 0.125 and inverse 8. A zero d gets inverse 0, which avoids a division
  // by zero.
  const int32_t blocks = H / kBlock;
  const float c = i16_constant(type);
  const uint64_t block_bytes = tensor_row_bytes(type, kBlock, nullptr);
  t.decoded.resize(static_cast<size_t>(n) * H);
  t.codes.resize(static_cast<size_t>(n) * H);
  t.scales.resize(static_cast<size_t>(n) * blocks);
  t.inverses.resize(static_cast<size_t>(n) * blocks);
  for (int32_t k = 0; k < n; ++k) {
    // Rows of an expert slice lie back to back, each holding blocks × block_bytes bytes, so row r0
    // + k starts at that multiple.
    const uint8_t* row = slice + static_cast<uint64_t>(r0 + k) * blocks * block_bytes;
    for (int32_t l = 0; l < blocks; ++l) {
      uint16_t bits;
      std::memcpy(&bits, row + static_cast<uint64_t>(l) * block_bytes, 2);
      const float d = qwen_half_value(bits);
      t.scales[static_cast<size_t>(k * blocks + l)] = d / c;
      t.inverses[static_cast<size_t>(k * blocks + l)] = d != 0.0f ? c / d : 0.0f;
    }
    decode_row_f32(slice, type, H, static_cast<uint64_t>(r0 + k), t.decoded.data() + static_cast<int64_t>(k) * H);
  }
  // Multiplies each decoded value by its block's inverse; for these types the product is an exact
  // integer code.
  quantize_rows_i16(t.decoded.data(), t.inverses.data(), n, H, t.codes.data());
}

// The self-check of TEMBRISOL_ROWS_I16=2: the float dots of the decoded rows
// against the integer results; the first eight mismatches of the process are
// printed.
void check_i16_tile(WorkerTiles& w, const RoleTile& t, int role, GgmlType type, int32_t e, int32_t r0, int32_t n,
                    const float* const* inputs, const int32_t* assignments, int32_t m, int32_t top_k,
                    const RowTileState& state, const float* got) {
  // The reference is the float dot of the decoded weight rows with the unquantized inputs. A
  // result counts as a mismatch when it is off by more than 0.001 × (|ref| + 1), for example 0.011
  // for ref = 10.
  const int32_t H = state.hidden, blocks = H / kBlock;
  w.reference.resize(static_cast<size_t>(n) * m);
  f32_rows_dot_vectors(t.decoded.data(), n, inputs, m, H, w.reference.data());
  for (int32_t k = 0; k < n; ++k) {
    for (int32_t j = 0; j < m; ++j) {
      const float ref = w.reference[static_cast<size_t>(k * m + j)], value = got[k * m + j];
      if (!(std::fabs(value - ref) > 0.001f * (std::fabs(ref) + 1.0f))) continue;
      // fetch_add returns the previous count, so only counts 0 through 7 reach the print, even
      // when several threads check at once.
      if (g_i16_mismatches.fetch_add(1) >= 8) continue;
      // Assignment indices run token-major over top_k choices, so dividing by top_k gives the
      // token; assignment 7 with top_k 4 is token 1.
      const int32_t token = assignments[j] / top_k;
      const float d = t.scales[static_cast<size_t>(k * blocks)] * i16_constant(type);
      std::fprintf(stderr,
                   "[rows_i16] mismatch role=%d type=%u expert=%d row=%d occ=%d/%d token=%d got=%g f32=%g d0=%g "
                   "inv0=%g scale0=%g act_scale0=%g\n",
                   role, static_cast<unsigned>(type), e, r0 + k, j, m, token, static_cast<double>(value),
                   static_cast<double>(ref), static_cast<double>(d),
                   static_cast<double>(t.inverses[static_cast<size_t>(k * blocks)]),
                   static_cast<double>(t.scales[static_cast<size_t>(k * blocks)]),
                   static_cast<double>(state.scales[static_cast<int64_t>(token) * blocks]));
    }
  }
}

}  // namespace

uint64_t rows_i16_mismatches() { return g_i16_mismatches.load(); }

// Requires AVX-512 VNNI, no direct quant and H divisible by 256. RowsQ8 is tried first and needs
// the exact IQ1_S/IQ1_S/IQ4_NL triple with F divisible by 64. Its switches disable it only when
// they are exactly "0", and the down stage turns on only with "1". RowsI16 looks only at the gate
// and up types; down always stays on the float path.
RowTileEligibility row_tile_eligibility(const RoutedExpertTensors& x, uint32_t features, bool direct_quant) {
  const TileSwitches& s = tile_switches();
  RowTileEligibility out;
  if ((features & kCpuAvx512Vnni) == 0 || direct_quant || x.hidden % kBlock != 0) return out;
  const GgmlType tg = x.type[kExpertGate], tu = x.type[kExpertUp], td = x.type[kExpertDown];
  if (tg == GgmlType::IQ1_S && tu == GgmlType::IQ1_S && td == GgmlType::IQ4_NL && x.width % 64 == 0 &&
      s.rows_q8 != '0' && s.q8 != '0') {
    out.mode = RowTileMode::RowsQ8;
    out.rows_q8_down = s.rows_q8_down == '1';
    return out;
  }
  if (i16_constant(tg) != 0.0f && i16_constant(tu) != 0.0f && s.rows_i16 != '0') out.mode = RowTileMode::RowsI16;
  return out;
}

// With None, only mode and hidden are set and every pointer stays null. RowsI16 stores 16-bit
// codes and one scale per 256-value block. RowsQ8 stores biased 8-bit codes, the same per-block
// scales, and one sum per 32 values. Each row writes only its own slices, so the parallel rows do
// not overlap.
RowTileState prepare_row_tiles(RowTileMode mode, const float* x, int32_t rows, int32_t hidden, int threads) {
  RowTileState state;
  state.mode = mode;
  state.hidden = hidden;
  if (mode == RowTileMode::None) return state;
  ActivationBuffers& b = activation_buffers();
  const int32_t blocks = hidden / kBlock;
  b.scales.resize(static_cast<size_t>(rows) * blocks);
  if (mode == RowTileMode::RowsI16) {
    b.i16.resize(static_cast<size_t>(rows) * hidden);
    host_for(threads, rows, [&](int64_t r) {
      quantize_i16_blocks256(x + r * hidden, hidden, b.i16.data() + r * hidden, b.scales.data() + r * blocks);
    });
    state.i16 = b.i16.data();
  } else {
    b.u8.resize(static_cast<size_t>(rows) * hidden);
    b.sums.resize(static_cast<size_t>(rows) * (hidden / 32));
    host_for(threads, rows, [&](int64_t r) {
      quantize_u8_blocks256(x + r * hidden, hidden, b.u8.data() + r * hidden, b.scales.data() + r * blocks,
                            b.sums.data() + r * (hidden / 32));
    });
    state.u8 = b.u8.data();
    state.sums = b.sums.data();
  }
  state.scales = b.scales.data();
  return state;
}

void prepare_row_tiles_down(RowTileState& state, bool down, const float* const* hiddens, int32_t count, int32_t width,
                            int threads) {
  // Width and the down flag are reset on every call, so a state from an earlier call never keeps a
  // stale down stage; the flag becomes true only after the quantization below has run.
  state.width = width;
  state.down = false;
  if (!down || state.mode != RowTileMode::RowsQ8 || width % 64 != 0) return;
  ActivationBuffers& b = activation_buffers();
  b.hidden_u8.resize(static_cast<size_t>(count) * width);
  // Per grouped assignment this stores width bytes of codes and width / 4 scale values, for
  // example 4096 codes and 1024 scales when width is 4096.
  b.hidden_scale_values.resize(static_cast<size_t>(count) * (width / 4));
  b.hidden_codes.resize(static_cast<size_t>(count));
  b.hidden_scales.resize(static_cast<size_t>(count));
  host_for(threads, count, [&](int64_t j) {
    uint8_t* codes = b.hidden_u8.data() + j * width;
    float* scales = b.hidden_scale_values.data() + j * (width / 4);
    quantize_u8_blocks32(hiddens[j], width, codes, scales);
    b.hidden_codes[static_cast<size_t>(j)] = codes;
    b.hidden_scales[static_cast<size_t>(j)] = scales;
  });
  state.hidden_codes = b.hidden_codes.data();
  state.hidden_scales = b.hidden_scales.data();
  state.down = true;
}

// Declines (returns false) when there is no integer mode, when at most two assignments share the
// expert, or when the item has more than 16 rows. In each of these cases the caller runs the float
// tile instead.
bool row_tiles_gate_up(const RowTileState& state, const RoutedExpertTensors& x, int32_t e, int32_t r0, int32_t n,
                       const float* const* inputs, const int32_t* assignments, int32_t m, int32_t top_k, float* g,
                       float* u, bool profile, uint64_t* dequant_end) {
  if (state.mode == RowTileMode::None || m <= 2 || n > kTile) return false;
  WorkerTiles& w = worker_tiles();
  const int32_t H = state.hidden, blocks = H / kBlock;
  const uint32_t expert = static_cast<uint32_t>(e);
  const uint8_t* gate = x.slice(kExpertGate, expert);
  const uint8_t* up = x.slice(kExpertUp, expert);
  if (state.mode == RowTileMode::RowsI16) {
    convert_i16_tile(w.role[0], gate, x.type[kExpertGate], H, r0, n);
    convert_i16_tile(w.role[1], up, x.type[kExpertUp], H, r0, n);
    // The timestamp is taken after both roles are converted and before any dot, which separates
    // the dequant time from the gemm time.
    if (profile) *dequant_end = moe_profile_now_ns();
    w.act_codes.resize(static_cast<size_t>(m));
    w.act_scales.resize(static_cast<size_t>(m));
    // Points each grouped assignment at its token's codes and scales; several assignments of one
    // token share the same rows.
    for (int32_t j = 0; j < m; ++j) {
      const int64_t token = assignments[j] / top_k;
      w.act_codes[static_cast<size_t>(j)] = state.i16 + token * H;
      w.act_scales[static_cast<size_t>(j)] = state.scales + token * blocks;
    }
    rows_i16_dot_vnni(w.role[0].codes.data(), w.role[0].scales.data(), n, w.act_codes.data(), w.act_scales.data(), m,
                      H, g);
    rows_i16_dot_vnni(w.role[1].codes.data(), w.role[1].scales.data(), n, w.act_codes.data(), w.act_scales.data(), m,
                      H, u);
    // Runs the float self-check only under TEMBRISOL_ROWS_I16=2, after both integer results are
    // written.
    if (tile_switches().rows_i16 == '2') {
      check_i16_tile(w, w.role[0], 0, x.type[kExpertGate], e, r0, n, inputs, assignments, m, top_k, state, g);
      check_i16_tile(w, w.role[1], 1, x.type[kExpertUp], e, r0, n, inputs, assignments, m, top_k, state, u);
    }
    return true;
  }
  // RowsQ8: IQ1_S rows expanded to signed bytes against biased activations.
  w.expanded.resize(static_cast<size_t>(2 * kTile) * H);
  w.expanded_scales.resize(static_cast<size_t>(2 * kTile) * blocks);
  w.corrections.resize(static_cast<size_t>(2 * kTile) * blocks);
  w.deltas.resize(static_cast<size_t>(2 * kTile) * blocks * 8);
  const int64_t half = static_cast<int64_t>(kTile);
  expand_iq1s_rows_i8(gate, H, static_cast<uint64_t>(r0), n, w.expanded.data(), w.expanded_scales.data(),
                      w.corrections.data(), w.deltas.data());
  expand_iq1s_rows_i8(up, H, static_cast<uint64_t>(r0), n, w.expanded.data() + half * H,
                      w.expanded_scales.data() + half * blocks, w.corrections.data() + half * blocks,
                      w.deltas.data() + half * blocks * 8);
  if (profile) *dequant_end = moe_profile_now_ns();
  w.act_u8.resize(static_cast<size_t>(m));
  w.act_scales.resize(static_cast<size_t>(m));
  w.act_sums.resize(static_cast<size_t>(m));
  for (int32_t j = 0; j < m; ++j) {
    const int64_t token = assignments[j] / top_k;
    w.act_u8[static_cast<size_t>(j)] = state.u8 + token * H;
    w.act_scales[static_cast<size_t>(j)] = state.scales + token * blocks;
    w.act_sums[static_cast<size_t>(j)] = state.sums + token * (H / 32);
  }
  rows_q8_dot_b256_vnni(w.expanded.data(), w.expanded_scales.data(), w.corrections.data(), w.deltas.data(), n,
                        w.act_u8.data(), w.act_scales.data(), w.act_sums.data(), m, H, g);
  rows_q8_dot_b256_vnni(w.expanded.data() + half * H, w.expanded_scales.data() + half * blocks,
                        w.corrections.data() + half * blocks, w.deltas.data() + half * blocks * 8, n, w.act_u8.data(),
                        w.act_scales.data(), w.act_sums.data(), m, H, u);
  return true;
}

bool row_tiles_down(const RowTileState& state, const RoutedExpertTensors& x, int32_t e, int32_t i0, int32_t n,
                    int32_t first, int32_t m, float* dot, bool profile, uint64_t* dequant_end) {
  // Requires prepare_row_tiles_down to have set state.down. The m assignments first .. first + m -
  // 1 index its per-assignment code and scale tables directly. Scales and corrections take 16
  // entries per 64-value pair per row, so F = 1024 gives 256 per row.
  if (!state.down || m <= 2 || n > kTile) return false;
  WorkerTiles& w = worker_tiles();
  const int32_t F = state.width, pairs = F / 64;
  w.expanded.resize(static_cast<size_t>(kTile) * F);
  w.expanded_scales.resize(static_cast<size_t>(kTile) * pairs * 16);
  w.corrections.resize(static_cast<size_t>(kTile) * pairs * 16);
  expand_iq4nl_rows_i8(x.slice(kExpertDown, static_cast<uint32_t>(e)), F, static_cast<uint64_t>(i0), n,
                       w.expanded.data(), w.expanded_scales.data(), w.corrections.data());
  if (profile) *dequant_end = moe_profile_now_ns();
  rows_q8_dot_b64_vnni(w.expanded.data(), w.expanded_scales.data(), w.corrections.data(), n, state.hidden_codes + first,
                       state.hidden_scales + first, m, F, dot);
  return true;
}

}  // namespace tembrisol::v2
