/*
 * Turns kernel program text into a loaded CUDA module and binds its kernels into the kernel map;
 * on the CPU backend it maps the emulated kernel table instead. gpu_compile reads the device's
 * compute capability, picks an architecture and PTX or CUBIN output, assembles the options and
 * builds a cache key from the options and the source. A cache miss runs nvrtc_build and
 * cuModuleLoadDataEx, while a hit reuses the stored module. Either way it then resolves the
 * required kernels, failing with -5 on the first one missing, and any optional kernels present,
 * and stores them with kernel_map_store. One process-wide mutex spans the whole GPU compile and
 * guards the module cache and the current module.
 */
#include "backend/gpu/gpu_compile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include "backend/cpu/backend_select.h"
#include "backend/cpu/cpu_launch.h"
#include "backend/gpu/cuda_loader.h"
#include "backend/gpu/gpu_device.h"
#include "backend/gpu/kernel_map.h"
#include "platform/dynamic_library.h"
#include "platform/environment.h"

namespace tembrisol::v2 {
namespace {

constexpr const char* kProgramName = "tembrisol_kernels";
// put_log reserves 24 bytes for this marker plus the terminator, so its length and that reserve
// must change together.
constexpr const char* kLogMarker = "\n...[log truncated]...\n";  // 23 characters

// modules maps a full cache key to its loaded module and is cleared only by the test reset;
// current is the module whose kernels are bound, either the last one loaded or the last cache hit.
struct CompileState {
  std::mutex mutex;  // spans a whole GPU compile
  std::unordered_map<std::string, CUmodule> modules;  // only grows
  CUmodule current = nullptr;
};

CompileState& compile_state() {
  // Never deleted, so the mutex and cache are not destroyed during static destruction at exit.
  static CompileState* s = new CompileState();
  return *s;
}

size_t buffer_length(const CompileErrorBuffer& buffer) {
  // strnlen stops at capacity, so a buffer with no terminator reads as full instead of being
  // scanned past its end.
  return strnlen(buffer.data, static_cast<size_t>(buffer.capacity));
}

struct NvrtcVersion {
  int major = 0;
  int minor = 0;
  bool known = false;
};

NvrtcVersion nvrtc_version() {
  NvrtcVersion v;
  const NvrtcApi& rtc = nvrtc_api();
  if (rtc.nvrtcVersion && rtc.nvrtcVersion(&v.major, &v.minor) == 0) {
    v.known = true;
  } else {
    v.major = v.minor = 0;
  }
  return v;
}

// The architecture to compile for: the device's own when NVRTC lists it,
// else the newest listed one below it (PTX that the driver can JIT).
int choose_architecture(int device_arch, std::string* note) {
  const NvrtcApi& rtc = nvrtc_api();
  if (!rtc.nvrtcGetNumSupportedArchs || !rtc.nvrtcGetSupportedArchs) return device_arch;
  int count = 0;
  if (rtc.nvrtcGetNumSupportedArchs(&count) != 0 || count < 1) return device_arch;
  std::vector<int> archs(static_cast<size_t>(count));
  if (rtc.nvrtcGetSupportedArchs(archs.data()) != 0) return device_arch;
  int best = 0;
  bool listed = false;
  for (int arch : archs) {
    if (arch == device_arch) listed = true;
    if (arch <= device_arch) best = std::max(best, arch);
  }
  // Example: device 89 with a list of {75, 80, 86, 90} gives 86 plus a note, while a list holding
  // 89 gives 89. When every listed architecture is above the device's, best stays 0 and the
  // device's own number is returned.
  if (listed || best <= 0) return device_arch;
  const NvrtcVersion v = nvrtc_version();
  *note = "NVRTC " + std::to_string(v.major) + "." + std::to_string(v.minor) + " does not know sm_" +
          std::to_string(device_arch) + "; compiling PTX for compute_" + std::to_string(best) +
          " for the driver to JIT";
  return best;
}

// CUBIN is used only for the device's own architecture, when NVRTC can emit it and
// TEMBRISOL_NVRTC_PTX is unset. It is then forced for an older driver; otherwise it needs
// TEMBRISOL_NVRTC_CUBIN.
bool choose_cubin(int chosen_arch, int device_arch) {
  const NvrtcApi& rtc = nvrtc_api();
  if (chosen_arch != device_arch || !rtc.nvrtcGetCUBINSize || !rtc.nvrtcGetCUBIN) return false;
  if (env_switch_set("TEMBRISOL_NVRTC_PTX")) return false;
  const CudaDriverApi& cu = cuda_driver();
  int driver_version = 0;
  const NvrtcVersion v = nvrtc_version();
  // cuDriverGetVersion reports 1000*major + 10*minor, so NVRTC 12.4 becomes (12*100+4)*10 = 12040,
  // and a driver reporting 12020 counts as older.
  const bool driver_older = cu.cuDriverGetVersion && v.known &&
                            cu.cuDriverGetVersion(&driver_version) == kCudaSuccess &&
                            driver_version < (v.major * 100 + v.minor) * 10;
  // An older driver cannot JIT PTX from a newer toolkit, but it loads CUBIN.
  if (driver_older) return true;
  return env_switch_set("TEMBRISOL_NVRTC_CUBIN");
}

// Runs before the cache lookup, so a cache hit also rewrites the dump file with the current
// source.
void dump_program(const char* source) {
  if (!platform::environment_is_set("TEMBRISOL_NVRTC_DUMP")) return;
  const std::string path = platform::environment_text("TEMBRISOL_NVRTC_DUMP");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return;  // skipped silently
  out.write(source, static_cast<std::streamsize>(std::strlen(source)));
}

}  // namespace

void CompileErrorBuffer::append(const std::string& text) const {
  if (!usable()) return;
  const size_t length = buffer_length(*this);
  // When at most the terminator still fits, nothing is written. Otherwise snprintf truncates, for
  // example at capacity 10 and length 5 it adds "\n" and 3 characters of text.
  if (length + 1 >= static_cast<size_t>(capacity)) return;
  std::snprintf(data + length, static_cast<size_t>(capacity) - length, "%s%s",
                length ? "\n" : "", text.c_str());
}

void CompileErrorBuffer::overwrite(const std::string& text) const {
  if (!usable()) return;
  std::snprintf(data, static_cast<size_t>(capacity), "%s", text.c_str());
}

// The log always replaces the previous content, unlike append.
void CompileErrorBuffer::put_log(const std::string& log) const {
  if (!usable()) return;
  const size_t cap = static_cast<size_t>(capacity);
  data[0] = '\0';
  if (log.empty()) return;
  if (log.size() < cap) {
    std::memcpy(data, log.data(), log.size());
    data[log.size()] = '\0';
    return;
  }
  // Below 26 the head around the marker would be empty, so the log is simply cut, keeping its
  // start.
  if (cap < 26) {
    std::memcpy(data, log.data(), cap - 1);
    data[cap - 1] = '\0';
    return;
  }
  // Keep both ends: the first errors and the final summary matter most.
  const size_t room = cap - 24;
  // Example: capacity 100 gives room 76, head 38 and tail 38; 38 + 23 + 38 = 99 characters, with
  // the terminator at index 99. In general head + marker + tail is capacity - 1.
  const size_t head = room / 2;
  const size_t tail = room - head;
  const size_t marker = std::strlen(kLogMarker);
  std::memcpy(data, log.data(), head);
  std::memcpy(data + head, kLogMarker, marker);
  std::memcpy(data + head + marker, log.data() + log.size() - tail, tail);
  data[head + marker + tail] = '\0';
}

std::string nvrtc_error_text(int result) {
  const NvrtcApi& rtc = nvrtc_api();
  const char* name = rtc.nvrtcGetErrorString ? rtc.nvrtcGetErrorString(result) : nullptr;
  return std::string(name ? name : "nvrtc error") + " (code " + std::to_string(result) + ")";
}

// The program is created without headers. The -2 path returns before any program exists, while
// every later path destroys it, either through fail or at the end.
NvrtcBuild nvrtc_build(const std::string& source, const std::vector<std::string>& options,
                       bool cubin, const std::string& architecture_option) {
  const NvrtcApi& rtc = nvrtc_api();
  NvrtcBuild build;
  nvrtcProgram program = nullptr;
  if (rtc.nvrtcCreateProgram(&program, source.c_str(), kProgramName, 0, nullptr, nullptr) != 0 ||
      !program) {
    build.status = -2;
    build.failure = "nvrtcCreateProgram failed";
    return build;
  }
  std::vector<const char*> option_texts;
  option_texts.reserve(options.size());
  for (const std::string& option : options) option_texts.push_back(option.c_str());
  const nvrtcResult compiled = rtc.nvrtcCompileProgram(
      program, static_cast<int>(option_texts.size()), option_texts.data());
  // Set whatever the compile returned, so gpu_compile also shows the log of a failed compile.
  build.compiled = true;
  size_t log_size = 0;
  if (rtc.nvrtcGetProgramLogSize(program, &log_size) == 0 && log_size > 0) {
    // One extra zero byte keeps log.data() terminated even if NVRTC's size leaves out the
    // terminator.
    std::vector<char> log(log_size + 1, '\0');
    if (rtc.nvrtcGetProgramLog(program, log.data()) == 0) build.log = log.data();
  }
  // Returns a copy of build after destroying the program, so each error path is a single return
  // statement.
  auto fail = [&](std::string line) {
    build.status = -3;
    build.failure = std::move(line);
    rtc.nvrtcDestroyProgram(&program);
    return build;
  };
  if (compiled != 0) {
    return fail("nvrtcCompileProgram: " + nvrtc_error_text(compiled) + " for " +
                architecture_option + "; the warnings above are not the cause");
  }
  const std::string kind = cubin ? "CUBIN" : "PTX";
  // The PTX and CUBIN getters share one signature, so one fetch sequence serves both kinds of
  // output.
  PFN_nvrtcGetSize get_size = cubin ? rtc.nvrtcGetCUBINSize : rtc.nvrtcGetPTXSize;
  PFN_nvrtcGetBytes get_bytes = cubin ? rtc.nvrtcGetCUBIN : rtc.nvrtcGetPTX;
  size_t size = 0;
  const nvrtcResult sized = get_size(program, &size);
  if (sized != 0 || size == 0) return fail("nvrtcGet" + kind + "Size: " + nvrtc_error_text(sized));
  // The image takes exactly NVRTC's reported size and is passed unchanged to cuModuleLoadDataEx.
  build.image.assign(size, '\0');
  const nvrtcResult fetched = get_bytes(program, build.image.data());
  if (fetched != 0) {
    build.image.clear();
    return fail("nvrtcGet" + kind + ": " + nvrtc_error_text(fetched));
  }
  rtc.nvrtcDestroyProgram(&program);
  return build;
}

// Returns 0 on success; -1 when there is no context, no source or no compute capability; -2 or -3
// from nvrtc_build; -4 when the module does not load; -5 when a required kernel is missing.
int gpu_compile(const char* source, const char* const* options, int option_count, int device,
                char* error, int error_capacity) {
  const CompileErrorBuffer buffer{error, error_capacity};
  // A compile also makes the context current on this thread, so a module
  // never loads into whatever context happens to be current here.
  if (!cuda_context_exists() || !ensure_cuda_context()) return -1;
  if (!source) return -1;
  CompileState& state = compile_state();
  // Held through the kernel binding too, so two compiles never interleave their kernel map
  // updates.
  std::lock_guard<std::mutex> lock(state.mutex);
  const CudaDriverApi& cu = cuda_driver();

  int major = 0;
  int minor = 0;
  if (cu.cuDeviceGetAttribute(&major, kCuAttrComputeCapabilityMajor, device) != kCudaSuccess ||
      cu.cuDeviceGetAttribute(&minor, kCuAttrComputeCapabilityMinor, device) != kCudaSuccess ||
      major <= 0) {
    buffer.overwrite("cannot query the compute capability of device " + std::to_string(device));
    return -1;
  }
  // Example: capability 8.6 gives 86.
  const int device_arch = major * 10 + minor;
  std::string note;
  const int arch = choose_architecture(device_arch, &note);
  const bool cubin = choose_cubin(arch, device_arch);
  const std::string kind = cubin ? "CUBIN" : "PTX";

  char arch_buffer[64];
  // CUBIN needs a real sm_ target and PTX a virtual compute_ one, for example
  // "--gpu-architecture=compute_86".
  std::snprintf(arch_buffer, sizeof(arch_buffer), "--gpu-architecture=%s_%d",
                cubin ? "sm" : "compute", arch);
  const std::string arch_option = arch_buffer;
  std::vector<std::string> final_options{arch_option};
  if (env_switch_set("TEMBRISOL_NVRTC_LINEINFO")) final_options.push_back("-lineinfo");
  dump_program(source);
  const std::string include = cuda_include_folder();
  if (!include.empty()) {
    final_options.push_back("-I" + include);
    final_options.push_back("-I" + include + "/cccl");
  }
  // Null entries are skipped, and the caller's options come after the built-in ones.
  if (options) {
    for (int i = 0; i < option_count; ++i)
      if (options[i]) final_options.emplace_back(options[i]);
  }

  // Each option ends with 0x1F, so "-a","b" and "-ab","" give different keys. The architecture
  // option is part of the key, so each target or output kind gets its own module.
  std::string key;
  for (const std::string& option : final_options) {
    key += option;
    key += '\x1F';
  }
  key += source;

  auto cached = state.modules.find(key);
  // A hit writes nothing to the error buffer, neither log nor note.
  if (cached != state.modules.end()) {
    state.current = cached->second;
  } else {
    const NvrtcBuild build = nvrtc_build(source, final_options, cubin, arch_option);
    // The buffer ends up with the log first, then the architecture note, then the failure line,
    // each on its own line.
    if (build.compiled) buffer.put_log(build.log);
    if (build.compiled && !note.empty()) buffer.append(note);
    if (build.status != 0) {
      buffer.append(build.failure);
      return build.status;
    }
    CUmodule module = nullptr;
    const CUresult loaded = cu.cuModuleLoadDataEx(&module, build.image.data(), 0, nullptr, nullptr);
    if (loaded != kCudaSuccess || !module) {
      std::string text = "cuModuleLoadDataEx: " + cuda_error_name(loaded) + " (code " +
                         std::to_string(loaded) + ") loading " + kind + " for " + arch_option +
                         "; the compile succeeded and the warnings above are not the cause. ";
      text += cubin ? "The NVIDIA driver does not accept code from this CUDA toolkit's major "
                      "version: update the driver, or install a toolkit the driver supports."
                    : "Code 222 means the NVIDIA driver is older than the CUDA toolkit: update "
                      "the driver, or install a toolkit the driver supports.";
      buffer.append(text);
      return -4;
    }
    // Only loaded modules are cached, so a failed build is compiled again on the next call.
    state.modules.emplace(std::move(key), module);
    state.current = module;
  }

  std::vector<std::pair<std::string, KernelHandle>> bound;
  for (int row = 0; row < kRequiredKernelCount; ++row) {
    CUfunction function = nullptr;
    if (cu.cuModuleGetFunction(&function, state.current, kRequiredKernels[row]) != kCudaSuccess ||
        !function) {
      // The map then holds only the kernels resolved before the missing one, while the earlier
      // required slots are already set.
      kernel_map_store(bound);
      buffer.append(std::string("cuModuleGetFunction: kernel ") + kRequiredKernels[row] +
                    " is missing from the compiled module");
      return -5;
    }
    // The CUfunction pointer becomes the integer kernel handle.
    const auto handle = static_cast<KernelHandle>(reinterpret_cast<uintptr_t>(function));
    set_required_kernel(row, handle);
    bound.emplace_back(kRequiredKernels[row], handle);
  }
  for (const std::string& name : optional_kernel_names()) {
    CUfunction function = nullptr;
    // Optional kernels that are absent are skipped without a message.
    if (cu.cuModuleGetFunction(&function, state.current, name.c_str()) == kCudaSuccess && function)
      bound.emplace_back(name, static_cast<KernelHandle>(reinterpret_cast<uintptr_t>(function)));
  }
  kernel_map_store(bound);
  return 0;
}

int cpu_compile(char* error, int error_capacity) {
  const CompileErrorBuffer buffer{error, error_capacity};
  std::vector<std::pair<std::string, KernelHandle>> entries;
  entries.reserve(emulated_kernel_count());
  for (size_t i = 0; i < emulated_kernel_count(); ++i) {
    if (const char* name = emulated_kernel_name(i))
      entries.emplace_back(name, kCpuKernelTag | static_cast<KernelHandle>(i));
  }
  kernel_map_replace(entries);
  for (int row = 0; row < kRequiredKernelCount; ++row) {
    KernelHandle handle = 0;
    if (!kernel_map_find(kRequiredKernels[row], &handle)) {
      // overwrite, not append: this message replaces whatever the buffer held.
      buffer.overwrite(std::string("CPU backend is missing kernel: ") + kRequiredKernels[row]);
      return -5;
    }
    set_required_kernel(row, handle);
  }
  return 0;
}

int compile_kernels(const char* source, const char* const* options, int option_count, int device,
                    char* error, int error_capacity) {
  if (backend_is_cpu()) return cpu_compile(error, error_capacity);
  return gpu_compile(source, options, option_count, device, error, error_capacity);
}

// The modules stay loaded in the driver; only the map entries and the current pointer are
// forgotten.
void reset_module_cache_for_testing() {
  CompileState& state = compile_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.modules.clear();
  state.current = nullptr;
}

}  // namespace tembrisol::v2
