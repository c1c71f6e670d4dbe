#include "platform/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tembrisol::v2::platform {

MapStatus map_file_read_only(const std::string& path, MappedFile& out) {
  out = MappedFile{};
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below as
  // not being a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return MapStatus::OpenFailed;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return MapStatus::StatFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return MapStatus::OpenFailed;
  }
  const uint64_t bytes = static_cast<uint64_t>(st.st_size);
  if (bytes == 0 || bytes > static_cast<uint64_t>(SIZE_MAX)) {
    ::close(fd);
    return MapStatus::MapFailed;
  }
  void* view = ::mmap(nullptr, static_cast<size_t>(bytes), PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    ::close(fd);
    return MapStatus::MapFailed;
  }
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
