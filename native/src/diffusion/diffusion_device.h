// The backend calls the diffusion towers make, gathered in one table. The
// towers never call the operator exports directly, so a test can put a
// recording table in their place and read back the launches, copies and the
// order of events on the two streams.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

struct DiffusionDeviceCalls {
  int (*launch_named)(const char* name, uint32_t grid_x, uint32_t grid_y, uint32_t block_x,
                      uint32_t shared_bytes, void* stream, void** arguments);
  int (*alloc)(uint64_t bytes, void** out);
  int (*free)(void* pointer);
  int (*host_alloc)(uint64_t bytes, void** out);
  int (*host_free)(void* pointer);
  int (*upload)(void* device_destination, const void* host_source, uint64_t bytes, void* stream);
  int (*upload_sync)(void* device_destination, const void* host_source, uint64_t bytes);
  int (*stream_create)(void** out_stream);
  int (*stream_destroy)(void* stream);
  int (*stream_sync)(void* stream);
  int (*stream_wait_event)(void* stream, void* event);
  int (*event_create)(void** out_event);
  int (*event_destroy)(void* event);
  int (*event_record)(void* event, void* stream);
  int (*download)(void* host_destination, const void* device_source, uint64_t bytes, void* stream);
  int (*copy_device)(void* device_destination, const void* device_source, uint64_t bytes, void* stream);
};

// The table in use: the operator exports unless a test replaced it.
const DiffusionDeviceCalls& diffusion_device();

// The operator exports as a table (what diffusion_device() gives by default).
const DiffusionDeviceCalls& backend_diffusion_device();

// Tests only: route the towers' calls through `calls` (null restores the
// backend). Not for use while a tower call runs.
void set_diffusion_device_for_testing(const DiffusionDeviceCalls* calls);

}  // namespace tembrisol::v2
