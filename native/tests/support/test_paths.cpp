/*
 * Resolves where tests find the shared fixtures and the built library, from the environment and
 * build-time constants. It also hands out temporary folders, which a function-local static
 * registry removes when the process exits. A namespace-scope initialiser sets an environment
 * default in every program that links this file.
 */
#include "support/test_paths.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <vector>

namespace fs = std::filesystem;

namespace tembrisol::test {

namespace {
// Releasing a runtime of a mixture-of-experts model writes its learned expert
// usage beside the model file; the shared fixtures are read-only material,
// so test programs keep no history unless a test asks for it.
const bool g_no_expert_history = (setenv("TEMBRISOL_EXPERT_HISTORY", "off", 0), true);
}  // namespace

// A set but non-folder TEMBRISOL_SHARED_DIR gives "" rather than falling back to the folder beside
// the source tree. An empty value counts as unset.
std::string shared_dir() {
  if (const char* env = std::getenv("TEMBRISOL_SHARED_DIR"); env && *env) {
    return fs::is_directory(env) ? std::string(env) : std::string();
  }
  fs::path beside = fs::path(TEMBRISOL_SOURCE_DIR).parent_path() / "shared";
  return fs::is_directory(beside) ? beside.string() : std::string();
}

// The variable is checked here before shared_dir(), because shared_dir() returns "" in both
// failure cases and a wrong setting deserves its own message.
std::string shared_fixture_absent(const std::string& relative) {
  const char* env = std::getenv("TEMBRISOL_SHARED_DIR");
  if (env != nullptr && *env != '\0' && !fs::is_directory(env)) {
    return std::string("the shared fixtures are absent: TEMBRISOL_SHARED_DIR=") + env + " is not a folder";
  }
  const std::string dir = shared_dir();
  if (dir.empty()) {
    return "the shared fixtures are absent: no folder " +
           (fs::path(TEMBRISOL_SOURCE_DIR).parent_path() / "shared").string() +
           " beside the source tree and no TEMBRISOL_SHARED_DIR (set TEMBRISOL_SHARED_DIR=/path/to/shared)";
  }
  return "the shared fixtures at " + dir + " hold no " + relative;
}

std::string library_path() { return TEMBRISOL_LIBRARY_PATH; }

namespace {
struct TempDirs {
  std::mutex mutex;
  std::vector<fs::path> made;
  // Runs during static destruction. Errors go to an error_code, so a folder a test already deleted
  // does not throw at exit.
  ~TempDirs() {
    for (const auto& p : made) {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  }
};
TempDirs& temp_dirs() {
  static TempDirs dirs;
  return dirs;
}
}  // namespace

// create_directory returns false when the path already exists, so a name collision just draws two
// more random numbers. The mutex guards only the registry.
std::string temp_dir() {
  std::random_device rd;
  fs::path base = fs::temp_directory_path();
  for (;;) {
    fs::path p = base / ("tembrisol-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      auto& dirs = temp_dirs();
      std::lock_guard<std::mutex> lock(dirs.mutex);
      dirs.made.push_back(p);
      return p.string();
    }
  }
}

}  // namespace tembrisol::test
