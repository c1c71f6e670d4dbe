// Compiling the kernel program text with NVRTC, the module cache and the
// binding of kernels into the kernel map.
#pragma once

#include <string>
#include <vector>

namespace tembrisol::v2 {

// A caller-owned text buffer that always stays NUL-terminated within its
// capacity. Unusable (null or capacity <= 0) buffers are never written.
struct CompileErrorBuffer {
  char* data = nullptr;
  int capacity = 0;

  bool usable() const { return data && capacity > 0; }
  // Appends "\n" (when not empty) and the text, truncated to the capacity;
  // nothing when the buffer is already full.
  void append(const std::string& text) const;
  // Writes the text over the start of the buffer, truncated.
  void overwrite(const std::string& text) const;
  // Replaces the content with a compile log; a log that does not fit keeps
  // its start and its end around a "[log truncated]" marker.
  void put_log(const std::string& log) const;
};

// "<nvrtcGetErrorString name or 'nvrtc error'> (code N)".
std::string nvrtc_error_text(int result);

// One NVRTC run: program "tembrisol_kernels", the given options, PTX or
// CUBIN. Needs only NVRTC bound (no driver, no device).
struct NvrtcBuild {
  int status = 0;          // 0; -2 program creation failed; -3 compile or fetch failed
  bool compiled = false;   // nvrtcCompileProgram ran (the log was asked for)
  std::string log;         // the compile log, "" when empty
  std::string failure;     // the one failure line, "" on success
  std::vector<char> image; // PTX (NUL-terminated) or CUBIN
};
NvrtcBuild nvrtc_build(const std::string& source, const std::vector<std::string>& options,
                       bool cubin, const std::string& architecture_option);

// tembrisol_gpu_compile: the CPU compile on the CPU backend, else the GPU
// compile.
int compile_kernels(const char* source, const char* const* options, int option_count, int device,
                    char* error, int error_capacity);

// The CPU backend's compile: maps every row of the emulated kernel table and
// fills the required slots; the text, options and device play no part.
int cpu_compile(char* error, int error_capacity);

// The GPU compile (driver and context required).
int gpu_compile(const char* source, const char* const* options, int option_count, int device,
                char* error, int error_capacity);

// Forgets the module cache (modules are not unloaded; tests only).
void reset_module_cache_for_testing();

}  // namespace tembrisol::v2
