// Thin wrappers over the system's file mapping: every read-only view of a
// model, shard, sidecar, pack or safetensors file is made here.
#pragma once

#include <cstdint>
#include <string>

namespace tembrisol::v2::platform {

struct MappedFile {
  const uint8_t* base = nullptr;  // start of the read-only view
  uint64_t bytes = 0;             // size of the file and of the view
  int fd = -1;                    // open descriptor, -1 when none
};

enum class MapStatus {
  Ok,
  OpenFailed,  // missing, unreadable, or not a regular file
  StatFailed,
  MapFailed,   // also an empty file, which has nothing to map
};

// Opens path read-only and maps the whole file (shared, read-only). On
// failure nothing stays open and out is left empty; when reason is given it
// receives why, for a user ("No such file or directory", "is a folder", "the
// file is empty", ...).
MapStatus map_file_read_only(const std::string& path, MappedFile& out,
                             std::string* reason = nullptr);

// Unmaps the view and closes the descriptor; safe on an empty MappedFile.
void unmap_file(MappedFile& file) noexcept;

}  // namespace tembrisol::v2::platform
