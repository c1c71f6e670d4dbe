// A stand-in for NVRTC: "compiling" turns the program text into an image that
// the fake driver understands ("FAKEPTX\n" or "FAKECUBIN\n" followed by the
// text), with a configurable log, result, version and architecture list.
#include <cstdio>
#include <cstring>
#include <string>

#include "fake_cuda.h"

// Exports need C linkage and default visibility so the fixture's dynlib_symbol lookups by plain
// name (such as "fake_nvrtc_reset" or "nvrtcCompileProgram") find them in the shared library.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Version 12.4 and an ascending architecture list whose last entry, 90, is the newest, which is
// what the fallback test expects. Every field not set here (call counters, forced results, log,
// flags) starts at zero through value-initialisation.
FakeNvrtcControl defaults() {
  FakeNvrtcControl c{};
  c.version_major = 12;
  c.version_minor = 4;
  const int archs[] = {75, 80, 86, 89, 90};
  for (int a : archs) c.archs[c.arch_count++] = a;
  return c;
}

// One process-wide control block is shared by every export and by the tests, which reach it
// through fake_nvrtc_control; fake_nvrtc_reset rebuilds it from defaults() before each test.
FakeNvrtcControl g_control = defaults();

struct Program {
  std::string source;
  std::string log;
};

// Both the size queries and the fetch calls rebuild the image from the same header and source, so
// the reported size (image plus one for the terminator) always matches the bytes the fetch copies.
std::string image_of(const Program* program, bool cubin) {
  return std::string(cubin ? "FAKECUBIN\n" : "FAKEPTX\n") + program->source;
}

}  // namespace

FAKE_EXPORT FakeNvrtcControl* fake_nvrtc_control() { return &g_control; }
FAKE_EXPORT void fake_nvrtc_reset() { g_control = defaults(); }

FAKE_EXPORT int nvrtcCreateProgram(void** program, const char* source, const char*, int,
                                   const char* const*, const char* const*) {
  // The call is counted even when it fails. A nonzero create_result returns early without
  // allocating, so *program is left as the caller had it.
  ++g_control.create_calls;
  if (g_control.create_result) return g_control.create_result;
  *program = new Program{source, {}};
  return 0;
}

// Records the options and copies the configured log into this program, then returns
// compile_result. A failing result therefore still leaves a log for nvrtcGetProgramLog to return.
FAKE_EXPORT int nvrtcCompileProgram(void* program, int count, const char* const* options) {
  ++g_control.compile_calls;
  std::string joined;
  for (int i = 0; i < count; ++i) {
    joined += options[i];
    joined += '\n';
  }
  // Each option is followed by a newline, so a single architecture option reads
  // "--gpu-architecture=compute_86\n". snprintf truncates to the size of last_options rather than
  // overflowing.
  std::snprintf(g_control.last_options, sizeof(g_control.last_options), "%s", joined.c_str());
  static_cast<Program*>(program)->log = g_control.log;
  return g_control.compile_result;
}

FAKE_EXPORT int nvrtcGetProgramLogSize(void* program, size_t* size) {
  *size = static_cast<Program*>(program)->log.size() + 1;
  return 0;
}

// The caller must size the buffer from nvrtcGetProgramLogSize, which counts the terminator copied
// here.
FAKE_EXPORT int nvrtcGetProgramLog(void* program, char* log) {
  const std::string& text = static_cast<Program*>(program)->log;
  std::memcpy(log, text.c_str(), text.size() + 1);
  return 0;
}

FAKE_EXPORT int nvrtcGetPTXSize(void* program, size_t* size) {
  *size = image_of(static_cast<Program*>(program), false).size() + 1;
  return 0;
}

FAKE_EXPORT int nvrtcGetPTX(void* program, char* ptx) {
  // Tells the tests which image kind the backend fetched last; nvrtcGetCUBIN sets it to 1.
  g_control.last_fetch_was_cubin = 0;
  const std::string image = image_of(static_cast<Program*>(program), false);
  std::memcpy(ptx, image.c_str(), image.size() + 1);
  return 0;
}

FAKE_EXPORT int nvrtcGetCUBINSize(void* program, size_t* size) {
  *size = g_control.cubin_size_zero ? 0 : image_of(static_cast<Program*>(program), true).size() + 1;
  return 0;
}

FAKE_EXPORT int nvrtcGetCUBIN(void* program, char* cubin) {
  g_control.last_fetch_was_cubin = 1;
  const std::string image = image_of(static_cast<Program*>(program), true);
  std::memcpy(cubin, image.c_str(), image.size() + 1);
  return 0;
}

FAKE_EXPORT int nvrtcDestroyProgram(void** program) {
  delete static_cast<Program*>(*program);
  *program = nullptr;
  return 0;
}

// Only code 6 gets the compilation name; every other code maps to one generic string.
FAKE_EXPORT const char* nvrtcGetErrorString(int result) {
  return result == 6 ? "NVRTC_ERROR_COMPILATION" : "NVRTC_ERROR_FAKE";
}

FAKE_EXPORT int nvrtcGetNumSupportedArchs(int* count) {
  *count = g_control.arch_count;
  return 0;
}

FAKE_EXPORT int nvrtcGetSupportedArchs(int* archs) {
  // Copies arch_count entries, so the caller's array must hold at least as many as
  // nvrtcGetNumSupportedArchs reported.
  std::memcpy(archs, g_control.archs, sizeof(int) * static_cast<size_t>(g_control.arch_count));
  return 0;
}

FAKE_EXPORT int nvrtcVersion(int* major, int* minor) {
  *major = g_control.version_major;
  *minor = g_control.version_minor;
  return 0;
}
