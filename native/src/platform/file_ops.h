// Thin wrappers over the system's file status, exclusive creation, writing
// and renaming, used by the pack cache, the checkpoint import and the expert
// history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tembrisol::v2::platform {

struct FileStatus {
  bool regular = false;
  bool directory = false;
  uint64_t size = 0;
  uint64_t mtime_seconds = 0;  // whole seconds since the epoch
};

// Status of path, following symbolic links; false when it cannot be read.
bool stat_path(const std::string& path, FileStatus& out);

// The whole content of a regular file (not following into FIFOs or devices);
// false when it cannot be opened or read.
bool read_regular_file(const std::string& path, std::string& out);

// Creates path for writing only when nothing (not even a dangling symbolic
// link) exists under that name. Returns the descriptor, or -1; *already_exists
// tells a name clash from other failures.
int create_file_exclusive(const std::string& path, bool* already_exists);

// Creates a file for writing beside path, under a name no other writer in
// this or another process picks ("<path>.tmp.<random>.<counter>"),
// exclusively, so that writers of one path never share a file; a clash is
// retried. Returns the descriptor and its name in `temporary`, or -1 with
// `temporary` empty.
int create_temporary_beside(const std::string& path, std::string& temporary);

// Closes the descriptor; false when the close reports a failed write.
bool close_file(int fd);

// Writes all bytes, resuming after partial writes and interrupts.
bool write_fully(int fd, const void* data, size_t bytes);

// Flushes the file's data to storage and closes it; false when either fails
// (the descriptor is closed in every case).
bool sync_and_close(int fd);

// Atomically puts from over to (replacing any file there).
bool rename_path(const std::string& from, const std::string& to);

// Removes a file; failures are ignored.
void remove_path(const std::string& path) noexcept;

// Creates one folder level (mode 0755); false when it fails or exists.
bool make_directory(const std::string& path);

}  // namespace tembrisol::v2::platform
