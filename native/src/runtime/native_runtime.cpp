#include "runtime/native_runtime.h"

NativeRuntime::NativeRuntime() {
  // Two empty prefix snapshots until create sizes the list.
  prefill.snapshots.resize(2);
}

NativeRuntime::~NativeRuntime() = default;
