/*
 * Maps a whole regular file read-only and keeps its descriptor open beside the view until
 * unmap_file releases both. Every failure path goes through failed, which closes the descriptor
 * and picks the reason text, so map_file_read_only leaves nothing open and out empty whenever it
 * does not return Ok.
 */
#include "platform/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tembrisol::v2::platform {

namespace {

// Closes fd (keeping errno for the reason) and reports the failure.
MapStatus failed(MapStatus status, int fd, std::string* reason, const char* text) {
  // errno is read first because close could overwrite it with its own error.
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (reason != nullptr) *reason = text != nullptr ? text : std::strerror(error);
  return status;
}

}  // namespace

MapStatus map_file_read_only(const std::string& path, MappedFile& out, std::string* reason) {
  out = MappedFile{};
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below as
  // not being a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failed(MapStatus::OpenFailed, -1, reason, nullptr);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(MapStatus::StatFailed, fd, reason, nullptr);
  if (S_ISDIR(st.st_mode)) return failed(MapStatus::OpenFailed, fd, reason, "is a folder");
  if (!S_ISREG(st.st_mode)) return failed(MapStatus::OpenFailed, fd, reason, "is not a regular file");
  const uint64_t bytes = static_cast<uint64_t>(st.st_size);
  // mmap refuses a zero length, so an empty file is reported here as a map failure.
  if (bytes == 0) return failed(MapStatus::MapFailed, fd, reason, "the file is empty");
  // This matters only where size_t is narrower than 64 bits, since the length passed to mmap must
  // fit in it.
  if (bytes > static_cast<uint64_t>(SIZE_MAX)) {
    return failed(MapStatus::MapFailed, fd, reason, "the file is too large to map");
  }
  void* view = ::mmap(nullptr, static_cast<size_t>(bytes), PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return failed(MapStatus::MapFailed, fd, reason, nullptr);
  out.base = static_cast<const uint8_t*>(view);
  out.bytes = bytes;
  out.fd = fd;
  return MapStatus::Ok;
}

void unmap_file(MappedFile& file) noexcept {
  if (file.base) ::munmap(const_cast<uint8_t*>(file.base), static_cast<size_t>(file.bytes));
  if (file.fd >= 0) ::close(file.fd);
  file = MappedFile{};
}

}  // namespace tembrisol::v2::platform
