// The example hosts' command lines and text: every numeric flag of every host
// is read whole and within its range, and a refusal names the flag, the value
// and the range and ends the host with the usage status before the library
// is loaded; the token printer the text hosts share writes the bytes a
// byte-level token stands for, with control bytes made visible; a stop token
// ends the text without being printed, in the hosts and in README's C host.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/runtime_test_util.h"
#include "support/forward_cases.h"
#include "support/run_command.h"
#include "support/test_paths.h"
#include "support/tiny_bailing.h"
#include "support/tiny_deepseek4.h"
#include "support/tiny_model.h"
#include "tembrisol.h"

extern "C" {
#include "token_print.h"
}

namespace {

using tembrisol::test::run_command;
using tembrisol::test::temp_dir;

struct HostCase {
  const char* host;
  const char* arguments;
  const char* answer;  // a line of the output
};

// A library that cannot be loaded: a command line the host takes runs on to
// the load and fails there (status 1); one it refuses never gets so far.
constexpr const char* kNoLibrary = "/nonexistent/libtembrisol.so";

std::string host_path(const std::string& host) {
  if (host == "tembrisol_host") return TEMBRISOL_HOST_PATH;
  if (host == "deepseek4_host") return TEMBRISOL_DEEPSEEK4_HOST_PATH;
  if (host == "bailing_host") return TEMBRISOL_BAILING_HOST_PATH;
  return TEMBRISOL_IMAGE_HOST_PATH;
}

std::string run_host(const HostCase& c, int& exit_status) {
  // The image host checks its output file first: one it can write.
  const std::string out = std::string(c.host) == "tembrisol_image" ? " --out " + temp_dir() + "/picture.png" : "";
  int status = 0;
  const std::string output =
      run_command(host_path(c.host) + " --library " + kNoLibrary + out + " " + c.arguments + " 2>&1", status);
  exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

TEST(ExampleHosts, NumericFlagsAreReadWholeAndWithinTheirRanges) {
  const HostCase refused[] = {
      {"tembrisol_host", "--max-tokens abc",
       "--max-tokens \"abc\": not a whole number; it takes a whole number from 1 to 1000000"},
      {"tembrisol_host", "--max-tokens -5",
       "--max-tokens \"-5\": out of range; it takes a whole number from 1 to 1000000"},
      {"tembrisol_host", "--max-tokens 18446744073709551611", "--max-tokens \"18446744073709551611\": out of range"},
      {"tembrisol_host", "--max-tokens 99999999999999999999", "--max-tokens \"99999999999999999999\": out of range"},
      {"deepseek4_host", "--max-tokens 0", "--max-tokens \"0\": out of range; it takes a whole number from 1 to"},
      {"deepseek4_host", "--max-tokens '12 '", "--max-tokens \"12 \": not a whole number"},
      {"deepseek4_host", "--max-tokens ''", "--max-tokens \"\": not a whole number"},
      {"bailing_host", "--max-tokens 1e3", "--max-tokens \"1e3\": not a whole number"},
      {"bailing_host", "--mtp 9", "--mtp \"9\": out of range; it takes a whole number from 0 to 8"},
      {"bailing_host", "--mtp +3", "--mtp \"+3\": not a whole number; it takes a whole number from 0 to 8"},
      {"bailing_host", "--mtp -1", "--mtp \"-1\": out of range"},
      {"tembrisol_image", "--width 0x40",
       "--width \"0x40\": not a whole number; it takes a multiple of 16 from 16 to 16384"},
      {"tembrisol_image", "--height 16385",
       "--height \"16385\": out of range; it takes a multiple of 16 from 16 to 16384"},
      {"tembrisol_image", "--width 33",
       "--width \"33\": not a multiple of 16; it takes a multiple of 16 from 16 to 16384"},
      {"tembrisol_image", "--height 8", "--height \"8\": out of range; it takes a multiple of 16 from 16 to 16384"},
      {"tembrisol_image", "--steps 0", "--steps \"0\": out of range; it takes a whole number from 1 to 1000"},
      {"tembrisol_image", "--shift nan", "--shift \"nan\": not a number; it takes a number from 0 to 100"},
      {"tembrisol_image", "--shift 0x1p2", "--shift \"0x1p2\": not a number"},
      {"tembrisol_image", "--shift 1.5.2", "--shift \"1.5.2\": not a number"},
      {"tembrisol_image", "--shift -0.5", "--shift \"-0.5\": out of range; it takes a number from 0 to 100"},
      {"tembrisol_image", "--shift 1e999", "--shift \"1e999\": out of range"},
      {"tembrisol_image", "--seed 18446744073709551616",
       "--seed \"18446744073709551616\": out of range; it takes a whole number from 0 to 18446744073709551615"},
      {"tembrisol_image", "--caption-drop two", "--caption-drop \"two\": not a whole number"},
      {"tembrisol_image", "--image-max-size 0", "--image-max-size \"0\": out of range"},
  };
  for (const HostCase& c : refused) {
    SCOPED_TRACE(std::string(c.host) + " " + c.arguments);
    int status = 0;
    const std::string out = run_host(c, status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find(std::string(c.answer)), std::string::npos) << out;
    EXPECT_EQ(out.find("cannot load"), std::string::npos) << out;
  }

  // Values at the ends of the ranges pass on to the library's load.
  const HostCase taken[] = {
      {"tembrisol_host", "--max-tokens 1000000", ""},
      {"deepseek4_host", "--max-tokens 1", ""},
      {"bailing_host", "--mtp 0 --max-tokens 007", ""},
      {"bailing_host", "--mtp 8", ""},
      {"tembrisol_image",
       "--width 16384 --height 16 --steps 1000 --shift 2.5e1 --seed 18446744073709551615 --caption-drop 0 "
       "--image-max-size 16384",
       ""},
      {"tembrisol_image", "--shift 0 --seed 0", ""},
      {"tembrisol_image", "--out picture.PNG", ""},
  };
  for (const HostCase& c : taken) {
    SCOPED_TRACE(std::string(c.host) + " " + c.arguments);
    int status = 0;
    const std::string out = run_host(c, status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(std::string("cannot load ") + kNoLibrary), std::string::npos) << out;
  }
}

// The other usage errors end with the same status.
TEST(ExampleHosts, UsageErrorsEndWithStatusTwo) {
  const HostCase cases[] = {
      {"tembrisol_host", "--frobnicate", "unknown option or missing value: --frobnicate"},
      {"tembrisol_host", "--max-tokens", "unknown option or missing value: --max-tokens"},
      {"tembrisol_host", "model.gguf one two", "unexpected argument: two"},
      {"tembrisol_host", "--image a.png",
       "--image and --mmproj go together (or --image with --tiny-vision, whose tiny model brings its own "
       "projector)"},
      {"tembrisol_host", "--mmproj x.gguf", "--image and --mmproj go together\n"},
      {"tembrisol_host", "--tiny-vision model.gguf", "--tiny-vision writes its own model and projector"},
      {"tembrisol_host", "--tiny-vision --mmproj x.gguf", "--tiny-vision writes its own model and projector"},
      {"deepseek4_host", "--mtp 3", "unknown option or missing value: --mtp"},
      {"bailing_host", "a.gguf b c", "unexpected argument: c"},
      {"tembrisol_image", "--tiny sdxl", "--tiny sdxl: the tiny towers are z-image and qwen-image"},
      {"tembrisol_image", "--transformer t", "name the whole tower"},
      {"tembrisol_image", "--out picture.jpg",
       "--out picture.jpg: the host writes PNG files only; give a name ending in .png"},
      {"tembrisol_image", "--out picture-png", "--out picture-png: the host writes PNG files only"},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.arguments);
    int status = 0;
    const std::string out = run_host(c, status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find(c.answer), std::string::npos) << out;
  }
}

int keep_first_token(int token, void* user) {
  static_cast<std::vector<int>*>(user)->push_back(token);
  return 0;
}

// The prompt the hosts are given, "aa": two tokens in the tiny vocabularies.
const uint32_t kPrompt[2] = {0, 0};

// Each text host on a tiny model of its family whose end-of-text token is the
// model's first greedy token after the prompt: it stops at once and prints
// nothing of that token.
TEST(ExampleHosts, TextHostsDoNotPrintTheStopToken) {
  using namespace tembrisol::test;
  struct Case {
    const char* host;
    std::function<GgufWriter()> writer;
    std::function<int(const TembrisolV2Model*)> first_token;  // -1 after a failure
  };
  const Case cases[] = {
      {"tembrisol_host", [] { return tiny_model_writer(tiny_qwen35_dense()); },
       [](const TembrisolV2Model* model) {
         RuntimeOptions options = zero_options();
         options.context = 64;
         OwnedRuntime rt;
         std::vector<int> first;
         if (create_runtime(model, &options, rt) != "" || tembrisol_v2_qwen_runtime_prepare(rt.runtime) != 0 ||
             tembrisol_v2_qwen_runtime_generate(rt.runtime, kPrompt, 2, 1, keep_first_token, &first) != 0 ||
             first.size() != 1) {
           return -1;
         }
         return first[0];
       }},
      {"bailing_host", [] { return tiny_bailing_writer(TinyBailingSpec{}); },
       [](const TembrisolV2Model* model) {
         BailingRuntime* rt = nullptr;
         std::vector<float> logits(TinyBailingSpec{}.vocab);
         const bool ok = tembrisol_v2_bailing_create(model, 16, &rt) == 0 &&
                         tembrisol_v2_bailing_eval(rt, kPrompt, 2, logits.data()) == 0;
         tembrisol_v2_bailing_destroy(rt);
         return ok ? static_cast<int>(greedy_token(logits)) : -1;
       }},
      {"deepseek4_host", [] { return tiny_deepseek4_writer(TinyDeepseek4Spec{}); },
       [](const TembrisolV2Model* model) {
         const uint32_t vocab = TinyDeepseek4Spec{}.vocab;
         Deepseek4Runtime* rt = nullptr;
         std::vector<float> logits(2 * vocab);
         const bool ok = tembrisol_v2_deepseek4_runtime_create(model, 16, &rt) == 0 &&
                         tembrisol_v2_deepseek4_forward_batch(rt, kPrompt, 2, logits.data(), logits.size()) == 0;
         tembrisol_v2_deepseek4_runtime_free(rt);
         return ok ? static_cast<int>(greedy_token(std::vector<float>(logits.begin() + vocab, logits.end()))) : -1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    int first = -1;
    {
      BackendScope cpu(1);
      const std::string probe = temp_dir() + "/probe.gguf";
      c.writer().write(probe);
      OwnedModel m(probe);
      ASSERT_NE(m.model, nullptr);
      first = c.first_token(m.model);
      ASSERT_GE(first, 0) << tembrisol_v2_last_error();
    }
    GgufWriter writer = c.writer();
    writer.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(first));
    const std::string path = temp_dir() + "/stops_at_once.gguf";
    writer.write(path);
    int status = 0;
    const std::string out = run_command(host_path(c.host) + " --library " + library_path() + " --max-tokens 8 " +
                                            path + " aa 2>&1",
                                        status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("---\n\n---\n"), std::string::npos) << "token " << first << " printed:\n" << out;
    EXPECT_NE(out.find("generation: 1 tokens"), std::string::npos) << out;
  }
}

// README's C host, compiled once into a folder of the test's by the script
// the suite's own README test uses; "" after a failure.
std::string readme_host() {
  static const std::string host = [] {
    const std::string dir = temp_dir();
    const std::string library = tembrisol::test::library_path();
    const std::string command =
        std::string("'") + TEMBRISOL_CMAKE_COMMAND + "' -DREADME='" + TEMBRISOL_SOURCE_DIR +
        "/README.md' -DCOMPILER='" + TEMBRISOL_C_COMPILER + "' '-DHOST_FLAGS=" + TEMBRISOL_HOST_SANITIZER_FLAGS +
        "' -DINCLUDE_DIR='" + TEMBRISOL_SOURCE_DIR + "/native/include' -DLIBRARY_DIR='" +
        library.substr(0, library.rfind('/')) + "' -DWORK_DIR='" + dir + "' -P '" + TEMBRISOL_SOURCE_DIR +
        "/native/tests/capi/readme_host.cmake' 2>&1";
    int status = 0;
    const std::string out = run_command(command, status);
    if (status != 0) {
      ADD_FAILURE() << "README's host did not build:\n" << out;
      return std::string();
    }
    return dir + "/host";
  }();
  return host;
}

// README's host as the example host prints: nothing of a stop token, and
// control bytes escaped. The tiny model's first greedy token after "aa" is
// made its end-of-text token, or spelled as an escape sequence.
TEST(ExampleHosts, ReadmeHostLeavesOutTheStopTokenAndEscapesControlBytes) {
  using namespace tembrisol::test;
  const std::string host = readme_host();
  ASSERT_FALSE(host.empty());
  int first = -1;
  {
    BackendScope cpu(1);
    const std::string probe = temp_dir() + "/probe.gguf";
    tiny_model_writer(tiny_qwen35_dense()).write(probe);
    OwnedModel m(probe);
    ASSERT_NE(m.model, nullptr);
    uint32_t prompt[8];
    uint64_t count = 0;
    ASSERT_EQ(tembrisol_v2_tokenize(m.model, "aa", prompt, 8, &count), 0) << tembrisol_v2_last_error();
    RuntimeOptions options = zero_options();
    options.context = 64;
    OwnedRuntime rt;
    std::vector<int> tokens;
    ASSERT_EQ(create_runtime(m.model, &options, rt), "");
    ASSERT_EQ(tembrisol_v2_qwen_runtime_prepare(rt.runtime), 0) << tembrisol_v2_last_error();
    ASSERT_EQ(tembrisol_v2_qwen_runtime_generate(rt.runtime, prompt, count, 1, keep_first_token, &tokens), 0)
        << tembrisol_v2_last_error();
    ASSERT_EQ(tokens.size(), 1u);
    first = tokens[0];
    for (uint64_t i = 0; i < count; ++i) ASSERT_NE(prompt[i], static_cast<uint32_t>(first));
  }
  struct Case {
    const char* what;
    std::function<GgufWriter()> writer;
    std::function<void(const std::string&)> check;  // of the standard output
  };
  const Case cases[] = {
      {"the first token ends the text",
       [&] {
         GgufWriter w = tiny_model_writer(tiny_qwen35_dense());
         w.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(first));
         return w;
       },
       [](const std::string& out) { EXPECT_EQ(out, "\n"); }},
      {"the first token is an escape sequence",
       [&] {
         TinyModelSpec s = tiny_qwen35_dense();
         for (int i = 0; i <= first; ++i) s.token_texts.push_back("t" + std::to_string(i));
         s.token_texts[first] = "\xC4\x9B[31m";  // ESC in the byte alphabet
         return tiny_model_writer(s);
       },
       [](const std::string& out) {
         EXPECT_EQ(out.rfind("\\x1b[31m", 0), 0u) << out;
         EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = temp_dir() + "/readme_model.gguf";
    c.writer().write(path);
    int status = 0;
    const std::string out = run_command("'" + host + "' '" + path + "' aa 2>/dev/null", status);
    EXPECT_EQ(status, 0) << out;
    c.check(out);
  }
}

std::string printed(const char* token_text) {
  testing::internal::CaptureStdout();
  print_token_text(token_text);
  return testing::internal::GetCapturedStdout();
}

// Token texts in the byte-level alphabet (U+0100 on for the bytes that are
// not printable, in byte order) and the bytes written for them.
TEST(ExampleHosts, TokenPrinterWritesBytesWithControlBytesVisible) {
  const struct {
    const char* text;
    std::string written;
  } cases[] = {
      {"\xC4\xA0the", " the"},                          // "Ġthe"
      {"\xC4\x89x\xC4\x8D\xC4\x8A", "\tx\r\n"},         // tab, carriage return and line feed stay
      {"\xC3\x83\xC2\xA9", "\xC3\xA9"},                 // "Ã©": the two bytes of "é"
      {"\xC3\x83", "\xC3"},                             // half a character: the next token ends it
      {"\xC4\x9B[31m", "\\x1b[31m"},                    // an escape sequence is not sent to the terminal
      {"\xC4\x80", "\\x00"},                            // the byte 0
      {"\xC4\xA1", "\\x7f"},                            // delete
      {"a\x07" "b", "a\\x07b"},                         // a raw control byte in a text of another form
      {"<|im_end|>", "<|im_end|>"},                     // special tokens as they are written
      {"\xE6\x97\xA5", "\xE6\x97\xA5"},                 // three-byte characters pass unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(printed(c.text), c.written);
  }
}

}  // namespace
