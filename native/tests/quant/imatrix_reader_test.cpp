// Legacy importance-matrix files: valid files, every refusal with its text,
// and truncation at every byte.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quant/imatrix.h"
#include "support/test_paths.h"

namespace tembrisol::v2 {
namespace {

// Writer appends values in host byte order. Each entry is the name length, the name, a fixed 7,
// the value count and then the floats.
struct Writer {
  std::string bytes;
  Writer& i32(int32_t v) { return raw(&v, 4); }
  Writer& f32(float v) { return raw(&v, 4); }
  Writer& text(const std::string& s) { bytes += s; return *this; }
  Writer& raw(const void* p, std::size_t n) {
    bytes.append(static_cast<const char*>(p), n);
    return *this;
  }
  Writer& entry(const std::string& name, const std::vector<float>& values) {
    i32(int32_t(name.size())).text(name).i32(7).i32(int32_t(values.size()));
    for (float v : values) f32(v);
    return *this;
  }
};

// A file of the same name is overwritten, so loops can reuse one path for each round.
std::string write_file(const std::string& name, const std::string& bytes) {
  const std::string path = test::temp_dir() + "/" + name;
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  return path;
}

// The function returns an empty string when the read succeeds, so any case that expects an error
// fails by comparison.
std::string error_of(const std::string& path) {
  try {
    read_imatrix_dat(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(ImatrixReader, ReadsEntriesAndCleansValues) {
  Writer w;
  // The header claims three entries, and one name appears twice. The later values replace the
  // earlier ones, leaving two keys, and bytes after the last entry are ignored.
  w.i32(3)
      .entry("blk.0.ffn_up.weight", {0.5f, -1.0f, std::nanf(""), INFINITY})
      .entry("blk.0.attn_q.weight", {1.0f})
      .entry("blk.0.ffn_up.weight", {2.0f, 3.0f})
      .text("trailing bytes are not read");
  const std::string path = write_file("good.dat", w.bytes);
  ImportanceMatrix m = read_imatrix_dat(path);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["blk.0.ffn_up.weight"], (std::vector<float>{2.0f, 3.0f}));  // the later entry wins
  EXPECT_EQ(m["blk.0.attn_q.weight"], (std::vector<float>{1.0f}));

  Writer cleaned;
  // The reader cleans the values: negatives and NaN become 0 and infinity is kept.
  cleaned.i32(1).entry("t", {0.5f, -1.0f, std::nanf(""), INFINITY, -0.0f});
  m = read_imatrix_dat(write_file("cleaned.dat", cleaned.bytes));
  const std::vector<float>& v = m["t"];
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(v[0], 0.5f);
  EXPECT_EQ(v[1], 0.0f);
  EXPECT_EQ(v[2], 0.0f);
  EXPECT_EQ(v[3], INFINITY);
  // The check passes for -0.0f too, because -0.0f == 0.0f, so it does not test the sign.
  EXPECT_EQ(v[4], 0.0f);
  free_importance_matrix(m);
  // Freeing leaves the map empty.
  EXPECT_TRUE(m.empty());
}

TEST(ImatrixReader, RefusesBadFilesWithTheirTexts) {
  const std::string dir = test::temp_dir();
  const std::string gguf_text =
      " is a GGUF-format imatrix; this loader reads the legacy .dat format "
      "(llama-imatrix --output-format dat)";
  struct Case {
    const char* file;
    std::string bytes;
    std::string prefix;  // text before the path, or "" when the path leads
    std::string suffix;
  };
  // Fewer than four bytes count as empty, and a "GGUF" magic gets its own text. Counts of 0, below
  // 0 or above 1000000 are refused outright. Name lengths of 0 or 4097, a value count of 0 or -1,
  // and fewer entries than the header claims all read as truncated.
  std::vector<Case> cases = {
      {"empty.dat", "", "imatrix file is empty: ", ""},
      {"three.dat", "abc", "imatrix file is empty: ", ""},
      {"gguf.dat", "GGUF\x03\0\0\0", "", gguf_text},
      {"zero.dat", Writer().i32(0).bytes, "", " does not look like an imatrix file"},
      {"many.dat", Writer().i32(1000001).bytes, "", " does not look like an imatrix file"},
      {"negative.dat", Writer().i32(-5).bytes, "", " does not look like an imatrix file"},
      {"long_name.dat", Writer().i32(1).i32(4097).text(std::string(4097, 'a')).i32(1).i32(1).f32(1).bytes,
       "truncated imatrix entry in ", ""},
      {"no_name.dat", Writer().i32(1).i32(0).i32(1).i32(1).f32(1).bytes, "truncated imatrix entry in ", ""},
      {"no_values.dat", Writer().i32(1).i32(1).text("t").i32(1).i32(0).bytes, "truncated imatrix entry in ", ""},
      {"huge_count.dat", Writer().i32(1).i32(1).text("t").i32(1).i32(-1).f32(1).bytes,
       "truncated imatrix entry in ", ""},
      {"missing_entry.dat", Writer().i32(2).entry("t", {1.0f}).bytes, "truncated imatrix entry in ", ""},
  };
  for (const Case& c : cases) {
    const std::string path = write_file(c.file, c.bytes);
    EXPECT_EQ(error_of(path), c.prefix + path + c.suffix) << c.file;
  }
  const std::string missing = dir + "/absent.dat";
  EXPECT_EQ(error_of(missing), "cannot open imatrix file " + missing);
  // A directory fails with the same open-error text as a missing path.
  EXPECT_EQ(error_of(dir), "cannot open imatrix file " + dir);
}

TEST(ImatrixReader, EveryTruncationIsRefused) {
  Writer w;
  w.i32(2).entry("blk.1.ffn_down.weight", {1.0f, 2.0f, 3.0f}).entry("x", {4.0f});
  // Cuts of 0 to 3 bytes read as empty, and every longer cut short of the whole file reads as
  // truncated.
  for (std::size_t n = 0; n < w.bytes.size(); ++n) {
    const std::string path = write_file("cut.dat", w.bytes.substr(0, n));
    const std::string e = error_of(path);
    EXPECT_TRUE(e == "imatrix file is empty: " + path || e == "truncated imatrix entry in " + path)
        << n << ": " << e;
  }
  EXPECT_EQ(read_imatrix_dat(write_file("whole.dat", w.bytes)).size(), 2u);
}

TEST(ImatrixReader, CorruptedBytesGiveAnErrorOrAMatrixNeverACrash) {
  Writer w;
  w.i32(3).entry("blk.0.ffn_gate.weight", {1.0f, 2.0f}).entry("b", {3.0f}).entry("c", {4.0f, 5.0f, 6.0f});
  // The fixed seed makes the 300 rounds repeat exactly. Each round overwrites 1 to 4 random bytes,
  // and either a matrix of at most three entries or one of two error texts is accepted.
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    std::string bytes = w.bytes;
    for (int k = 0; k < 1 + round % 4; ++k) bytes[rng() % bytes.size()] = char(rng());
    const std::string path = write_file("corrupt.dat", bytes);
    try {
      const ImportanceMatrix m = read_imatrix_dat(path);
      EXPECT_LE(m.size(), 3u);
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      EXPECT_TRUE(text == "truncated imatrix entry in " + path ||
                  text == path + " does not look like an imatrix file")
          << text;
    }
  }
}

// A pipe has no size to bound the value count by: a count of two billion
// values followed by four must fail as truncated without reserving 8 GB.
TEST(ImatrixReader, HugeValueCountThroughAPipeIsRefusedWithoutAllocatingIt) {
  const std::string path = test::temp_dir() + "/huge-count.fifo";
  ::unlink(path.c_str());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Writer w;
  // The count 0x7fffffff is followed by only four floats, 16 bytes, and then end of file.
  w.i32(1).i32(1).text("w").i32(7).i32(0x7fffffff).f32(1.0f).f32(2.0f).f32(3.0f).f32(4.0f);
  // Opening a FIFO blocks until both ends are open, so the writer must run on its own thread while
  // the reader opens the path.
  std::thread writer([&] {
    std::ofstream(path, std::ios::binary).write(w.bytes.data(), std::streamsize(w.bytes.size()));
  });
  // The process's peak resident size would jump by gigabytes had the
  // values been allocated up front.
  auto peak_kib = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in kilobytes, and it only ever grows.
    return usage.ru_maxrss;
  };
  const long peak_before = peak_kib();
  const std::string e = error_of(path);
  writer.join();
  ::unlink(path.c_str());
  EXPECT_EQ(e, "truncated imatrix entry in " + path);
  // The bound is 256 MiB of peak growth, far below the 8 GB that reserving the full count would
  // take.
  EXPECT_LT(peak_kib() - peak_before, 256L * 1024);
}

}  // namespace
}  // namespace tembrisol::v2
