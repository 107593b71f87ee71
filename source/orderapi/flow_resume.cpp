/*
 * Remembers how far a flow was handled on one trading day and picks the count at which a flow
 * starts. The object owns one file handle and, from the first rewrite on, perhaps a mapping of it;
 * open must succeed before stored_count or rewrite has any effect. The day is kept beside the
 * count, so a record from another day reads as 0.
 */
#include "orderapi/flow_resume.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace ZIVOZUVUVERU {

int resume_start_count(int resume_type, int stored, int server_count) {
  if (server_count < 0) server_count = 0;
  if (stored < 0) stored = 0;
  // QUICK ignores the stored count. Otherwise the smaller wins: stored 120 with server 100 gives
  // 100, stored 40 gives 40.
  if (resume_type == 2) return server_count;  // VELO_TERT_QUICK
  return stored < server_count ? stored : server_count;
}

bool ResumeFile::open(const char* flow_path, const char* file_name) {
  close();
  char name[PATH_MAX];
  const int n = std::snprintf(name, sizeof(name), "%s%s", flow_path != nullptr ? flow_path : "", file_name);
  // snprintf returns the length it needed, so n at or above the buffer size means a cut path,
  // which would name a different file.
  if (n < 0 || n >= static_cast<int>(sizeof(name))) return false;
  m_file = VeloBase::plat::file_open_or_create(name);
  return m_file != VeloBase::plat::NO_FILE;
}

int ResumeFile::stored_count(const char* trading_day) {
  if (m_file == VeloBase::plat::NO_FILE || trading_day == nullptr) return 0;
  unsigned char bytes[kFileSize] = {};
  if (VeloBase::plat::file_read_at(m_file, bytes, sizeof(bytes), 0) < static_cast<std::int64_t>(sizeof(bytes)))
    return 0;
  // A day without its NUL is not a day this API wrote: it matches none.
  if (std::memchr(bytes, '\0', kDaySize) == nullptr) return 0;
  if (std::strncmp(reinterpret_cast<const char*>(bytes), trading_day, kDaySize) != 0) return 0;
  // Built byte by byte because the count sits at odd offset 9 and its order is fixed: 2C 01 00 00
  // gives 300.
  const std::uint32_t raw = static_cast<std::uint32_t>(bytes[9]) | static_cast<std::uint32_t>(bytes[10]) << 8 |
                            static_cast<std::uint32_t>(bytes[11]) << 16 | static_cast<std::uint32_t>(bytes[12]) << 24;
  const int count = static_cast<int>(raw);
  return count < 0 ? 0 : count;
}

void ResumeFile::rewrite(const char (&trading_day)[kDaySize], int count) {
  if (m_file == VeloBase::plat::NO_FILE) return;
  unsigned char bytes[kFileSize] = {};
  std::memcpy(bytes, trading_day, kDaySize);
  const std::uint32_t raw = static_cast<std::uint32_t>(count);
  for (int i = 0; i < 4; ++i) bytes[kDaySize + i] = static_cast<unsigned char>(raw >> (8 * i));
  // Mapping is attempted once per open; after a failure each later rewrite uses the positioned
  // write.
  if (!m_map_tried) {
    m_map_tried = true;
    m_mapped = static_cast<unsigned char*>(VeloBase::plat::file_map(m_file, kFileSize));
  }
  if (m_mapped != nullptr)
    std::memcpy(m_mapped, bytes, sizeof(bytes));
  else
    VeloBase::plat::file_write_at(m_file, bytes, sizeof(bytes), 0);
}

void ResumeFile::close() {
  VeloBase::plat::file_unmap(m_mapped, kFileSize);
  m_mapped = nullptr;
  m_map_tried = false;
  VeloBase::plat::file_close(m_file);
  m_file = VeloBase::plat::NO_FILE;
}

}  // namespace ZIVOZUVUVERU
