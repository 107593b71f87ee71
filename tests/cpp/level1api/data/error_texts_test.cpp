// The level-1 server error texts: GB2312 bytes, codes 0 to 6 and 256 to 465 and no others.

#include <gtest/gtest.h>
#include <iconv.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "level1api/lev1_error_texts.h"

namespace {

std::string to_gb2312(const std::string& utf8) {
  iconv_t cd = iconv_open("GB2312", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open");
  std::string out(utf8.size() * 2 + 4, '\0');
  char* src = const_cast<char*>(utf8.data());
  size_t src_left = utf8.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  const size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || src_left != 0) throw std::runtime_error("iconv");
  out.resize(out.size() - dst_left);
  return out;
}

TEST(Lev1ErrorTexts, BuiltOnceWhateverTheNumberOfFirstCallers) {
  std::vector<const VeloBase::ErrorTextTable*> seen(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &VELOLEV1API::error_text_table(); });
  for (auto& t : threads) t.join();
  for (const auto* t : seen) EXPECT_EQ(t, seen[0]);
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
    const std::string gb = to_gb2312(line.substr(tab + 1));
    EXPECT_EQ(table.lookup(code, '0'), gb) << code;
    EXPECT_LE(gb.size(), 80u) << code << " fits ErrorMsg";
    ++count;
  }
  EXPECT_EQ(count, 217);
  const std::string blank_end = table.lookup(442, '0');
  EXPECT_EQ(blank_end.back(), ' ');
}

TEST(Lev1ErrorTexts, CodesWithoutTextAreUnknownError) {
  const VeloBase::ErrorTextTable& table = VELOLEV1API::error_text_table();
  const struct {
    int code;
    char system;
  } cases[] = {{7, '0'}, {255, '0'}, {466, '0'}, {475, '0'}, {-1, '0'}, {0, '1'}, {300, '9'}, {0, '\0'}};
  for (const auto& c : cases) EXPECT_STREQ(table.lookup(c.code, c.system), "Unknown Error") << c.code << c.system;
}

}  // namespace
