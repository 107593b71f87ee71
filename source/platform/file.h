#pragma once
// Small files read and rewritten in place (the flows' resume files): one
// system call per read or write, no stream buffer in between, or a mapping
// that makes a rewrite a plain store.

#include <cstddef>
#include <cstdint>

namespace VeloBase::plat {

using FileHandle = int;
constexpr FileHandle NO_FILE = -1;

// Opens the file for reading and writing, creating it (mode 0666 less the
// umask) when it does not exist. NO_FILE when it cannot be opened.
FileHandle file_open_or_create(const char* path);
void file_close(FileHandle file);
// Reads or writes up to size bytes at offset without moving any file
// position; interrupted calls are resumed. The bytes done, or -1.
std::int64_t file_read_at(FileHandle file, void* data, std::size_t size, std::uint64_t offset);
// What is written is in the system's hands when the call returns: it
// survives the end of the process, however that comes.
std::int64_t file_write_at(FileHandle file, const void* data, std::size_t size, std::uint64_t offset);

// Maps the first size bytes of the file for reading and writing, first
// growing the file with zeros to that size when it is shorter. A store into
// the mapping is the file's content at once, for every reader, and survives
// the end of the process. Null when the file cannot be mapped.
void* file_map(FileHandle file, std::size_t size);
void file_unmap(void* address, std::size_t size);

}  // namespace VeloBase::plat
