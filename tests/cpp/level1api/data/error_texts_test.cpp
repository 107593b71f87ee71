// The level-1 server error texts: GB2312 bytes, codes 0 to 6 and 256 to 465 and no others.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "level1api/lev1_error_texts.h"
#include "support/text_convert.h"

namespace {

// Six threads ask for the table at about the same time, and all must get one address. Each thread
// writes only its own slot of a vector sized beforehand, so no lock is needed, and the slots are
// read only after the joins. The calls race to build the table only if nothing in the process has
// asked for it earlier.
TEST(Lev1ErrorTexts, BuiltOnceWhateverTheNumberOfFirstCallers) {
  std::vector<const VeloBase::ErrorTextTable*> seen(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &VELOLEV1API::error_text_table(); });
  for (auto& t : threads) t.join();
  for (const auto* t : seen) EXPECT_EQ(t, seen[0]);
  // Codes 0 to 6 give 7 texts and 256 to 465 give 210, together 217.
  EXPECT_EQ(seen[0]->text_count(), 217u);
}

TEST(Lev1ErrorTexts, EveryTextAsTheTranscribedListInGb2312) {
  const VeloBase::ErrorTextTable& table = VELOLEV1API::error_text_table();
  EXPECT_STREQ(table.lookup(0, '0'), "\x51\x58\x4C\x3A\xD5\xFD\xC8\xB7");  // QXL:正确, written as bytes

  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "error_texts.txt");
  ASSERT_TRUE(in);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t tab = line.find('\t');
    const int code = std::stoi(line.substr(0, tab));
    const std::string gb = velotest::gb2312(line.substr(tab + 1));
    EXPECT_EQ(table.lookup(code, '0'), gb) << code;
    EXPECT_LE(gb.size(), 80u) << code << " fits ErrorMsg";
    ++count;
  }
  // Without this count, a list that was empty or cut short would pass the loop unnoticed.
  EXPECT_EQ(count, 217);
  // The text of 442 ends in a blank that belongs to it; trimming texts on either side would break
  // the match.
  const std::string blank_end = table.lookup(442, '0');
  EXPECT_EQ(blank_end.back(), ' ');
}

// The codes lie just outside both ranges, further off, or below zero. Code 0 has a text under
// system '0' but none under '1' or NUL, so the system character takes part in the lookup.
TEST(Lev1ErrorTexts, CodesWithoutTextAreUnknownError) {
  const VeloBase::ErrorTextTable& table = VELOLEV1API::error_text_table();
  const struct {
    int code;
    char system;
  } cases[] = {{7, '0'}, {255, '0'}, {466, '0'}, {475, '0'}, {-1, '0'}, {0, '1'}, {300, '9'}, {0, '\0'}};
  for (const auto& c : cases) EXPECT_STREQ(table.lookup(c.code, c.system), "Unknown Error") << c.code << c.system;
}

}  // namespace
