// How a generated CPU entry calls its kernel: the launch's argument array
// holds one pointer per parameter, read by the kernel's own parameter types.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace tembrisol::v2 {

template <typename... Params, std::size_t... I>
inline void invoke_kernel_with(void (*kernel)(Params...), void** args, std::index_sequence<I...>) {
  kernel(*static_cast<std::remove_cv_t<std::remove_reference_t<Params>>*>(args[I])...);
}

template <typename... Params>
inline void invoke_kernel(void (*kernel)(Params...), void** args) {
  invoke_kernel_with(kernel, args, std::index_sequence_for<Params...>{});
}

// A CPU entry for a kernel function known at compile time (kernels written
// beside the corpus, such as those of tests and benchmarks).
template <auto Kernel>
void kernel_entry(void** args) {
  invoke_kernel(Kernel, args);
}

}  // namespace tembrisol::v2
