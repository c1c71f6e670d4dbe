/*
 * Implements file status, whole-file reads, exclusive and temporary creation, full writes,
 * syncing, renaming and removal over POSIX calls. These can combine into an atomic replace: a
 * temporary from create_temporary_beside is filled by write_fully, flushed by sync_and_close and
 * moved over the target by rename_path, with remove_path for a temporary left behind.
 */
#include "platform/file_ops.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tembrisol::v2::platform {

bool stat_path(const std::string& path, FileStatus& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out.regular = S_ISREG(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
  out.size = static_cast<uint64_t>(st.st_size);
  // Only whole seconds are kept; the nanosecond part of st_mtim is dropped.
  out.mtime_seconds = static_cast<uint64_t>(st.st_mtim.tv_sec);
  return true;
}

bool read_regular_file(const std::string& path, std::string& out) {
  // O_NONBLOCK keeps a planted FIFO from blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // fstat on the opened descriptor checks the same file that will be read, so a FIFO or device
  // opened nonblocking is refused here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal before any data is retried. out is assigned only after the
    // whole file is read, so it stays untouched on failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  out = std::move(text);
  return true;
}

int create_file_exclusive(const std::string& path, bool* already_exists) {
  // O_EXCL with O_CREAT never follows a symbolic link at the last component;
  // O_NOFOLLOW says so again for systems that read the flags loosely.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (already_exists != nullptr) *already_exists = fd < 0 && errno == EEXIST;
  return fd;
}

int create_temporary_beside(const std::string& path, std::string& temporary) {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  // Each attempt draws a fresh random part and counter value, so a clash (EEXIST) tries another
  // name, up to 16 times. Any other error stops at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp.%016llx.%llu", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(counter.fetch_add(1)));
    temporary = path + suffix;
    bool clash = false;
    const int fd = create_file_exclusive(temporary, &clash);
    if (fd >= 0) return fd;
    if (!clash) break;
  }
  // A name that clashed is another writer's file.
  temporary.clear();
  return -1;
}

bool close_file(int fd) { return ::close(fd) == 0; }

bool write_fully(int fd, const void* data, size_t bytes) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (bytes > 0) {
    const ssize_t n = ::write(fd, p, bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero-byte write would loop forever, so it counts as failure.
    if (n == 0) return false;
    p += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

bool sync_and_close(int fd) {
  const bool synced = ::fdatasync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  return synced && closed;
}

bool rename_path(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

void remove_path(const std::string& path) noexcept { ::unlink(path.c_str()); }

bool make_directory(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; }

}  // namespace tembrisol::v2::platform
