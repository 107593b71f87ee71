#pragma once
// Resume files of the private and public flows: 13 bytes at offset 0, the
// trading day (char[9], NUL-terminated) and the sequence number of the last
// package of that flow handled (int32, little-endian, unaligned). The file
// lives in the API's flow path as "private.flow" or "public.flow".

#include <cstdint>

#include "platform/file.h"

namespace ZIVOZUVUVERU {

// Where a subscribed flow starts: QUICK (2) at the server's count; any other
// type at the smaller of stored and the server's count (RESTART passes 0 as
// stored). Negative counts count as 0.
int resume_start_count(int resume_type, int stored, int server_count);

class ResumeFile {
 public:
  static constexpr int kDaySize = 9;
  static constexpr int kFileSize = 13;

  ResumeFile() = default;
  ~ResumeFile() { close(); }
  ResumeFile(const ResumeFile&) = delete;
  ResumeFile& operator=(const ResumeFile&) = delete;

  // Opens flow_path + file_name for read and update, creating it when it does
  // not exist. False (no file) when the name does not fit or it cannot be opened.
  bool open(const char* flow_path, const char* file_name);
  // The count the file holds for trading_day: 0 when the file is shorter than
  // 13 bytes, holds another day, or holds a negative count.
  int stored_count(const char* trading_day);
  // Writes the day and the count at offset 0, straight into the file's
  // pages (mapped at the first rewrite; a positioned write when the file
  // cannot be mapped), so that a crash of the process cannot replay packages
  // already handled. Write errors are ignored.
  void rewrite(const char (&trading_day)[kDaySize], int count);
  void close();
  bool is_open() const { return m_file != VeloBase::plat::NO_FILE; }

 private:
  VeloBase::plat::FileHandle m_file = VeloBase::plat::NO_FILE;
  unsigned char* m_mapped = nullptr;  // the file's first 13 bytes, once rewritten
  bool m_map_tried = false;
};

}  // namespace ZIVOZUVUVERU
