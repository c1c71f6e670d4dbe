/*
 * Resolves a kernel name to a CPU implementation and runs one launch with it. Names come from the
 * emulated kernel table. A hand-written native function registered under the same name takes over,
 * unless the name is listed in TEMBRISOL_CPU_EMULATE or TEMBRISOL_CPU_FORCE_EMULATION begins with
 * "1". Each name's resolution is cached under a shared lock. Emulated launches hand every block of
 * the grid to the worker pool. Failure text is kept per OS thread and cleared when each launch
 * starts, and each launch's time is recorded when profiling is on.
 */
#include "backend/cpu/cpu_launch.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "backend/cpu/cpu_profile.h"
#include "backend/cpu/override_kernels.h"
#include "backend/cpu/worker_pool.h"

namespace tembrisol::v2 {
namespace {

// Transparent hash: paired with std::equal_to<>, it lets find take a string_view without building
// a std::string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

using NativeRegistry = std::unordered_map<std::string, NativeKernelFn, NameHash, std::equal_to<>>;

// A function-local static is built on first use, whatever order the translation units' static
// initializers run in.
NativeRegistry& native_kernel_registry() {
  static NativeRegistry registry;
  return registry;
}

// The per-name results of resolve_cpu_kernel. Readers share the lock and an insert takes it
// exclusively. Entries are only ever added, never erased or replaced.
struct ResolveCache {
  std::shared_mutex lock;
  std::unordered_map<std::string, ResolvedCpuKernel, NameHash, std::equal_to<>> entries;
};

ResolveCache& resolve_cache() {
  static ResolveCache cache;
  return cache;
}

// Read once at library load, before any launch.
const bool g_force_emulation = [] {
  const char* value = std::getenv("TEMBRISOL_CPU_FORCE_EMULATION");
  return value != nullptr && value[0] == '1';
}();
// Calling resolve_cache here builds the cache while the library loads rather than at the first
// launch.
const ResolveCache& g_resolve_cache_at_load = resolve_cache();
// The hand-written kernels join the registry while the library loads (this
// reference also keeps them in every program that links the launcher).
const std::size_t g_native_overrides_at_load = register_native_overrides();

// The launch's arguments, passed to every block through the pool's void* user pointer. The object
// lives on launch_emulated_entry's stack, so the pointer is valid only during its
// pool_parallel_for call.
struct EmulatedLaunch {
  KernelEntryFn entry;
  bool needs_fibers;
  std::uint32_t grid_x;
  std::uint32_t grid_y;
  std::uint32_t block_x;
  std::uint32_t shared_bytes;
  void** args;
};

// Pool callback for one block. Index runs from 0 to grid_x * grid_y - 1 and goes to run_block on
// the executor of the worker that runs it.
void run_launch_block(void* user, std::int64_t index) {
  const EmulatedLaunch& launch = *static_cast<const EmulatedLaunch*>(user);
  run_block(thread_block_executor(), static_cast<std::uint64_t>(index), launch.entry,
            launch.needs_fibers, launch.grid_x, launch.grid_y, launch.block_x,
            launch.shared_bytes, launch.args);
}

// Native kernels take the geometry as signed 32-bit values, and the block
// count grid x * grid y must stay a positive 64-bit index count: a larger grid
// (which no GPU accepts either) would wrap and report success having run
// nothing.
bool geometry_fits(std::uint32_t grid_x, std::uint32_t grid_y, std::uint32_t shared_bytes) {
  // Worst case: grid_x = grid_y = INT32_MAX gives about 4.61e18 blocks, still below INT64_MAX
  // (about 9.22e18), so the signed product in launch_emulated_entry cannot overflow.
  constexpr std::uint32_t kMax = static_cast<std::uint32_t>(INT32_MAX);
  return grid_x <= kMax && grid_y <= kMax && shared_bytes <= kMax;
}

// This OS thread's last failure: kernel name and text, both cleared when each launch starts.
thread_local CpuLaunchFailure t_launch_failure;

// Clears only when a failure is held, so a launch that follows a success costs one check.
void forget_launch_failure() noexcept {
  if (!t_launch_failure.text.empty()) {
    t_launch_failure.text.clear();
    t_launch_failure.kernel.clear();
  }
}

// If copying either string throws, both are cleared so that no half-filled failure remains.
void keep_launch_failure(const char* kernel, const char* text) noexcept {
  try {
    t_launch_failure.kernel = kernel;
    t_launch_failure.text = text;
  } catch (...) {
    // No room for the text: the caller's failure text goes without it.
    t_launch_failure.kernel.clear();
    t_launch_failure.text.clear();
  }
}

// Adds the kernel name to text left by launch_emulated_entry, which stores an empty name. If the
// name cannot be stored, the text is dropped too, so text is not kept without its name.
void name_launch_failure(const char* kernel) noexcept {
  try {
    t_launch_failure.kernel = kernel;
  } catch (...) {
    t_launch_failure.text.clear();
  }
}

std::uint64_t steady_nanoseconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

std::size_t emulated_kernel_count() noexcept { return kEmulatedKernelTableSize; }

const char* emulated_kernel_name(std::uint64_t index) noexcept {
  return index < kEmulatedKernelTableSize ? kEmulatedKernelTable[index].name : nullptr;
}

std::int64_t emulated_kernel_index(const char* name) noexcept {
  if (name == nullptr) return -1;
  // Linear strcmp scan; the first entry with the name wins. resolve_cpu_kernel caches the answer,
  // so a launch runs this scan only on a name's first resolution.
  for (std::size_t i = 0; i < kEmulatedKernelTableSize; ++i) {
    if (std::strcmp(kEmulatedKernelTable[i].name, name) == 0) return static_cast<std::int64_t>(i);
  }
  return -1;
}

// Both outputs are optional and are left untouched when the name is unknown.
bool find_emulated_kernel(const char* name, KernelEntryFn* entry, std::uint64_t* needs_fibers) noexcept {
  const std::int64_t index = emulated_kernel_index(name);
  if (index < 0) return false;
  if (entry != nullptr) *entry = kEmulatedKernelTable[index].entry;
  if (needs_fibers != nullptr) *needs_fibers = kEmulatedKernelTable[index].needs_fibers;
  return true;
}

KernelEntryFn find_emulated_kernel(const char* name) noexcept {
  KernelEntryFn entry = nullptr;
  find_emulated_kernel(name, &entry, nullptr);
  return entry;
}

// A native function is accepted only for a name the emulated table also holds, so every native
// kernel has an emulated fallback. Registering the same name again replaces the function. slot is
// returned unchanged.
void* register_native_kernel(void* slot, const char* name, NativeKernelFn fn) {
  if (name != nullptr && fn != nullptr && find_emulated_kernel(name) != nullptr) {
    native_kernel_registry()[name] = fn;
  }
  return slot;
}

NativeKernelFn find_native_kernel(const char* name) {
  const NativeRegistry& registry = native_kernel_registry();
  auto it = registry.find(std::string_view(name));
  return it == registry.end() ? nullptr : it->second;
}

// Whole-item match in a comma-separated list, with no spaces trimmed. Example: list
// "argmax_rows,argmax" and name "argmax". The first hit at 0 is followed by '_', so the search
// resumes at 1. The hit at 12 follows ',' and ends the list, so the result is true. An empty list
// or name is false.
bool emulate_list_matches(const char* list, const char* name) {
  if (list == nullptr || name == nullptr || list[0] == '\0' || name[0] == '\0') return false;
  const std::string_view items(list);
  const std::string_view wanted(name);
  std::size_t from = 0;
  while (from <= items.size()) {
    const std::size_t at = items.find(wanted, from);
    if (at == std::string_view::npos) return false;
    const bool starts = at == 0 || items[at - 1] == ',';
    const std::size_t after = at + wanted.size();
    const bool ends = after == items.size() || items[after] == ',';
    if (starts && ends) return true;
    from = at + 1;
  }
  return false;
}

// The variable is read once, at the first call; later changes to the environment are not seen.
bool kernel_forced_emulated(const char* name) {
  static const std::string list = [] {
    const char* value = std::getenv("TEMBRISOL_CPU_EMULATE");
    return std::string(value != nullptr ? value : "");
  }();
  return emulate_list_matches(list.c_str(), name);
}

namespace {
// Per OS thread and false by default. It is read and written only through the two functions below.
thread_local bool exact_arithmetic = false;
}  // namespace

bool cpu_exact_arithmetic() noexcept { return exact_arithmetic; }

// Returns the previous value so that a caller can restore it after a scoped change.
bool set_cpu_exact_arithmetic(bool exact) noexcept {
  const bool previous = exact_arithmetic;
  exact_arithmetic = exact;
  return previous;
}

// On a cache miss, the entry and fiber flag come from the emulated table, and native is set only
// when a function is registered and the name is not in TEMBRISOL_CPU_EMULATE. Unknown names are
// cached too, with a null entry. If two threads miss together, both compute, emplace keeps the
// first insert, and each thread returns its own result.
ResolvedCpuKernel resolve_cpu_kernel(const char* name) {
  ResolveCache& cache = resolve_cache();
  {
    std::shared_lock<std::shared_mutex> shared(cache.lock);
    auto it = cache.entries.find(std::string_view(name));
    if (it != cache.entries.end()) return it->second;
  }
  ResolvedCpuKernel resolved;
  KernelEntryFn entry = nullptr;
  std::uint64_t needs_fibers = 1;
  if (find_emulated_kernel(name, &entry, &needs_fibers)) {
    resolved.entry = entry;
    resolved.needs_fibers = needs_fibers != 0 ? 1 : 0;
  }
  NativeKernelFn native = find_native_kernel(name);
  if (native != nullptr && !kernel_forced_emulated(name)) resolved.native = native;
  // The exclusive lock is taken only after the table scan and the getenv read.
  std::unique_lock<std::shared_mutex> exclusive(cache.lock);
  cache.entries.emplace(name, resolved);
  return resolved;
}

const CpuLaunchFailure& last_cpu_launch_failure() noexcept { return t_launch_failure; }

// Status codes: -1 for a null entry or args, a zero or oversized dimension, or geometry_fits
// failing. -3 when the pool or a block fails, with text kept when one is available. 0 on success.
int launch_emulated_entry(KernelEntryFn entry, bool needs_fibers, std::uint32_t grid_x,
                          std::uint32_t grid_y, std::uint32_t block_x,
                          std::uint32_t shared_bytes, void** args) noexcept {
  forget_launch_failure();
  if (entry == nullptr || args == nullptr || grid_x == 0 || grid_y == 0 || block_x == 0 ||
      block_x > kMaxBlockThreads || !geometry_fits(grid_x, grid_y, shared_bytes)) {
    return -1;
  }
  try {
    EmulatedLaunch launch{entry, needs_fibers, grid_x, grid_y, block_x, shared_bytes, args};
    std::string error;
    // Example: grid 3 x 2 gives 6 block indices, 0 to 5.
    const std::int64_t blocks = static_cast<std::int64_t>(grid_x) * static_cast<std::int64_t>(grid_y);
    // A block failure comes back as text in error; an empty string means every block ran.
    pool_parallel_for(blocks, &run_launch_block, &launch, &error);
    if (error.empty()) return 0;
    keep_launch_failure("", error.c_str());
    return -3;
  } catch (const std::exception& e) {
    // The pool could not start (thread creation) or memory ran out.
    keep_launch_failure("", e.what());
    return -3;
  } catch (...) {
    return -3;
  }
}

// Same checks and codes as launch_emulated_entry, plus -2 for a name missing from the emulated
// table and -3 when resolving throws. Only the native path receives stream. A failed launch is
// still timed and recorded when profiling.
int launch_cpu_kernel(const char* name, std::uint32_t grid_x, std::uint32_t grid_y,
                      std::uint32_t block_x, std::uint32_t shared_bytes, void* stream,
                      void** args) noexcept {
  forget_launch_failure();
  if (name == nullptr || args == nullptr || grid_x == 0 || grid_y == 0 || block_x == 0 ||
      block_x > kMaxBlockThreads || !geometry_fits(grid_x, grid_y, shared_bytes)) {
    return -1;
  }
  ResolvedCpuKernel resolved;
  try {
    resolved = resolve_cpu_kernel(name);
  } catch (...) {
    return -3;
  }
  // Native functions register only under names that have an emulated entry, so a null entry means
  // the name is unknown.
  if (resolved.entry == nullptr) return -2;
  const bool profiling = cpu_profile_enabled();
  const std::uint64_t start = profiling ? steady_nanoseconds() : 0;
  int status = 0;
  bool native = false;
  // The force flag is checked on every launch, while TEMBRISOL_CPU_EMULATE is already folded into
  // the cached resolution.
  if (resolved.native != nullptr && !g_force_emulation) {
    native = true;
    // geometry_fits has bounded grid_x, grid_y and shared_bytes by INT32_MAX, so their casts keep
    // the values.
    const LaunchGeometry geometry{static_cast<std::int32_t>(grid_x), static_cast<std::int32_t>(grid_y),
                                  static_cast<std::int32_t>(block_x),
                                  static_cast<std::int32_t>(shared_bytes), stream};
    try {
      resolved.native(&geometry, args);
    } catch (const std::exception& e) {
      keep_launch_failure(name, e.what());
      status = -3;
    } catch (...) {
      status = -3;
    }
  } else {
    status = launch_emulated_entry(resolved.entry, resolved.needs_fibers != 0, grid_x, grid_y,
                                   block_x, shared_bytes, args);
    // The name is added only when launch_emulated_entry kept failure text.
    if (status == -3 && !t_launch_failure.text.empty()) name_launch_failure(name);
  }
  if (profiling) record_cpu_launch(name, steady_nanoseconds() - start, native);
  return status;
}

}  // namespace tembrisol::v2
