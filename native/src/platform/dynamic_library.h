// Thin wrappers over the system's dynamic loader. Everything that loads a
// shared library at run time goes through here.
#pragma once

#include <string>

namespace tembrisol::v2::platform {

// Opens a library by bare soname (the loader's own search: LD_LIBRARY_PATH,
// the cache, the system folders) or by absolute path. Anything else (a
// relative path) is refused so that nothing is ever loaded from the working
// directory. Returns null when the library cannot be opened; error, when
// given, then gets the loader's own reason.
void* dynlib_open(const std::string& name_or_path, std::string* error = nullptr);

// The address of an exported symbol, or null.
void* dynlib_symbol(void* library, const char* name);

// Drops one reference taken by dynlib_open (null accepted).
void dynlib_close(void* library);

// The absolute file the loader mapped for this library, or "" when unknown.
std::string dynlib_file(void* library);

// Value of an environment variable, or "" when unset.
std::string environment_text(const char* name);

// True when the variable is set (to any value, the empty text included).
bool environment_is_set(const char* name);

}  // namespace tembrisol::v2::platform
