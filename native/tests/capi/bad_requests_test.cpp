// Requests a host can get wrong in size or in kind, through the C interface:
// huge sizes are refused with the bytes they would need before anything is
// allocated, refusals say which export runs a model and give the numbers, and
// images must lie on the prompt's placeholder tokens.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capi/refusals.h"
#include "diffusion/diffusion_export_support.h"
#include "runtime/runtime_test_util.h"
#include "support/address_space.h"
#include "support/gguf_writer.h"
#include "support/test_paths.h"
#include "support/tiny_bailing.h"
#include "support/tiny_deepseek4.h"
#include "support/tiny_model.h"
#include "support/tiny_vision.h"
#include "tembrisol.h"
#include "vision/vision_test_util.h"

namespace tembrisol::test {
namespace {

// Fragment that every refusal of a size the machine cannot hold is expected to carry, listed
// beside each case's own words below.
constexpr const char* kMachine = "more than the machine's ";
// Expected words when the byte count cannot itself be counted in 64 bits: the count saturates, and
// the text reads "needs more than 18446744073709551615 bytes" instead of giving a number.
const std::string kSaturated = "needs more than " + std::to_string(UINT64_MAX) + " bytes";

// Reads the process's peak resident set from getrusage. On Linux this is in KiB and never falls,
// so the difference of two readings is the highest mark gained in between.
long peak_resident_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Creates a Qwen runtime from zeroed options with an explicit context and slot count, destroys
// whatever was made, and returns only the status. Destroy runs whether or not creation succeeded,
// so runtime may still be null there.
int qwen_create(const TembrisolV2Model* model, uint64_t context, uint32_t parallel) {
  RuntimeOptions options = zero_options();
  options.context = context;
  options.context_explicit = 1;
  options.parallel = parallel;
  NativeRuntime* runtime = nullptr;
  const int status = tembrisol_v2_qwen_runtime_create(model, &options, &runtime);
  tembrisol_v2_qwen_runtime_destroy(runtime);
  return status;
}

// Creates and destroys a Z-Image tower with a square side and returns only the status. The braces
// follow the order flags, width, height, prompt tokens, as in the tower created inside the first
// test.
int diffusion_create(const TinyZImageTower& tower, uint32_t side, uint32_t prompt_tokens, uint32_t flags) {
  DiffusionRuntime* runtime = nullptr;
  const int status = create_tower(tower, {flags, side, side, prompt_tokens}, &runtime);
  tembrisol_v2_diffusion_destroy(runtime);
  return status;
}

// Flag passed only in the case whose refusal speaks of "the size reserved for"; the other tower
// creations pass 0 flags.
constexpr uint32_t kReserveFullSize = 32;

// Every creation and request that sizes memory from the host's numbers
// counts the bytes in 64 bits first and refuses what the machine cannot hold,
// naming what and how much; nothing near those sizes is ever touched.
TEST(BadRequests, HugeSizesAreRefusedBeforeAnythingIsAllocated) {
  // Runs on backend 1, which the backend refusal in the next test names as the CPU.
  BackendScope cpu(1);
  // Read before any model is written or opened, so the final check covers everything the test
  // does.
  const long peak_before = peak_resident_kib();
  OwnedModel bailing(write_tiny_bailing(TinyBailingSpec{}, "bailing.gguf"));
  TinyDeepseek4Spec plain_blocks;  // ratio 2 keeps every block: keys grow with the context
  plain_blocks.ratios = {2, 4};
  plain_blocks.context = 0;        // no checkpoint limit
  OwnedModel deepseek4(write_tiny_deepseek4(plain_blocks, "deepseek4-open.gguf"));
  OwnedModel qwen(write_tiny_model(tiny_qwen35_dense(), "qwen.gguf"));
  const TinyZImageTower tower;
  DiffusionRuntime* image = nullptr;
  // The tower allows 65536 x 65536 images with flags 0, so creation succeeds. The generate, decode
  // and step cases below then reach their own size counts instead of the tower's limit. The next
  // test shows that limit refusing 512 x 64 at its default of 256.
  ASSERT_EQ(create_tower(tower, {0, 65536, 65536, 64}, &image), 0) << tembrisol_v2_last_error();
  // The calls get buffers far smaller than the sizes they ask for, so only a refusal before any
  // use by size keeps them within bounds.
  std::vector<float> floats(1024);
  std::vector<uint8_t> bytes(1024);
  const uint32_t tokens[] = {1, 2, 3};
  // Start null; a refused creation must leave them null, which the checks after the refusals hold.
  BailingRuntime* bailing_runtime = nullptr;
  Deepseek4Runtime* deepseek4_runtime = nullptr;

  // Each entry pairs a label and a call with fragments of its refusal text. In the 2^28 case, 16
  // slots of 268435456 tokens are counted. In the UINT64_MAX-token case the product overflows 64
  // bits, so kSaturated replaces the byte count.
  expect_refusals({
      {"a million Bailing slots", [&] { return tembrisol_v2_bailing_create_slots(bailing.model, 4096, 1000000, &bailing_runtime); },
       {"bailing runtime: the cache of 1000000 slots of 4096 tokens needs ", " bytes, ", kMachine}},
      {"a Bailing context of INT_MAX", [&] { return tembrisol_v2_bailing_create(bailing.model, INT_MAX, &bailing_runtime); },
       {"bailing runtime: the cache of 1 slot of 2147483647 tokens needs ", kMachine}},
      {"a DeepSeek4 context of 2^32 - 1", [&] {
         // UINT32_MAX is 4294967295 tokens, the number the refusal text repeats.
         return tembrisol_v2_deepseek4_runtime_create(deepseek4.model, UINT32_MAX, &deepseek4_runtime);
       },
       {"DeepSeek4 runtime: a context of 4294967295 tokens needs ", kMachine}},
      {"a Qwen context of INT_MAX", [&] { return qwen_create(qwen.model, INT_MAX, 1); },
       {"native Qwen runtime: the KV cache of 1 slot of 2147483647 tokens needs ", kMachine}},
      {"sixteen Qwen slots of 2^28 tokens", [&] { return qwen_create(qwen.model, 1ull << 28, 16); },
       {"native Qwen runtime: the KV cache of 16 slots of 268435456 tokens needs ", kMachine}},
      {"a Qwen context past 64 bits of bytes", [&] { return qwen_create(qwen.model, UINT64_MAX, 1); },
       {"native Qwen runtime: the KV cache of 1 slot of 18446744073709551615 tokens " + kSaturated, kMachine}},
      {"an image tower reserving 2^31-pixel sides", [&] { return diffusion_create(tower, 1u << 31, 64, kReserveFullSize); },
       {"diffusion runtime: an image of 2147483648 x 2147483648 (the size reserved for) " + kSaturated, kMachine}},
      {"an image tower for prompts of 2^32 - 1 tokens", [&] { return diffusion_create(tower, 256, UINT32_MAX, 0); },
       {"diffusion runtime: the workspace for 256 x 256 images and prompts of 4294967295 tokens needs ", kMachine}},
      {"a 65536 x 65536 generation", [&] {
         // After the 3 tokens come caption_drop 0, then width and height 65536. These lie inside
         // the tower's limit, so it is the generation's own workspace count that refuses.
         return tembrisol_v2_diffusion_generate(image, tokens, 3, 0, 65536, 65536, 1, 3.0f, 1, nullptr, nullptr,
                                                nullptr, bytes.data());
       },
       {"diffusion runtime: an image of 65536 x 65536 needs ", kMachine}},
      {"a 100000 x 100000 latent decode", [&] {
         // 100000 x 100000 is 10^10 latent positions, beyond 32 bits, so the size must be counted
         // in 64 bits before the 1 KiB buffers matter.
         return tembrisol_v2_diffusion_decode_latents(image, floats.data(), 100000, 100000, bytes.data());
       },
       {"diffusion runtime: a decode of 100000 x 100000 latents needs ", kMachine}},
      {"a 100000 x 100000 transformer step", [&] {
         // Only 3 caption rows keep the text side small, so the latent sides are what push the
         // count past the machine.
         return tembrisol_v2_diffusion_transformer_step(image, floats.data(), 100000, 100000, floats.data(), 3, 0.5f,
                                                        floats.data());
       },
       {"diffusion runtime: a transformer step of 100000 x 100000 latents and 3 caption rows needs ", kMachine}},
      {"a step over 2^63 caption rows", [&] {
         // UINT64_MAX / 2 is 9223372036854775807 rows. With 2 x 2 latents the row count alone
         // overflows the 64-bit byte count, so only kSaturated is expected, without kMachine.
         return tembrisol_v2_diffusion_transformer_step(image, floats.data(), 2, 2, floats.data(), UINT64_MAX / 2, 0.5f,
                                                        floats.data());
       },
       {"diffusion runtime: a transformer step of 2 x 2 latents and 9223372036854775807 caption rows " + kSaturated}},
  });
  // A refused creation writes no runtime into the host's pointer.
  EXPECT_EQ(bailing_runtime, nullptr);
  EXPECT_EQ(deepseek4_runtime, nullptr);
  // The peak is read after this, but a peak never falls, so destroying the tower cannot hide what
  // the calls touched.
  tembrisol_v2_diffusion_destroy(image);
  // Nothing of those sizes was touched on the way to the refusals.
  EXPECT_LT(peak_resident_kib() - peak_before, 1l << 20) << "KiB of peak resident memory gained";
}

// Refusals say which export runs a model the call cannot, and give the
// numbers of what was wrong.
TEST(BadRequests, RefusalsPointTheWayWithTheNumbers) {
  // Same CPU backend as the first test; the backend case below must leave it as 1.
  BackendScope cpu(1);
  // A Qwen 3.5 dense model relabelled "deepseek4", so the Qwen runtime refuses it by architecture
  // alone and its text must point to the DeepSeek4 export.
  TinyModelSpec deepseek4_named = tiny_qwen35_dense();
  deepseek4_named.architecture = "deepseek4";
  OwnedModel deepseek4(write_tiny_model(deepseek4_named, "named-deepseek4.gguf"));
  OwnedModel bailing(write_tiny_bailing(TinyBailingSpec{}, "bailing.gguf"));
  // A GGUF holding one key, general.architecture, of type 13 with no value bytes. The refusal
  // gives the type, the range 0 to 12 and the key's offset 24, just after the GGUF header's magic,
  // version and two 64-bit counts.
  GgufWriter odd_type;
  odd_type.raw("general.architecture", 13, {});
  const std::string odd_path = temp_dir() + "/odd-type.gguf";
  odd_type.write(odd_path);
  const TinyZImageTower tower;
  DiffusionRuntime* image = nullptr;
  // Default creation arguments, which give the 256 x 256 limit that the oversized-image case is
  // refused against.
  ASSERT_EQ(create_tower(tower, CreateArgs{}, &image), 0) << tembrisol_v2_last_error();
  std::vector<float> floats(1024);
  std::vector<uint8_t> bytes(1024);
  const uint32_t tokens[] = {1, 2, 3};
  TinyVisionSpec spec;
  VisionRuntime vision(&spec, 0, "refusals");
  ASSERT_EQ(vision.error(), "");
  // A text model with a vision projector attached before any runtime exists, used for the
  // unprepared-runtime case.
  OwnedModel attached(write_tiny_model(vision_text_spec(), "attached.gguf"));
  ASSERT_EQ(tembrisol_v2_model_attach_vision(attached.model, write_tiny_vision(spec, "attached.mmproj.gguf").c_str()),
            0);
  // Created but never prepared; the refusal text says the attached tower is loaded only by
  // tembrisol_v2_qwen_runtime_prepare.
  OwnedRuntime unprepared;
  const RuntimeOptions unprepared_options = zero_options();
  ASSERT_EQ(create_runtime(attached.model, &unprepared_options, unprepared), "");
  // Recorded so the check after the refusals shows that selecting backend 2 left the active
  // backend as it was.
  const int backend = tembrisol_backend_active();
  // Shadows the file-level qwen_create with zeroed options and no explicit context; the
  // architecture refusals below need no context or slot count.
  const auto qwen_create = [](const TembrisolV2Model* model) {
    NativeRuntime* runtime = nullptr;
    const RuntimeOptions options = zero_options();
    return tembrisol_v2_qwen_runtime_create(model, &options, &runtime);
  };
  // Opens and closes, returning only the status. The model pointer starts null, so after a failed
  // open close gets null.
  const auto open = [](const std::string& path) {
    TembrisolV2Model* model = nullptr;
    const int status = tembrisol_v2_model_open(path.c_str(), &model);
    tembrisol_v2_model_close(model);
    return status;
  };
  // Passes the same 1024-float buffer as pixels and as output, with its capacity. The zero and
  // huge cases are refused by their sizes before its size matters.
  const auto encode = [&](uint32_t width, uint32_t height) {
    return tembrisol_v2_qwen_vision_encode(vision.runtime(), floats.data(), width, height, floats.data(),
                                           floats.size());
  };

  // In the 2^31-side encode, patch 4 makes each side 2^29 patches, and 2^29 x 2^29 = 2^58 =
  // 288230376151711744 patches, the number the refusal gives.
  expect_refusals({
      {"the Qwen runtime on a DeepSeek4 model", [&] { return qwen_create(deepseek4.model); },
       {"native runtime supports Qwen, Gemma 4, Laguna, Muse Glimmer and V2-Avoziri models",
        "architecture is \"deepseek4\"", "DeepSeek4 models run through tembrisol_v2_deepseek4_runtime_create"}},
      {"the Qwen runtime on a Bailing model", [&] { return qwen_create(bailing.model); },
       {"native runtime supports Qwen, Gemma 4, Laguna, Muse Glimmer and V2-Avoziri models",
        "architecture is \"bailingmoe3\"", "Bailing MoE v3 models run through tembrisol_v2_bailing_create"}},
      {"backend 2", [] { return tembrisol_backend_select(2); },
       {"tembrisol_backend_select: backend 2 is neither 0 (the GPU) nor 1 (the CPU); the backend stays 1"}},
      {"a metadata value of type 13", [&] { return open(odd_path); },
       {"unsupported GGUF metadata type: type 13, where the types read are 0 to 12",
        "key general.architecture, at offset 24)", odd_path}},
      {"an empty Z-Image prompt", [&] {
         // Token count 0 with caption_drop 0: the refusal treats a drop that leaves no tokens as
         // covering the whole prompt, and adds that the prompt is empty.
         return tembrisol_v2_diffusion_generate(image, tokens, 0, 0, 64, 64, 1, 3.0f, 1, nullptr, nullptr, nullptr,
                                                bytes.data());
       },
       {"caption_drop covers the whole prompt: caption_drop 0 of 0 tokens (the prompt is empty: token_count is 0)"}},
      {"an image past the tower's limit", [&] {
         // 512 wide by 64 high: the width alone passes the 256 limit, and the refusal names the
         // creation arguments that set it.
         return tembrisol_v2_diffusion_generate(image, tokens, 3, 0, 512, 64, 1, 3.0f, 1, nullptr, nullptr, nullptr,
                                                bytes.data());
       },
       {"image exceeds the tower's 256x256 limit (--image-max-size): 512 x 64 given",
        "max_width x max_height of tembrisol_v2_diffusion_create"}},
      {"latent side 0", [&] { return tembrisol_v2_diffusion_decode_latents(image, floats.data(), 0, 4, bytes.data()); },
       {"latent sides must be positive: 0 x 4 latents (latent_width x latent_height) given"}},
      {"latent side -8", [&] {
         // The transformer step reports -8 through its patch-size check and names the patch size
         // 2, while the decode above reports a zero side as not positive.
         return tembrisol_v2_diffusion_transformer_step(image, floats.data(), -8, 8, floats.data(), 3, 0.5f,
                                                        floats.data());
       },
       {"latent sides must be multiples of the patch size: -8 x 8 latents", "the patch size is 2"}},
      {"latent side 7", [&] {
         // 7 is odd, so it is not a multiple of the patch size 2; the 8 beside it would pass.
         return tembrisol_v2_diffusion_transformer_step(image, floats.data(), 7, 8, floats.data(), 3, 0.5f,
                                                        floats.data());
       },
       {"latent sides must be multiples of the patch size: 7 x 8 latents", "the patch size is 2"}},
      {"an encode on a runtime not prepared yet", [&] {
         // Full-sized buffers, so the missing tower is the only thing left to refuse.
         return tembrisol_v2_qwen_vision_encode(unprepared.runtime, floats.data(), 16, 16, floats.data(),
                                                floats.size());
       },
       {"no vision tower is attached to this runtime: the runtime is not prepared yet "
        "(tembrisol_v2_qwen_runtime_prepare loads the tower attached before it)"}},
      {"an encode of a 0 x 0 image", [&] { return encode(0, 0); }, {"image has no pixels: the image is 0 x 0"}},
      {"an encode of 2^31-pixel sides", [&] { return encode(1u << 31, 1u << 31); },
       {"image is too large for the vision encoder: 2147483648 x 2147483648 pixels are 288230376151711744 patches"}},
  });
  // The refusal text says the backend stays 1; this confirms it against the value read before the
  // calls.
  EXPECT_EQ(tembrisol_backend_active(), backend);
  tembrisol_v2_diffusion_destroy(image);
}

// Submits one vision task with the prompt and a single image and returns the status. The task id
// is discarded, since only acceptance or refusal matters here.
int submit(NativeRuntime* runtime, const std::vector<uint32_t>& prompt, const ImageInput& image) {
  uint64_t id = 0;
  return tembrisol_v2_qwen_task_submit_vision(runtime, prompt.data(), prompt.size(), 1, nullptr, 0, 0.0f, 1, 1.0f,
                                              0.0f, 1.0f, 0.0f, 0.0f, 64, 0, 1, nullptr, &image, 1, &id);
}

// An image takes the places of one placeholder token per image token; a
// span over other tokens, or a model without the placeholder, is refused at
// submit, and so are token limits that contradict each other.
TEST(BadRequests, ImagesLieOnPlaceholderTokens) {
  TinyVisionSpec spec;  // patch 4, merge 2: 16 x 8 pixels are 2 x 1 = 2 image tokens
  // The default vision runtime; its vocabulary holds <|image_pad|>, as the accepted submit at the
  // end shows.
  VisionRuntime vision(&spec, 0, "placeholders");
  ASSERT_EQ(vision.error(), "");
  // A second runtime on a plain Qwen 3.5 dense model, whose vocabulary lacks the placeholder
  // token, for the vocabulary refusal.
  VisionRuntime plain(&spec, VisionRuntime::options_with(0), "no-placeholder",
                      write_tiny_model(tiny_qwen35_dense(), "no-placeholder.gguf"));
  ASSERT_EQ(plain.error(), "");
  const std::vector<float> pixels = test_pixels(16, 8);
  // 16 x 8 pixels at position 1, so the image takes prompt positions 1 and 2. The huge image below
  // starts at position 0, as its refusal text shows.
  const ImageInput image{pixels.data(), 16, 8, 1, 7};
  // on_text has no placeholder. one_short has one at position 1 but token 5 at position 2. placed
  // has placeholders at both positions the image takes.
  const std::vector<uint32_t> on_text = {3, 4, 5, 6}, one_short = {3, kImagePad, 5, 6},
                              placed = {3, kImagePad, kImagePad, 6};
  const std::string pad = std::to_string(kImagePad);
  // Output of the resize calls; both are refused, so it is never read.
  VisionResize fit{};

  expect_refusals({
      {"an image over text tokens", [&] { return submit(vision.runtime(), on_text, image); },
       {"image 0 does not lie on image placeholder tokens: it takes 2 tokens from position 1, and the prompt holds "
        "<|image_pad|> (token " + pad + ") at 0 of them (position 1 holds token 4)"}},
      {"an image one placeholder short", [&] { return submit(vision.runtime(), one_short, image); },
       {"image 0 does not lie on image placeholder tokens", "at 1 of them (position 2 holds token 5)"}},
      {"a vocabulary without the placeholder", [&] { return submit(plain.runtime(), placed, image); },
       {"the prompt carries images but the model's vocabulary has no <|image_pad|> token to hold their places"}},
      {"an image of 2^31-pixel sides", [&] {
         // Sides of 2^31 with patch 4 give 2^58 patches. Merge 2 x 2 turns these into 2^56 =
         // 72057594037927936 image tokens from position 0, far past a prompt of 4.
         const ImageInput huge{pixels.data(), 1u << 31, 1u << 31, 0, 7};
         return submit(vision.runtime(), placed, huge);
       },
       {"image tokens run past the end of the prompt: image 0 takes 72057594037927936 tokens from position 0 of a "
        "prompt of 4"}},
      {"min_tokens above max_tokens", [&] { return tembrisol_v2_vision_resize(vision.model(), 64, 64, 100, 10, &fit); },
       {"invalid vision resize arguments: min_tokens 100 is above max_tokens 10"}},
      {"min_tokens above the default maximum", [&] {
         // max_tokens 0 stands for the default 4096, so min_tokens 5000 contradicts it even though
         // no maximum was given.
         return tembrisol_v2_vision_resize(vision.model(), 64, 64, 5000, 0, &fit);
       },
       {"invalid vision resize arguments: min_tokens 5000 is above max_tokens 4096 (0 stands for 4096)"}},
  });
  // The same runtime accepts the well-placed prompt, so every refusal above came from its request
  // and not from a broken runtime.
  EXPECT_EQ(submit(vision.runtime(), placed, image), 0) << tembrisol_v2_last_error();
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Prepares eight slots of 2^21 tokens (512 MiB of f32 keys and values each)
// with the address space limited to 1.5 GiB more than is mapped, prints the
// refusal and ends the process: 0 when prepare failed.
[[noreturn]] void prepare_past_the_address_space(const std::string& path) {
  // On the CPU backend, the sequence state is process memory that RLIMIT_AS governs.
  BackendScope cpu(1);
  OwnedModel m(path);
  RuntimeOptions options = zero_options();
  // 2^21 = 2097152 tokens per slot, the count the expected text gives.
  options.context = 1u << 21;
  options.context_explicit = 1;
  options.parallel = 8;
  OwnedRuntime rt;
  // The runtime is created before the limit is set, so only prepare meets it. Exit codes 2 and 3
  // mark setup failures, apart from 1 for a prepare that succeeded.
  if (create_runtime(m.model, &options, rt) != "") std::exit(2);
  rlimit limit{};
  // 3ull << 29 is 1.5 GiB above what is mapped now. The model and runtime already loaded stay
  // within it, while eight slots of 512 MiB, 4 GiB in all, cannot fit.
  limit.rlim_cur = mapped_bytes() + (3ull << 29);
  // Only the soft limit constrains allocation; if the hard limit was already lower, raising it
  // fails and the child exits 3.
  limit.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(3);
  const int status = tembrisol_v2_qwen_runtime_prepare(rt.runtime);
  // Printed to stderr, the stream that EXPECT_EXIT matches the regex against.
  std::fprintf(stderr, "%s\n", tembrisol_v2_last_error());
  // Exit 0 only for the refusal -1, so a prepare that fits or fails some other way fails the test.
  std::exit(status == -1 ? 0 : 1);
}
#endif

// Slot states the machine's memory holds but the allocator refuses (a child
// process limits its address space) keep the failure's words and add how
// many bytes the slots ask for and for what.
TEST(BadRequests, SequenceStateThatCannotBeAllocatedSaysHowMuchAndForWhat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators end the process instead of failing an allocation";
#else
  // Threadsafe style re-runs the binary up to this test in the child instead of forking a process
  // that may hold threads; the child's limit never reaches the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Written in the parent; the child opens it by path.
  const std::string path = write_tiny_model(tiny_qwen35_dense(), "state.gguf");
  // The "[0-9]" after "slot" is a single digit, enough for slots 0 to 7.
  EXPECT_EXIT(prepare_past_the_address_space(path), testing::ExitedWithCode(0),
              "failed to allocate native Qwen sequence state: the state of 8 slots of 2097152 tokens needs [0-9]+ "
              "bytes \\(slot [0-9]'s [0-9]+ bytes could not be allocated\\)");
#endif
}

}  // namespace
}  // namespace tembrisol::test
