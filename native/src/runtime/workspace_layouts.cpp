/*
 * Computes byte layouts of the device and host scratch workspaces. Each plan lists region sizes in
 * a fixed order, and lay_out_regions places them back to back, advancing each offset by
 * round_up_256 of the previous size. A region's index is therefore its position in the list.
 * Features that are off (no PLE, no indexer ratio, no speculation, no value experts) still
 * contribute zero-size entries, which keeps every later index fixed.
 */
#include "runtime/workspace_layouts.h"

#include <algorithm>

namespace tembrisol::v2 {

namespace {

// Lower bound of workspace_size: 16 MiB.
constexpr uint64_t kWorkspaceFloor = 16ull << 20;
// Four bytes for each of kSamplingTopkMax entries.
constexpr uint64_t kTopkResult = 4 * kSamplingTopkMax;
constexpr uint64_t kTopkScratch = 262144;    // 65,536 entries of 4 bytes

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

WorkspaceLayout lay_out_regions(const std::vector<uint64_t>& sizes) {
  WorkspaceLayout layout;
  layout.regions.reserve(sizes.size());
  uint64_t offset = 0;
  for (uint64_t bytes : sizes) {
    layout.regions.push_back({offset, bytes});
    // Offsets advance by the padded size while each region keeps its requested size, so the total
    // also counts the padding after the last region.
    offset += round_up_256(bytes);
  }
  layout.total = offset;
  return layout;
}

WorkspaceLayout plan_decode_workspace(const WorkspaceInputs& in) {
  const uint64_t H = in.hidden, W = in.widest, K = in.experts_used, F = in.ffn;
  const uint64_t C = in.hc_count, Rq = in.qsa_ratio;
  // The Q8 staging takes one byte per value plus two scale bytes per 32-value block, so W 4096
  // gives 4096 and 256 bytes.
  return lay_out_regions({
      4 * H, 4 * H, 4 * H,                          // hidden, hidden_alt, normed
      4 * W, 4 * W, 4 * W, 4 * W,                   // proj_a .. proj_d
      W, 2 * ceil_div(W, 32),                       // q8 values and scales
      4 * K * F,                                    // expert_hidden
      4 * in.experts, 4 * K, 4 * K,                 // router logits, ids, weights
      4 * in.vocabulary,                            // logits
      kTopkResult, kTopkResult,                     // top-k result
      kTopkScratch, kTopkScratch, kTopkScratch, kTopkScratch,
      8,                                            // argmax winner
      4 * in.heads * in.context,                    // scores
      4 * H * C, 4 * H * C, 4 * H * C,              // hyper-connection streams
      4 * in.hc_low_rank, 4 * C,
      in.ple != 0 ? 4 * H : 0,
      4 * (in.indexer_heads + 1) * in.indexer_key,
      Rq != 0 ? 4 * (in.context / Rq) + 4 : 0,
      Rq != 0 ? 4 * (in.indexer_top_k + Rq) - 4 : 0,
  });
}

WorkspaceLayout plan_rows_workspace(const WorkspaceInputs& in) {
  const uint64_t R = in.rows, H = in.hidden, W = in.widest, K = in.experts_used, F = in.ffn;
  const uint64_t C = in.hc_count, Rq = in.qsa_ratio, Dn = in.delta_heads, Nh = in.heads;
  const uint64_t Dh = in.max_head_dim;
  const uint64_t tile_scratch =
      Dh != 0 ? Nh * (256 * Dh + 768) + round_up_256(128 * Nh * Dh) : 0;
  // The delta regions take 16384 bytes per started 64-row chunk per delta head, so 100 rows count
  // 2 chunks.
  return lay_out_regions({
      4 * R * H, 4 * R * H, 4 * R * H,
      4 * R * W, 4 * R * W, 4 * R * W, 4 * R * W,
      4 * R * in.experts, 4 * R * K, 4 * R * K,
      4 * R * K * F,
      R * W, R * (4 * (W / 32) + 4),
      8 * R * K, 8 * R * K, 8 * R * K,
      4 * R * K, 4 * R * K, 4 * R * K,
      4 * R, 4 * R, 8 * R,
      std::max(4 * Nh * in.context, tile_scratch),
      16384 * ceil_div(R, 64) * Dn, 16384 * ceil_div(R, 64) * Dn,
      4 * R * Dn, 4 * R * Dn, 4 * R * Dn, 4 * R * Dn,
      512 * R * Dn, 512 * R * Dn,
      in.speculation != 0 ? H * std::max<uint64_t>(C, 1) * (4 * R + 4) : 0,
      4 * R * H * C, 4 * R * H * C, 4 * R * H * C,
      4 * R * in.hc_low_rank, 4 * R * C,
      in.ple != 0 ? 4 * R * H : 0,
      4 * R * in.indexer_heads * in.indexer_key,
      Rq != 0 ? 4 * R * in.indexer_key : 0,
      Rq != 0 ? 4 * (in.context / Rq) + 4 : 0,
      Rq != 0 ? 4 * (in.indexer_top_k + Rq) - 4 : 0,
  });
}

WorkspaceLayout plan_host_rows_workspace(uint64_t R, uint64_t H, uint64_t K, uint64_t F) {
  return lay_out_regions({
      4 * R * K, 4 * R * K, 4 * R * H, 4 * R * K * F, 4 * R * H * K, 4 * R * H,
      8 * R * K, 8 * R * K, 8 * R * K, 4 * R * K, 4 * R * K, 4 * R * K, 4 * R,
  });
}

WorkspaceLayout plan_host_sequence_workspace(uint64_t H, uint64_t K, uint64_t F) {
  return lay_out_regions({4 * K, 4 * K, 4 * H, 4 * K * F, 4 * H, 8});
}

WorkspaceLayout plan_value_expert_workspace(uint64_t Rv, uint64_t Ev, uint64_t Kv, uint64_t Wv) {
  // Without value experts the layout has kValueExpertBufferCount regions, all of size zero.
  if (Ev == 0) return lay_out_regions(std::vector<uint64_t>(kValueExpertBufferCount, 0));
  return lay_out_regions({4 * Rv * Ev, 4 * Rv * Kv, 4 * Rv * Kv, 8 * Rv * Kv, 4 * Rv * Kv, 4 * Rv,
                          4 * Rv * Wv});
}

WorkspaceLayout plan_value_expert_host_workspace(uint64_t Rv, uint64_t H, uint64_t Ev, uint64_t Kv,
                                                 uint64_t Wv) {
  if (Ev == 0) return lay_out_regions(std::vector<uint64_t>(kValueExpertBufferCount, 0));
  return lay_out_regions({4 * Rv * Kv, 4 * Rv * Kv, 8 * Rv * Kv, 4 * Rv * Kv, 4 * Rv, 4 * Rv * H,
                          4 * Rv * Wv});
}

uint64_t workspace_size(uint64_t widest_rows, uint64_t decode_total, uint64_t rows_total) {
  const uint64_t planned = std::max({32 * widest_rows, decode_total, rows_total});
  // A planned size up to 16 MiB returns the floor; a larger one is rounded through round_up_256.
  return planned <= kWorkspaceFloor ? kWorkspaceFloor : round_up_256(planned);
}

uint64_t sampling_staging_bytes(uint64_t vocabulary) {
  // At least two top-k results, else four bytes per vocabulary entry: 151,936 entries need 607,744
  // bytes.
  return std::max(2 * kTopkResult, round_up_256(4 * vocabulary));
}

}  // namespace tembrisol::v2
