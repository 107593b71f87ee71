/*
 * Checks the number, text and program helpers by feeding each one small inputs and comparing exact
 * results. The cases concentrate on the edges: halves and tolerances, bytes above 0x7F, empty and
 * null texts, and inputs longer than a fixed buffer would hold. Functions that print are checked
 * through their captured output, and the one that can end the process runs in a child process for
 * that case.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "util/texttools.h"

using namespace VeloBase;

TEST(Numbers, ToleranceAndRounding) {
  // A difference of 0.00000005 is accepted and one of 0.0000002 is not, so the tolerance lies
  // between the two.
  EXPECT_TRUE(nearly_equal(1.0, 1.00000005));
  EXPECT_FALSE(nearly_equal(1.0, 1.0000002));
  EXPECT_TRUE(nearly_equal(-3.0, -3.0));
  const struct {
    double x;
    int digits;
    double rounded;
  } rounds[] = {{2.5, 0, 3}, {-2.5, 0, -3}, {1.25, 1, 1.3}, {1234.0, -2, 1200}, {-1.25, 1, -1.3}, {0.4, 0, 0}};
  // Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3. Negative digits round to the left
  // of the decimal point: -2 keeps whole hundreds, and 1234 becomes 1200.
  for (const auto& r : rounds) EXPECT_DOUBLE_EQ(round_to(r.x, r.digits), r.rounded) << r.x << " " << r.digits;
  // The tolerance is 5 * 10^-(digits + 1), here 0.0005. 2.99999 + 0.0005 passes 3 and floors to 3,
  // while 2.9 + 0.0005 stays below it.
  EXPECT_EQ(floor_with_tolerance(2.99999, 3), 3);
  EXPECT_EQ(floor_with_tolerance(2.9, 3), 2);
  // The ceiling works the other way: an excess of 0.00001 over 3 is within the tolerance and is
  // ignored, 0.1 is not.
  EXPECT_EQ(ceil_with_tolerance(3.00001, 3), 3);
  EXPECT_EQ(ceil_with_tolerance(3.1, 3), 4);
  // Negative digits + 1: the factor is a power of ten above 1.
  EXPECT_EQ(floor_with_tolerance(2.0, -2), 52);   // floor(2 + 5 * 10)
}

TEST(Numbers, BitFlags) {
  std::uint64_t flags = 0;
  set_bits(0x5, &flags);
  set_bits(1ull << 63, &flags);
  EXPECT_EQ(flags, 0x8000000000000005ull);
  clear_bits(0x4, &flags);
  EXPECT_EQ(flags, 0x8000000000000001ull);
  // One common bit is enough: 0x3 shares only bit 0 with the flags, whereas both bits of 0x6 are
  // clear.
  EXPECT_TRUE(test_bits(0x3, flags));
  EXPECT_FALSE(test_bits(0x6, flags));
  // A null target is accepted and ignored.
  set_bits(1, nullptr);
  clear_bits(1, nullptr);
}

TEST(Texts, CharacterQueries) {
  EXPECT_TRUE(is_all_digits("0123456789"));
  // An empty text has no character that fails the check, so callers that need a number must test
  // for emptiness themselves.
  EXPECT_TRUE(is_all_digits(""));
  EXPECT_FALSE(is_all_digits("12a"));
  EXPECT_EQ(find_char("abcabc", 'c'), 2);
  EXPECT_EQ(find_char("abc", 'z'), -1);
  EXPECT_EQ(min_char("dbca"), 'a');
  EXPECT_EQ(min_char("a\x80"), '\x80');  // signed: 0x80 is the smallest
  EXPECT_EQ(max_char("abzd"), 'z');
  EXPECT_EQ(max_char("\xA1\xB0\xFF"), 0);  // bytes above 0x7F never count
  EXPECT_EQ(min_char(nullptr), 0);
  EXPECT_EQ(max_char(""), 0);
}

TEST(Texts, Split) {
  const struct {
    const char* source;
    bool met;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,,b,", true, {"a", "", "b", ""}},
      {"abc", false, {"abc"}},
      {",", true, {"", ""}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    // The element put in beforehand shows that split appends to the caller's vector and does not
    // clear it. An empty source adds nothing, while a lone delimiter adds two empty pieces.
    std::vector<std::string> out{"kept"};
    EXPECT_EQ(split(c.source, ",;", out), c.met) << c.source;  // only the first delimiter character counts
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(out, expected) << c.source;
  }
}

TEST(Texts, TrimStrings) {
  std::string s = " \t\r\n x y \v\f";
  EXPECT_EQ(trim(s), "x y");
  s = "  x ";
  EXPECT_EQ(trim_left(s), "x ");
  s = "\tx\t ";
  EXPECT_EQ(trim_right(s), "\tx");
  // Only spaces count as blanks here, so the tabs stop the trimming at both ends.
  s = " \tx\t ";
  EXPECT_EQ(trim_blanks(s), "\tx\t");
  s = "    ";
  EXPECT_EQ(trim_blanks(s), "");
  s = "\n\t";
  EXPECT_EQ(trim(s), "");
}

TEST(Texts, TrimCharArraysInPlace) {
  char right[] = "ab \t \t";
  trim_right_c(right);
  EXPECT_STREQ(right, "ab");
  char wide_right[] = "ab\xA1\xA1 \xA1\xA1\t";  // blank, full-width space and tab all go
  trim_right_c_wide(wide_right);
  EXPECT_STREQ(wide_right, "ab");
  char kept[] = "\xB0\xA1\xA1\xA1";  // a GB2312 character ending in A1 stays whole
  trim_right_c_wide(kept);
  // The last pair, A1 A1, is a full-width space and goes; the pair then at the end is B0 A1, which
  // is not, so trimming stops without splitting it.
  EXPECT_STREQ(kept, "\xB0\xA1");
  char wide_left[] = " \xA1\xA1\tab ";
  trim_left_c_wide(wide_left);
  EXPECT_STREQ(wide_left, "ab ");
  // No length limit on the texts trimmed in place.
  std::string longer = std::string(3000, ' ') + std::string(2000, 'x');
  std::vector<char> buffer(longer.begin(), longer.end());
  // The trimming works on NUL-terminated text, and a vector built from the string's characters
  // lacks the terminator.
  buffer.push_back('\0');
  trim_left_c(buffer.data());
  EXPECT_EQ(std::string(buffer.data()), std::string(2000, 'x'));
}

TEST(Texts, ParseKeyValues) {
  using Map = std::map<std::string, std::string>;
  // The first value of a repeated key wins, so a stays 1.
  EXPECT_EQ(parse_key_values("a=1;b=2;a=3"), (Map{{"a", "1"}, {"b", "2"}}));
  // Empty segments are skipped, and only the first '=' separates key from value, so "y=1=2" gives
  // the value "1=2".
  EXPECT_EQ(parse_key_values(";;x=;y=1=2"), (Map{{"x", ""}, {"y", "1=2"}}));
  EXPECT_EQ(parse_key_values("a;b=1"), (Map{{"a", ""}, {"b", "1"}}));
  EXPECT_EQ(parse_key_values(""), Map{});
  EXPECT_EQ(parse_key_values(nullptr), Map{});
  // No length limit on keys and values.
  const std::string key(400, 'k'), value(1000, 'v');
  EXPECT_EQ(parse_key_values((key + "=" + value).c_str()), (Map{{key, value}}));
}

TEST(Program, TimestampedPrint) {
  // A nanosecond counter after 10^4 s of uptime: counter * 10^6 would overflow.
  EXPECT_EQ(counter_to_micros(10000000000000ull, 1000000000), 10000000000ull);
  EXPECT_EQ(counter_to_micros(UINT64_MAX, 1000000000), UINT64_MAX / 1000);
  // 15 ticks at 10 MHz are 1.5 microseconds.
  EXPECT_EQ(counter_to_micros(15, 10000000), 1u);  // truncates
  EXPECT_EQ(counter_to_micros(2999, 1000000000), 2u);

  testing::internal::CaptureStdout();
  const std::string long_text(20000, 'L');  // beyond any fixed line buffer
  const int printed = print_with_timestamp("n=%d %s|", 7, long_text.c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  // The return value counts the bracketed timestamp as well as the formatted text.
  EXPECT_EQ(printed, static_cast<int>(out.size()));
  ASSERT_EQ(out.front(), '[');
  const size_t close = out.find(']');
  ASSERT_NE(close, std::string::npos);
  EXPECT_TRUE(std::all_of(out.begin() + 1, out.begin() + static_cast<long>(close), ::isdigit));
  EXPECT_EQ(out.substr(close + 1), "n=7 " + long_text + "|");
}

TEST(Program, BaseNameAndVersionSwitch) {
  const struct {
    const char* argv0;
    const char* base;
  } cases[] = {
      {"C:\\dir\\report.final.exe", "report.final"},
      {"tool", "tool"},
      {"/usr/local/bin/tool.sh", "tool"},
      {"./a.b/tool", "tool"},
      {"", ""},
  };
  // Both slash kinds end a directory, and only the last dot of the final component starts an
  // extension. Thus "report.final.exe" keeps its first dot, and the dot in "./a.b/tool" cuts
  // nothing.
  for (const auto& c : cases) {
    char* argv[] = {const_cast<char*>(c.argv0), nullptr};
    EXPECT_STREQ(program_base_name(1, argv), c.base) << c.argv0;
  }
  const std::string very_long = std::string(600, 'n') + ".exe";
  char* long_argv[] = {const_cast<char*>(very_long.c_str()), nullptr};
  // The name is cut to 511 characters, however long the path is.
  EXPECT_EQ(std::string(program_base_name(1, long_argv)), std::string(511, 'n'));

  char prog[] = "prog", v[] = "-v", other[] = "-x";
  char* with_v[] = {prog, v, nullptr};
  char* without_v[] = {prog, other, nullptr};
  // Had either of these two calls exited, it would have ended the test program itself; only the
  // matching call below needs a child process.
  print_version_on_v(2, without_v);  // returns: not the switch
  print_version_on_v(1, with_v);     // returns: wrong count
  // The child's standard output goes to its standard error, where the check reads it.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        print_version_on_v(2, with_v);
      },
      testing::ExitedWithCode(0), "^prog version: 4\\.0\\.3_20220222\\.17:32:44\n$");
}
