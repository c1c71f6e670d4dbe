/*
 * Holds the table of backend calls that the diffusion towers go through. A fixed table lists the
 * operator exports, and an atomic pointer starts at that table; a test may swap the pointer for
 * its own table. Readers load the pointer with acquire order, which pairs with the release store
 * of the swap, so a reader sees the whole table that was set.
 */
#include "diffusion/diffusion_device.h"

#include <atomic>

#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

std::atomic<const DiffusionDeviceCalls*>& current_calls() {
  static std::atomic<const DiffusionDeviceCalls*> calls{&backend_diffusion_device()};
  return calls;
}

}  // namespace

const DiffusionDeviceCalls& backend_diffusion_device() {
  static const DiffusionDeviceCalls calls = {
      tembrisol_gpu_launch_named, tembrisol_gpu_alloc,          tembrisol_gpu_free,
      tembrisol_gpu_host_alloc,   tembrisol_gpu_host_free,      tembrisol_gpu_upload,
      tembrisol_gpu_upload_sync,  tembrisol_gpu_stream_create,  tembrisol_gpu_stream_destroy,
      tembrisol_gpu_stream_sync,  tembrisol_gpu_stream_wait_event, tembrisol_gpu_event_create,
      tembrisol_gpu_event_destroy, tembrisol_gpu_event_record,  tembrisol_gpu_download,
      tembrisol_gpu_copy_device,
  };
  return calls;
}

const DiffusionDeviceCalls& diffusion_device() { return *current_calls().load(std::memory_order_acquire); }

void set_diffusion_device_for_testing(const DiffusionDeviceCalls* calls) {
  // A null argument falls back to the backend table, so the pointer is never null and
  // diffusion_device() always has a table to dereference.
  current_calls().store(calls != nullptr ? calls : &backend_diffusion_device(), std::memory_order_release);
}

}  // namespace tembrisol::v2
