// Test helpers of the diffusion towers: a recording stand-in for the
// backend calls (launches with their arguments, copies, allocations, stream
// and event calls, in order) and an in-memory model whose tensors the tower
// loaders can read.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "diffusion/diffusion_device.h"
#include "diffusion/diffusion_runtime.h"
#include "model/model.h"

namespace tembrisol::test {

struct DeviceCall {
  std::string op;  // launch, alloc, free, host_alloc, host_free, upload, upload_sync, download, copy_device, stream_sync, wait, record
  std::string name;  // the kernel of a launch
  void* stream = nullptr;
  void* event = nullptr;
  void* pointer = nullptr;
  uint64_t bytes = 0;
  uint32_t grid_x = 0, grid_y = 0, block_x = 0, shared = 0;
  std::vector<uint64_t> args;  // each argument's 8-byte slot
  bool exact_arithmetic = false;  // the launching thread asked the CPU kernels for their twins' arithmetic

  // The argument as a kernel parameter of that type reads it.
  int32_t arg_int(size_t i) const { return static_cast<int32_t>(args.at(i)); }
  int64_t arg_long(size_t i) const { return static_cast<int64_t>(args.at(i)); }
  float arg_float(size_t i) const {
    float f;
    const uint32_t low = static_cast<uint32_t>(args.at(i));
    std::memcpy(&f, &low, 4);
    return f;
  }
  const void* arg_pointer(size_t i) const { return reinterpret_cast<const void*>(args.at(i)); }
};

// Installs itself as the towers' backend for its lifetime. Memory calls are
// real (malloc), copies are real, streams and events are tokens; everything
// is logged. Knobs make single calls fail.
class RecordingDevice {
 public:
  RecordingDevice() {
    current() = this;
    v2::set_diffusion_device_for_testing(&table());
  }
  ~RecordingDevice() {
    v2::set_diffusion_device_for_testing(nullptr);
    for (void* p : live_) std::free(p);
    current() = nullptr;
  }
  RecordingDevice(const RecordingDevice&) = delete;
  RecordingDevice& operator=(const RecordingDevice&) = delete;

  std::vector<DeviceCall> calls;
  // An allocation above this many bytes fails.
  uint64_t alloc_limit = UINT64_MAX;
  bool fail_launch = false;
  bool fail_stream_sync = false;
  bool fail_host_alloc = false;

  std::vector<DeviceCall> launches() const { return of("launch"); }
  std::vector<DeviceCall> of(const std::string& op) const {
    std::vector<DeviceCall> out;
    for (const DeviceCall& c : calls) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> launch_names() const {
    std::vector<std::string> out;
    for (const DeviceCall& c : calls) {
      if (c.op == "launch") out.push_back(c.name);
    }
    return out;
  }
  size_t live_allocations() const { return live_.size(); }

 private:
  static RecordingDevice*& current() {
    static RecordingDevice* device = nullptr;
    return device;
  }
  static RecordingDevice& me() { return *current(); }

  static int launch(const char* name, uint32_t gx, uint32_t gy, uint32_t bx, uint32_t shared, void* stream,
                    void** arguments) {
    DeviceCall c;
    c.op = "launch";
    c.name = name;
    c.stream = stream;
    c.grid_x = gx;
    c.grid_y = gy;
    c.block_x = bx;
    c.shared = shared;
    c.exact_arithmetic = v2::cpu_exact_arithmetic();
    for (int i = 0; arguments[i] != nullptr; ++i) {
      uint64_t slot;
      std::memcpy(&slot, arguments[i], 8);
      c.args.push_back(slot);
    }
    me().calls.push_back(c);
    return me().fail_launch ? -3 : 0;
  }
  static int alloc_common(const char* op, uint64_t bytes, void** out, bool fail) {
    DeviceCall c;
    c.op = op;
    c.bytes = bytes;
    if (fail || bytes == 0 || bytes > me().alloc_limit) {
      me().calls.push_back(c);
      return -2;
    }
    *out = std::calloc(1, bytes);
    me().live_.insert(*out);
    c.pointer = *out;
    me().calls.push_back(c);
    return 0;
  }
  static int alloc(uint64_t bytes, void** out) { return alloc_common("alloc", bytes, out, false); }
  static int host_alloc(uint64_t bytes, void** out) {
    return alloc_common("host_alloc", bytes, out, me().fail_host_alloc);
  }
  static int free_common(const char* op, void* p) {
    DeviceCall c;
    c.op = op;
    c.pointer = p;
    me().calls.push_back(c);
    if (p != nullptr && me().live_.erase(p) == 1) std::free(p);
    return 0;
  }
  static int free_device(void* p) { return free_common("free", p); }
  static int host_free(void* p) { return free_common("host_free", p); }
  // A copy is logged with the device-side pointer (the source of a
  // download), then made.
  static int copy_common(const char* op, const void* logged, void* dst, const void* src, uint64_t bytes,
                         void* stream) {
    DeviceCall c;
    c.op = op;
    c.pointer = const_cast<void*>(logged);
    c.bytes = bytes;
    c.stream = stream;
    me().calls.push_back(c);
    std::memcpy(dst, src, bytes);
    return 0;
  }
  static int upload(void* dst, const void* src, uint64_t bytes, void* stream) {
    return copy_common("upload", dst, dst, src, bytes, stream);
  }
  static int download(void* dst, const void* src, uint64_t bytes, void* stream) {
    return copy_common("download", src, dst, src, bytes, stream);
  }
  static int copy_device(void* dst, const void* src, uint64_t bytes, void* stream) {
    return copy_common("copy_device", dst, dst, src, bytes, stream);
  }
  static int upload_sync(void* dst, const void* src, uint64_t bytes) {
    return copy_common("upload_sync", dst, dst, src, bytes, nullptr);
  }
  static int token_create(const char* op, void** out) {
    static uintptr_t next = 0x1000;
    *out = reinterpret_cast<void*>(next += 0x10);
    DeviceCall c;
    c.op = op;
    c.pointer = *out;
    me().calls.push_back(c);
    return 0;
  }
  static int stream_create(void** out) { return token_create("stream_create", out); }
  static int event_create(void** out) { return token_create("event_create", out); }
  static int token_destroy(const char* op, void* token) {
    DeviceCall c;
    c.op = op;
    c.pointer = token;
    me().calls.push_back(c);
    return 0;
  }
  static int stream_destroy(void* s) { return token_destroy("stream_destroy", s); }
  static int event_destroy(void* e) { return token_destroy("event_destroy", e); }
  static int stream_sync(void* stream) {
    DeviceCall c;
    c.op = "stream_sync";
    c.stream = stream;
    me().calls.push_back(c);
    return me().fail_stream_sync ? -2 : 0;
  }
  static int wait(void* stream, void* event) {
    DeviceCall c;
    c.op = "wait";
    c.stream = stream;
    c.event = event;
    me().calls.push_back(c);
    return 0;
  }
  static int record(void* event, void* stream) {
    DeviceCall c;
    c.op = "record";
    c.stream = stream;
    c.event = event;
    me().calls.push_back(c);
    return 0;
  }
  static const v2::DiffusionDeviceCalls& table() {
    static const v2::DiffusionDeviceCalls calls = {
        launch,      alloc,         free_device,    host_alloc, host_free, upload,       upload_sync,
        stream_create, stream_destroy, stream_sync, wait,       event_create, event_destroy, record,
        download,      copy_device,
    };
    return calls;
  }

  std::set<void*> live_;
};

// A model whose tensors live in buffers it owns.
class TensorBank {
 public:
  TensorBank() { model.path = "tiny-tower.gguf"; }

  // Adds a tensor (dims innermost first) with the given stored bytes.
  void add(const std::string& name, std::vector<uint64_t> dims, v2::GgmlType type, std::vector<uint8_t> bytes) {
    buffers_.push_back(std::move(bytes));
    v2::TensorRecord r;
    r.name = name;
    r.dims = std::move(dims);
    r.type = type;
    r.offset = 0;
    r.size = buffers_.back().size();
    r.base = buffers_.back().data();
    model.tensors.push_back(std::move(r));
  }
  void add_f32(const std::string& name, std::vector<uint64_t> dims, const std::vector<float>& values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    add(name, std::move(dims), v2::GgmlType::F32, std::move(bytes));
  }
  const std::vector<uint8_t>& bytes_of(const std::string& name) const {
    for (size_t i = 0; i < model.tensors.size(); ++i) {
      if (model.tensors[i].name == name) return buffers_[i];
    }
    throw std::runtime_error("no tensor " + name);
  }

  TembrisolV2Model model;

 private:
  std::vector<std::vector<uint8_t>> buffers_;
};

// n floats 0.5, 1.5, 2.5, ... offset by `start`.
inline std::vector<float> ramp(size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + 0.5f + static_cast<float>(i);
  return v;
}

// Adds f32 tensors whose ramps run on from one tensor to the next, so every
// tensor of a model is told apart by its values.
struct RampTensors {
  TensorBank& bank;
  float next = 0.0f;
  void operator()(const std::string& name, std::vector<uint64_t> dims) {
    uint64_t n = 1;
    for (uint64_t d : dims) n *= d;
    bank.add_f32(name, std::move(dims), ramp(n, next));
    next += static_cast<float>(n);
  }
};

// Runs body and returns the text of the std::exception it throws ("" when
// none).
template <typename F>
std::string thrown_text(F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace tembrisol::test
