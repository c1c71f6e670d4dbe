// Where tests find the library, the source tree and the shared fixtures.
#pragma once

#include <string>

namespace tembrisol::test {

// Folder of ../shared (fixtures and data tables): TEMBRISOL_SHARED_DIR when
// set, else the folder beside the source tree; "" when neither exists.
std::string shared_dir();

// Why a test skips that reads `relative` (a path in the shared folder, such
// as "fixtures/forward/x.gguf"): the shared fixtures are absent, and how to
// point at them, or the shared folder lacks that path.
std::string shared_fixture_absent(const std::string& relative);

// Path of the built libtembrisol.so.
std::string library_path();

// A fresh, empty temporary folder removed at process exit.
std::string temp_dir();

}  // namespace tembrisol::test
