// Fuzz target: the resume file of a flow, as the API object finds it in its
// flow path at login (any content a crash, another program or a full disk may
// have left), then rewrites it after each push.
//
// Input: 9 bytes of trading day as the login answer gives it, 4 bytes of the
// count to write, 1 byte of resume type, then the file's content.
//
// Promises checked: the stored count is never negative, and it is the file's
// count exactly when the file holds 13 or more bytes beginning with this
// trading day and its NUL; the start count lies between 0 and the server's
// count; a file rewritten with a day and a count reads back that count for
// that day (0 for a negative one) after it is opened again, and nothing for
// another day.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "orderapi/flow_resume.h"

namespace {

using ZIVOZUVUVERU::ResumeFile;

const std::string& folder() {
  // Never destroyed: the clean-up at exit still reads it.
  static const std::string& path = *new std::string([] {
    char name[] = "/dev/shm/velo-fuzz-resume-XXXXXX";
    FUZZ_CHECK(mkdtemp(name) != nullptr, "a folder for the resume file");
    std::atexit([] {  // the folder goes with the process
      std::remove((folder() + "private.flow").c_str());
      ::rmdir(folder().c_str());
    });
    return std::string(name) + "/";
  }());
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velofuzz::InputReader input(data, size);
  char day[ResumeFile::kDaySize];
  for (char& c : day) c = input.take<char>();
  day[ResumeFile::kDaySize - 1] = '\0';  // the API copies TradingDay bounded and terminated
  const int count = input.take<std::int32_t>();
  const int resume_type = input.take<std::uint8_t>() % 3;
  const std::string path = folder() + "private.flow";

  std::FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr, "the file can be written");
  if (input.rest_size() != 0) std::fwrite(input.rest(), 1, input.rest_size(), f);
  std::fclose(f);

  ResumeFile file;
  FUZZ_CHECK(file.open(folder().c_str(), "private.flow"), "the resume file opens");
  const int stored = file.stored_count(day);
  FUZZ_CHECK(stored >= 0, "a stored count is never negative");
  const std::uint8_t* content = input.rest();
  const std::size_t length = input.rest_size();
  const bool same_day = length >= ResumeFile::kFileSize && std::memchr(content, '\0', ResumeFile::kDaySize) != nullptr &&
                        std::strcmp(reinterpret_cast<const char*>(content), day) == 0;
  if (same_day) {
    std::int32_t raw;
    std::memcpy(&raw, content + ResumeFile::kDaySize, sizeof raw);
    FUZZ_CHECK(stored == (raw < 0 ? 0 : raw), "the count stored for this day");
  } else {
    FUZZ_CHECK(stored == 0, "nothing is stored for another day or a short file");
  }
  const int server = count < 0 ? 0 : count;
  const int start = ZIVOZUVUVERU::resume_start_count(resume_type, stored, server);
  FUZZ_CHECK(start >= 0 && start <= server, "a flow starts between 0 and the server's count");

  file.rewrite(day, count);
  file.close();
  ResumeFile again;
  FUZZ_CHECK(again.open(folder().c_str(), "private.flow"), "the resume file opens again");
  FUZZ_CHECK(again.stored_count(day) == (count < 0 ? 0 : count), "a rewritten file reads back its count");
  char other[ResumeFile::kDaySize];
  std::memcpy(other, day, sizeof other);
  other[0] = static_cast<char>(other[0] == 'x' ? 'y' : 'x');
  FUZZ_CHECK(again.stored_count(other) == 0, "a rewritten file holds nothing for another day");
  return 0;
}
