/*
 * Wraps dlopen, dlsym, dlclose and dlinfo to load shared libraries by bare name or absolute path,
 * and reads environment variables through getenv.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>

namespace tembrisol::v2::platform {

void* dynlib_open(const std::string& name_or_path, std::string* error) {
  const bool has_slash = name_or_path.find('/') != std::string::npos;
  // For example, "libfoo.so" and "/opt/x/libfoo.so" pass, while "" and "lib/libfoo.so" are refused
  // before the loader sees them.
  if (name_or_path.empty() || (has_slash && name_or_path.front() != '/')) {
    if (error) *error = "\"" + name_or_path + "\" is neither a bare library name nor an absolute path";
    return nullptr;
  }
  // RTLD_NOW makes unresolved symbols fail here rather than at a first call. RTLD_LOCAL keeps this
  // library's symbols from resolving references of libraries opened later.
  void* library = dlopen(name_or_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr && error != nullptr) {
    const char* reason = dlerror();
    *error = reason != nullptr ? reason : name_or_path + ": cannot be loaded";
  }
  return library;
}

void* dynlib_symbol(void* library, const char* name) {
  if (!library || !name) return nullptr;
  return dlsym(library, name);
}

void dynlib_close(void* library) {
  if (library) dlclose(library);
}

std::string dynlib_file(void* library) {
  if (!library) return {};
  struct link_map* map = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  return map->l_name;
}

std::string environment_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool environment_is_set(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace tembrisol::v2::platform
