// The example host with --image: PNG and JPEG files read through libpng and
// libjpeg, resized to the tower's grid, and generated from on the shared
// fixture's Qwen3-VL model and on the host's own tiny vision model.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/run_command.h"
#include "support/test_paths.h"
#include "support/vision_cases.h"

#ifdef TEMBRISOL_TEST_IMAGE_FILES
#include <jpeglib.h>
#include <png.h>
#endif

namespace {

using namespace tembrisol::test;

#ifdef TEMBRISOL_TEST_IMAGE_FILES

std::vector<uint8_t> gradient(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
      p[0] = static_cast<uint8_t>(x * 255 / width);
      p[1] = static_cast<uint8_t>(y * 255 / height);
      p[2] = static_cast<uint8_t>((x + y) % 256);
    }
  }
  return rgb;
}

void write_png(const std::string& path, const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr)) << image.message;
}

// RGB pixels, or four channels a pixel stored as a CMYK JPEG.
void write_jpeg(const std::string& path, const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                bool cmyk = false) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = width;
  info.image_height = height;
  info.input_components = cmyk ? 4 : 3;
  info.in_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < height) {
    JSAMPROW row = const_cast<uint8_t*>(pixels.data()) +
                   static_cast<size_t>(info.next_scanline) * width * info.input_components;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(file);
}

// The first `keep` bytes of a file, written back over it.
void truncate_file(const std::string& path, double keep) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size() * keep));
}

uint32_t crc32_of(const std::vector<uint8_t>& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_big_endian(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A PNG of width x height RGB pixels as far as its header goes: the
// signature and a valid IHDR chunk, no pixel data (a reader must refuse it
// on its size before it looks for any).
void write_png_header(const std::string& path, uint32_t width, uint32_t height) {
  std::vector<uint8_t> chunk = {'I', 'H', 'D', 'R'};
  put_big_endian(chunk, width);
  put_big_endian(chunk, height);
  chunk.insert(chunk.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, not interlaced
  std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  put_big_endian(file, 13);
  file.insert(file.end(), chunk.begin(), chunk.end());
  put_big_endian(file, crc32_of(chunk));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
}

// A small JPEG whose frame header says width x height.
void write_jpeg_claiming(const std::string& path, uint32_t width, uint32_t height) {
  write_jpeg(path, gradient(16, 16), 16, 16);
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (size_t i = 0; i + 9 < bytes.size(); ++i) {
    if (static_cast<uint8_t>(bytes[i]) == 0xFF && static_cast<uint8_t>(bytes[i + 1]) == 0xC0) {
      const char sides[4] = {static_cast<char>(height >> 8), static_cast<char>(height & 0xFF),
                             static_cast<char>(width >> 8), static_cast<char>(width & 0xFF)};
      f.seekp(static_cast<std::streamoff>(i + 5));
      f.write(sides, 4);
      return;
    }
  }
  FAIL() << "no baseline frame header in " << path;
}

// The host's standard output and error, and its exit status.
std::string run_host(const std::string& arguments, int& status) {
  const std::string command = std::string(TEMBRISOL_HOST_PATH) + " --library " + TEMBRISOL_LIBRARY_PATH + " " +
                              arguments + " 2>&1";
  return run_command(command, status);
}

TEST(VisionExample, HostGeneratesFromPngAndJpegImages) {
  const std::string dir = vision_fixture_dir();
  if (dir.empty()) GTEST_SKIP() << shared_fixture_absent("fixtures/vision/resize.cases.jsonl");
  const uint32_t width = 100, height = 70;  // taken at 96 x 64: 3 x 2 image tokens
  const std::vector<uint8_t> rgb = gradient(width, height);
  const std::string png = temp_dir() + "/image.png", jpeg = temp_dir() + "/image.jpg";
  write_png(png, rgb, width, height);
  write_jpeg(jpeg, rgb, width, height);
  for (const std::string& image : {png, jpeg}) {
    int status = 0;
    const std::string out = run_host("--max-tokens 4 --mmproj " + dir + "vision-f32.mmproj.gguf --image " + image +
                                         " " + dir + "qwen35-vl.gguf \"look\"",
                                     status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(": 100x70, taken at 96x64 as 6 image tokens"), std::string::npos) << out;
    EXPECT_NE(out.find("generation: 4 tokens"), std::string::npos) << out;
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  }
  int status = 0;
  const std::string text = temp_dir() + "/not-an-image.png";
  write_png(text, rgb, width, height);
  std::FILE* f = std::fopen(text.c_str(), "wb");
  std::fputs("plain text", f);
  std::fclose(f);
  const std::string refused = run_host("--mmproj " + dir + "vision-f32.mmproj.gguf --image " + text + " " + dir +
                                           "qwen35-vl.gguf",
                                       status);
  EXPECT_NE(status, 0);
  EXPECT_NE(refused.find("not a PNG or JPEG file"), std::string::npos) << refused;
}

// Without the shared fixtures: --tiny-vision writes its checkpoint and
// projector once and shows the model the file instead of its own picture. A
// long thin image is taken within the default 4096 image tokens.
TEST(VisionExample, TinyVisionModelTakesImageFiles) {
  const std::vector<uint8_t> rgb = gradient(100, 70);
  const std::string png = temp_dir() + "/image.png", jpeg = temp_dir() + "/image.jpg";
  const std::string thin = temp_dir() + "/thin.png";
  write_png(png, rgb, 100, 70);
  write_jpeg(jpeg, rgb, 100, 70);
  write_png(thin, gradient(1000000, 1), 1000000, 1);
  struct Case {
    std::string image;
    const char* taken;
  };
  const Case cases[] = {
      {png, ": 100x70, taken at 96x64 as 6 image tokens"},  // 3 x 2 image tokens
      {jpeg, ": 100x70, taken at 96x64 as 6 image tokens"},
      {thin, ": 1000000x1, taken at 131072x32 as 4096 image tokens"},
  };
  const std::string model = temp_dir() + "/tiny-vision";
  for (const Case& c : cases) {
    int status = 0;
    const std::string out = run_host("--tiny-vision --model-dir " + model + " --max-tokens 2 --image " + c.image, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("image " + c.image + c.taken), std::string::npos) << out;
    EXPECT_NE(out.find("generation: 2 tokens"), std::string::npos) << out;
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  }
}

// tools/run-example.sh runs the host from the repository's folder; paths
// given relative to the caller's folder (an --image, a --model-dir, MODEL)
// still name the caller's files. The script runs from a tree of its own
// whose build step does nothing and whose build folder holds this build's
// host and library.
TEST(VisionExample, ExampleScriptTakesPathsFromTheCallersFolder) {
  namespace fs = std::filesystem;
  const std::string root = temp_dir(), caller = temp_dir();
  fs::create_directories(root + "/tools");
  fs::create_directories(root + "/build/examples");
  fs::create_directories(root + "/build/native");
  fs::copy_file(std::string(TEMBRISOL_SOURCE_DIR) + "/tools/run-example.sh", root + "/tools/run-example.sh");
  std::ofstream(root + "/tools/build.sh") << "exit 0\n";
  fs::create_symlink(TEMBRISOL_HOST_PATH, root + "/build/examples/tembrisol_host");
  fs::create_symlink(library_path(), root + "/build/native/libtembrisol.so");
  write_png(caller + "/photo.png", gradient(100, 70), 100, 70);

  const struct {
    const char* arguments;
    std::string answer;
  } runs[] = {
      {"--tiny-vision --model-dir tiny --max-tokens 2 --image photo.png",
       "image " + caller + "/photo.png: 100x70, taken at 96x64 as 6 image tokens"},
      {"--max-tokens 2 tiny \"the fox\"", "model: qwen35 (safetensors, checkpoint folder)"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.arguments);
    int status = 0;
    const std::string out =
        run_command("cd " + caller + " && bash " + root + "/tools/run-example.sh " + run.arguments + " 2>&1", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(run.answer), std::string::npos) << out;
    EXPECT_NE(out.find("generation: 2 tokens"), std::string::npos) << out;
  }
  EXPECT_TRUE(fs::exists(caller + "/tiny/config.json"));
}

// Files the decoders cannot take, or the host will not size, are named with
// what is wrong with them and the bounds they pass.
TEST(VisionExample, UnreadableImageFilesSayWhatIsWrong) {
  const uint32_t width = 40, height = 30;
  const std::string dir = temp_dir();
  const std::string cmyk = dir + "/cmyk.jpg", truncated = dir + "/truncated.png";
  const std::string truncated_jpeg = dir + "/truncated.jpg", thin = dir + "/thin.png", wide = dir + "/wide.png";
  const std::string wide_jpeg = dir + "/wide.jpg", empty = dir + "/empty.png";
  write_jpeg(cmyk, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4, 100), width, height, true);
  write_png(truncated, gradient(width, height), width, height);
  truncate_file(truncated, 0.5);
  // Cut inside the entropy-coded data, past the tables: libjpeg only warns
  // at the early end and fills the rest with grey.
  write_jpeg(truncated_jpeg, gradient(320, 240), 320, 240);
  truncate_file(truncated_jpeg, 0.7);
  write_png_header(thin, 1, 4000000);  // past libpng's 1,000,000 a side
  write_png_header(wide, 20000, 20000);
  write_png_header(empty, 0, 5);
  write_jpeg_claiming(wide_jpeg, 20000, 20000);
  const std::string png_bound = " pixels; this host reads PNG images of at most 1000000 x 1000000 pixels, 268435456 in all";

  const struct {
    std::string image, answer;
  } cases[] = {
      {cmyk, cmyk + ": a CMYK JPEG; save it as RGB or greyscale"},
      {truncated, truncated + ": the PNG data ends early (truncated file?)"},
      {truncated_jpeg, truncated_jpeg + ": the JPEG data ends early (truncated file?)"},
      {thin, thin + ": the image is 1 x 4000000" + png_bound},
      {wide, wide + ": the image is 20000 x 20000" + png_bound},
      {empty, empty + ": the image is 0 x 5 pixels (empty)"},
      {wide_jpeg, wide_jpeg +
                      ": the image is 20000 x 20000 pixels; this host reads JPEG images of at most 65500 x 65500 "
                      "pixels, 268435456 in all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    int status = 0;
    const std::string out =
        run_host("--tiny-vision --model-dir " + dir + "/tiny-vision --max-tokens 1 --image " + c.image, status);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find(c.answer + "\n"), std::string::npos) << out;
  }
}

#endif

}  // namespace
