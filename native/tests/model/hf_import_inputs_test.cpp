/*
 * Exercises the checks that run before a safetensors import: mapping a quantization name to its
 * target types, the defaults per architecture and the TEMBRISOL_HF_QUANT override, refusals for
 * expert models and for a missing importance matrix, and finding the importance matrix and the
 * pack cache candidates from environment variables. It also covers reading files from a checkpoint
 * folder, listing its shards and stat-ing them. Each test sets variables through ScopedEnv, so
 * they are restored when the scope closes. thrown_text turns an exception into its message, so
 * error texts can be compared exactly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/hf_import_inputs.h"
#include "support/safetensors_writer.h"
#include "support/scoped_env.h"
#include "support/test_paths.h"

using namespace tembrisol::v2;
using tembrisol::test::ScopedEnv;
using tembrisol::test::temp_dir;
using tembrisol::test::write_text_file;
namespace fs = std::filesystem;

namespace {

// Runs f and returns the message of any std::exception it throws, or "<no error>" when it returns
// normally. Callers can then compare an exact text, or only check that something was thrown. An
// exception not derived from std::exception is not caught and propagates out of the test.
std::string thrown_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Numeric type ids held by the QuantizationSettings fields; only the ids the expectations compare
// against are named.
constexpr uint32_t kF32 = 0, kQ8_0 = 8, kQ2_K = 10, kQ3_K = 11, kQ4_K = 12, kQ5_K = 13,
                   kQ6_K = 14, kIQ2_XS = 17, kIQ3_XXS = 18, kIQ4_XS = 23;

// The exact text import_quant_settings throws for an unknown or empty TEMBRISOL_HF_QUANT value.
const char kMustBeOneOf[] =
    "TEMBRISOL_HF_QUANT must be one of IQ2_XS, Q2_K, IQ3_XXS, Q3_K, IQ4_XS, Q4_K, Q5_K, Q6_K, "
    "Q8_0, F32";

}  // namespace

TEST(HfImportInputs, QuantNamesGiveTheirFourTargets) {
  // One expected mapping: d is the default type, e the token embedding type, o the output type;
  // the fallback is not listed because every name expects F32.
  struct Row {
    const char* name;
    uint32_t d, e, o;
  };
  const Row rows[] = {
      {"IQ2_XS", kIQ2_XS, kIQ2_XS, kQ3_K}, {"Q2_K", kQ2_K, kQ2_K, kQ3_K},
      {"IQ3_XXS", kIQ3_XXS, kIQ3_XXS, kQ4_K}, {"Q3_K", kQ3_K, kQ3_K, kQ4_K},
      {"IQ4_XS", kIQ4_XS, kIQ4_XS, kQ5_K}, {"Q4_K", kQ4_K, kQ4_K, kQ5_K},
      {"Q5_K", kQ5_K, kQ5_K, kQ5_K}, {"Q6_K", kQ6_K, kQ6_K, kQ6_K},
      {"Q8_0", kQ8_0, kQ6_K, kQ6_K}, {"F32", kF32, kF32, kF32},
  };
  for (const Row& r : rows) {
    // Every field starts at 99, which no row expects, so a field that parse_quant_name fails to
    // write shows as a mismatch.
    QuantizationSettings s{99, 99, 99, 99};
    ASSERT_TRUE(parse_quant_name(r.name, s)) << r.name;
    EXPECT_EQ(s.default_type, r.d) << r.name;
    EXPECT_EQ(s.token_embd_type, r.e) << r.name;
    EXPECT_EQ(s.output_type, r.o) << r.name;
    EXPECT_EQ(s.fallback_type, kF32) << r.name;
  }
  QuantizationSettings s;
  // Matching is exact: lowercase, empty, a trailing space and names outside the accepted list are
  // all refused.
  for (const char* bad : {"q4_k", "", "Q4_K ", "Q4_0", "BF16"}) EXPECT_FALSE(parse_quant_name(bad, s)) << bad;
}

TEST(HfImportInputs, ArchitectureDefaultsAndTheEnvironmentChoice) {
  {
    // nullopt unsets the variable, so only the default for each architecture applies.
    ScopedEnv quant("TEMBRISOL_HF_QUANT", std::nullopt);
    const QuantizationSettings bailing = import_quant_settings("bailingmoe3");
    EXPECT_EQ(bailing.default_type, kQ6_K);
    EXPECT_EQ(bailing.token_embd_type, kQ6_K);
    EXPECT_EQ(bailing.output_type, kQ6_K);
    // These architectures share one default: Q8_0 for matrices and Q6_K for the token embedding.
    for (const char* arch : {"qwen3", "qwen3vl", "zimage-dit", "qwenimage21-dit"}) {
      const QuantizationSettings s = import_quant_settings(arch);
      EXPECT_EQ(s.default_type, kQ8_0) << arch;
      EXPECT_EQ(s.token_embd_type, kQ6_K) << arch;
    }
  }
  {
    ScopedEnv quant("TEMBRISOL_HF_QUANT", "Q4_K");
    EXPECT_EQ(import_quant_settings("qwen35").default_type, kQ4_K);
    // Autoencoders stay F32 whatever is asked.
    EXPECT_EQ(import_quant_settings("autoencoder-kl").default_type, kF32);
  }
  // An invalid value throws for a quantizable architecture, while the autoencoder still returns
  // F32 without throwing.
  for (const char* bad : {"q4_k", ""}) {
    ScopedEnv quant("TEMBRISOL_HF_QUANT", bad);
    EXPECT_EQ(thrown_text([] { import_quant_settings("qwen35"); }), kMustBeOneOf) << bad;
    EXPECT_EQ(import_quant_settings("qwenimage21-vae").token_embd_type, kF32);
  }
}

TEST(HfImportInputs, RefusalsForExpertsAndMissingImportanceMatrix) {
  QuantizationSettings q3, q4, iq2, iq3;
  parse_quant_name("Q3_K", q3);
  parse_quant_name("Q4_K", q4);
  parse_quant_name("IQ2_XS", iq2);
  parse_quant_name("IQ3_XXS", iq3);
  // A nonzero expert_count marks a mixture-of-experts config. Q3_K is refused for it and Q4_K is
  // accepted, while a default ArchConfig accepts Q3_K.
  ArchConfig moe;
  moe.expert_count = 256;
  EXPECT_EQ(moe_quant_refusal(q3, moe),
            "no GPU routed-expert kernel decodes it, which would leave every routed layer on the "
            "CPU; Q4_K is the smallest a mixture-of-experts checkpoint can be packed to");
  EXPECT_EQ(moe_quant_refusal(q4, moe), "");
  EXPECT_EQ(moe_quant_refusal(q3, ArchConfig{}), "");
  // Only IQ2_XS needs a matrix. IQ3_XXS is accepted without one, yet settings_use_imatrix still
  // reports that it uses one; Q4_K does not.
  EXPECT_EQ(imatrix_refusal(iq2, false),
            "needs an importance matrix: place imatrix.dat beside the checkpoint or name one with "
            "TEMBRISOL_HF_IMATRIX");
  EXPECT_EQ(imatrix_refusal(iq2, true), "");
  EXPECT_EQ(imatrix_refusal(iq3, false), "");
  EXPECT_TRUE(settings_use_imatrix(iq3));
  EXPECT_FALSE(settings_use_imatrix(q4));
}

TEST(HfImportInputs, ImportanceMatrixLookup) {
  const std::string dir = temp_dir();
  ShardStat stat;
  {
    ScopedEnv env("TEMBRISOL_HF_IMATRIX", std::nullopt);
    // With the variable unset, the lookup is imatrix.dat inside the folder, and "" means none was
    // found.
    EXPECT_EQ(find_imatrix_file(dir, stat), "");
    write_text_file(dir + "/imatrix.dat", "12345");
    EXPECT_EQ(find_imatrix_file(dir, stat), dir + "/imatrix.dat");
    EXPECT_EQ(stat.name, "imatrix.dat");
    // stat takes the file name without its directory, and the size 5 from the five bytes written.
    EXPECT_EQ(stat.size, 5u);
    // The mtime is a whole multiple of 10^9, so any part below one second is dropped before it is
    // stored.
    EXPECT_EQ(stat.mtime % 1000000000ull, 0u);
    EXPECT_GT(stat.mtime, 0u);
  }
  // "0", "off" and an empty value turn the lookup off even though imatrix.dat now exists.
  for (const char* off : {"0", "off", ""}) {
    ScopedEnv env("TEMBRISOL_HF_IMATRIX", off);
    EXPECT_EQ(find_imatrix_file(dir, stat), "") << off;
  }
  {
    // A named path that cannot be read throws rather than being skipped.
    ScopedEnv env("TEMBRISOL_HF_IMATRIX", dir + "/none.dat");
    EXPECT_EQ(thrown_text([&] { find_imatrix_file(dir, stat); }),
              "TEMBRISOL_HF_IMATRIX points at " + dir + "/none.dat, which cannot be read");
  }
  {
    // A folder is not a readable matrix.
    ScopedEnv env("TEMBRISOL_HF_IMATRIX", dir);
    EXPECT_NE(thrown_text([&] { find_imatrix_file(dir, stat); }), "<no error>");
  }
}

TEST(HfImportInputs, PackCandidatesFollowTheCacheVariables) {
  const std::string folder = temp_dir();
  const std::string root = temp_dir();
  // The file name depends only on the key, so every candidate ends with the same name.
  const std::string name = pack_cache_file_name(0x42);
  ScopedEnv cache("TEMBRISOL_HF_CACHE", std::nullopt);
  {
    // With XDG_CACHE_HOME set, the second candidate is under root/tembrisol, and the call creates
    // that directory.
    ScopedEnv xdg("XDG_CACHE_HOME", root);
    EXPECT_EQ(pack_cache_candidates(folder, 0x42),
              (std::vector<std::string>{folder + "/" + name, root + "/tembrisol/" + name}));
    EXPECT_TRUE(fs::is_directory(root + "/tembrisol"));
  }
  {
    // An empty XDG_CACHE_HOME counts as unset, so the root falls back to HOME/.cache.
    ScopedEnv xdg("XDG_CACHE_HOME", "");
    ScopedEnv home("HOME", root);
    EXPECT_EQ(pack_cache_candidates(folder, 0x42).back(), root + "/.cache/tembrisol/" + name);
  }
  {
    // With no usable cache root, only the candidate in the checkpoint folder remains.
    ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
    ScopedEnv home("HOME", "");
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(pack_cache_candidates(folder, 0x42), (std::vector<std::string>{folder + "/" + name}));
  }
  // These values remove every candidate, including the checkpoint folder.
  for (const char* off : {"0", "off", ""}) {
    ScopedEnv only("TEMBRISOL_HF_CACHE", off);
    EXPECT_TRUE(pack_cache_candidates(folder, 0x42).empty()) << off;
  }
  {
    // An explicit path becomes the only candidate, and unlike the user cache root it is not
    // created.
    ScopedEnv only("TEMBRISOL_HF_CACHE", root + "/absent");
    EXPECT_EQ(pack_cache_candidates(folder, 0x42), (std::vector<std::string>{root + "/absent/" + name}));
    EXPECT_FALSE(fs::exists(root + "/absent"));
  }
}

TEST(HfImportInputs, FolderFilesShardsAndSiblingTokenizer) {
  const std::string base = temp_dir();
  const std::string folder = base + "/text_encoder";
  fs::create_directories(folder);
  fs::create_directories(base + "/tokenizer");
  // A missing file reads as "" instead of throwing.
  EXPECT_EQ(read_text_file(folder + "/config.json"), "");
  write_text_file(base + "/tokenizer/tokenizer.json", "{\"sibling\":1}");
  // With no tokenizer.json of its own, the folder falls back to the sibling tokenizer folder. Once
  // its own copy exists, that copy wins.
  EXPECT_EQ(read_checkpoint_file(folder, "tokenizer.json"), "{\"sibling\":1}");
  write_text_file(folder + "/tokenizer.json", "{\"own\":1}");
  EXPECT_EQ(read_checkpoint_file(folder, "tokenizer.json"), "{\"own\":1}");
  // A FIFO is not read (it would block).
  ASSERT_EQ(mkfifo((folder + "/fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(read_text_file(folder + "/fifo.json"), "");

  EXPECT_EQ(thrown_text([&] { list_safetensors_files(folder); }), "no .safetensors files in " + folder);
  // Written out of order: the result is sorted by name. A bare ".safetensors" and a name that only
  // contains the suffix are both left out.
  for (const char* n : {"b.safetensors", "a.safetensors", ".safetensors", "c.safetensors.bak"}) {
    write_text_file(folder + "/" + n, "x");
  }
  const std::vector<std::string> shards = list_safetensors_files(folder);
  EXPECT_EQ(shards, (std::vector<std::string>{folder + "/a.safetensors", folder + "/b.safetensors"}));
  // The stats keep the order of the input paths; a path that cannot be stat-ed throws "cannot
  // stat" with that path.
  const std::vector<ShardStat> stats = stat_checkpoint_shards(shards);
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[1].name, "b.safetensors");
  EXPECT_EQ(stats[1].size, 1u);
  EXPECT_EQ(thrown_text([&] { stat_checkpoint_shards({folder + "/gone.safetensors"}); }),
            "cannot stat " + folder + "/gone.safetensors");
}
