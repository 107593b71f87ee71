/*
 * Gives access to a file by descriptor in two ways: positioned reads and writes that loop until
 * the request is met, and a shared mapping of the file's first bytes. A handle from
 * file_open_or_create serves both, and a mapping stays valid after file_close until file_unmap.
 */
#include "platform/file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VeloBase::plat {

FileHandle file_open_or_create(const char* path) {
  if (path == nullptr) return NO_FILE;
  int fd;
  do {
    fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? NO_FILE : fd;
}

void file_close(FileHandle file) {
  if (file != NO_FILE) ::close(file);
}

std::int64_t file_read_at(FileHandle file, void* data, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(file, static_cast<char*>(data) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // An error after some progress reports the bytes already read; -1 means that nothing was read.
    if (n < 0) return done > 0 ? static_cast<std::int64_t>(done) : -1;
    // End of file: the result is then shorter than size, or 0 when offset is at or past the end.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t file_write_at(FileHandle file, const void* data, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pwrite(file, static_cast<const char*>(data) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done > 0 ? static_cast<std::int64_t>(done) : -1;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

void* file_map(FileHandle file, std::size_t size) {
  if (file == NO_FILE || size == 0) return nullptr;
  struct stat info;
  if (::fstat(file, &info) != 0) return nullptr;
  // Only ever grows the file. Touching mapped pages that lie wholly past its end would raise
  // SIGBUS.
  if (static_cast<std::uint64_t>(info.st_size) < size) {
    int rc;
    do {
      rc = ::ftruncate(file, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return nullptr;
  }
  void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
  return address == MAP_FAILED ? nullptr : address;
}

void file_unmap(void* address, std::size_t size) {
  if (address != nullptr) ::munmap(address, size);
}

}  // namespace VeloBase::plat
