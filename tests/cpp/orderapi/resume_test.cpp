// Resume files of the private and public flows: start counts, the 13-byte
// format, and files that are short, foreign, corrupt or cannot be written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orderapi/oe_fixture.h"
#include "orderapi/flow_resume.h"

using namespace ZIVOZUVUVERU;

namespace {

std::vector<unsigned char> file_of(const char* day, int count) {
  std::vector<unsigned char> bytes(13, 0);
  std::memcpy(bytes.data(), day, std::min<std::size_t>(std::strlen(day), 9));
  std::memcpy(bytes.data() + 9, &count, 4);
  return bytes;
}

}  // namespace

TEST(Resume, StartCountFollowsTheResumeType) {
  struct Case {
    int type, stored, server, start;
  };
  const Case cases[] = {
      {1, 5, 8, 5},   {1, 9, 8, 8},  {1, 0, 8, 0},  {2, 5, 8, 8},  {0, 0, 8, 0},
      {7, 0, 8, 0},   {1, -3, 8, 0}, {1, 5, -2, 0}, {2, 5, -2, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resume_start_count(c.type, c.stored, c.server), c.start) << c.type << " " << c.stored << " " << c.server;
}

TEST(Resume, FileIsCreatedRewrittenInPlaceAndFlushed) {
  oetest::FlowDir dir;
  ResumeFile file;
  ASSERT_TRUE(file.open(dir.path.c_str(), "private.flow"));
  EXPECT_EQ(file.stored_count("20240102"), 0);  // new and empty
  const char day[9] = "20240102";
  for (int n = 1; n <= 5; ++n) file.rewrite(day, n);
  // Read by another handle while the file is still open: flushed after each rewrite.
  EXPECT_EQ(dir.read("private.flow"), file_of("20240102", 5));
  EXPECT_EQ(file.stored_count("20240102"), 5);
  EXPECT_EQ(file.stored_count("20240103"), 0);
  file.close();
  ResumeFile again;
  ASSERT_TRUE(again.open(dir.path.c_str(), "private.flow"));
  EXPECT_EQ(again.stored_count("20240102"), 5);
}

// The count of the last package handled is in the file even when the process
// dies right after the rewrite, without closing anything; a longer file keeps
// what stands behind its first 13 bytes.
TEST(Resume, RewriteSurvivesTheProcessDying) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this test's folder
  oetest::FlowDir dir;
  std::vector<unsigned char> longer = file_of("20231229", 1);
  longer.insert(longer.end(), {'x', 'y'});
  dir.write("private.flow", longer);
  EXPECT_DEATH(
      {
        ResumeFile file;
        file.open(dir.path.c_str(), "private.flow");
        const char day[9] = "20240102";
        for (int n = 1; n <= 41; ++n) file.rewrite(day, n);
        std::abort();
      },
      "");
  std::vector<unsigned char> expected = file_of("20240102", 41);
  expected.insert(expected.end(), {'x', 'y'});
  EXPECT_EQ(dir.read("private.flow"), expected);
}

TEST(Resume, CorruptFilesAndUnwritablePlacesStartAtZero) {
  oetest::FlowDir dir;
  std::vector<unsigned char> no_nul = file_of("20240102", 5);
  no_nul[8] = '9';  // nine characters, no NUL within the day
  std::vector<unsigned char> longer = file_of("20240102", 6);
  longer.insert(longer.end(), {'x', 'y', 'z'});  // foreign bytes behind the 13 are ignored
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    int stored;
  };
  const Case cases[] = {
      {"short", {'2', '0', '2', '4', '0', '1', '0', '2', 0, 5}, 0},
      {"empty", {}, 0},
      {"no NUL in the day", no_nul, 0},
      {"negative count", file_of("20240102", -7), 0},
      {"other day", file_of("20231229", 5), 0},
      {"longer file", longer, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("public.flow", c.bytes);
    ResumeFile file;
    ASSERT_TRUE(file.open(dir.path.c_str(), "public.flow"));
    EXPECT_EQ(file.stored_count("20240102"), c.stored);
  }
  ResumeFile missing;
  EXPECT_FALSE(missing.open((dir.path + "no/such/dir/").c_str(), "private.flow"));
  EXPECT_EQ(missing.stored_count("20240102"), 0);
  missing.rewrite("20240102", 3);  // no file: nothing happens
  const std::string too_long(5000, 'd');
  EXPECT_FALSE(missing.open(too_long.c_str(), "private.flow"));
}
