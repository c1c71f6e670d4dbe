// GPU side of the stream, event and graph exports.
#pragma once

namespace tembrisol::v2 {

// Writes a new non-blocking stream to out; returns 0 on success.
int gpu_stream_create(void** out);
int gpu_stream_destroy(void* stream);
// Returns 0 when idle, 1 while busy, -1 on error.
int gpu_stream_query(void* stream);
int gpu_stream_sync(void* stream);
int gpu_stream_wait_event(void* stream, void* event);
int gpu_sync();
int gpu_event_create(void** out, bool timed);
int gpu_event_destroy(void* event);
int gpu_event_record(void* event, void* stream);
int gpu_event_sync(void* event);
int gpu_event_elapsed(void* start, void* end, float* milliseconds);
int gpu_graph_begin(void* stream);
// Ends capture and writes an instantiated executable graph, or null on failure.
int gpu_graph_end(void* stream, void** graph);
int gpu_graph_launch(void* graph, void* stream);
int gpu_graph_destroy(void* graph);

}  // namespace tembrisol::v2
