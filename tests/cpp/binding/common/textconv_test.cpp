#include "binding/common/textconv.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <thread>
#include <vector>

using velobind::gb2312ToUtf8;
using velobind::utf8ToGb2312;

namespace {

// "中" and "文" in both encodings.
const std::string kZhongGb = "\xD6\xD0";
const std::string kZhongUtf8 = "\xE4\xB8\xAD";
const std::string kWenGb = "\xCE\xC4";
const std::string kWenUtf8 = "\xE6\x96\x87";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TextConv, ConvertsBothWaysAndStopsAtTheFirstNul) {
  struct Case {
    std::string gb, utf8;
  } cases[] = {
      {"", ""},
      {"abc 123", "abc 123"},
      {kZhongGb + kWenGb + "x", kZhongUtf8 + kWenUtf8 + "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gb2312ToUtf8(c.gb), c.utf8);
    EXPECT_EQ(utf8ToGb2312(c.utf8), c.gb);
  }
  EXPECT_EQ(gb2312ToUtf8(std::string("ab\0cd", 5)), "ab");
  EXPECT_EQ(utf8ToGb2312(std::string(kZhongUtf8 + '\0' + kWenUtf8)), kZhongGb);
  EXPECT_EQ(utf8ToGb2312(std::string("\0abc", 4)), "");
}

TEST(TextConv, DropsWhatCannotBeConverted) {
  // A character outside GB2312 (an emoji) and invalid UTF-8 disappear.
  EXPECT_EQ(utf8ToGb2312("a\xF0\x9F\x98\x80" "b" + kZhongUtf8), "ab" + kZhongGb);
  EXPECT_EQ(utf8ToGb2312("a\xC3\x28" "b"), "a(b");
  // A stray byte is skipped and conversion resumes with the next byte; a lead
  // byte without a valid trail byte is skipped alone.
  EXPECT_EQ(gb2312ToUtf8("a\x80" "b" + kZhongGb + "c"), "ab" + kZhongUtf8 + "c");
  EXPECT_EQ(gb2312ToUtf8("a\xD6\x21" "b"), "a!b");
  EXPECT_EQ(gb2312ToUtf8("\xFF\xFF" + kZhongGb), kZhongUtf8);
  // A text of nothing else reads as empty: 0x80, the first byte that is no
  // ASCII, as the others.
  for (const std::string stray : {"\x80", "\x80\x80", "\xFF", "\x81\x80"})
    EXPECT_EQ(gb2312ToUtf8(stray), "") << "a text of the bytes " << testing::PrintToString(stray);
  // An incomplete character at the very end is left out.
  EXPECT_EQ(gb2312ToUtf8("ab\xD6"), "ab");
  EXPECT_EQ(utf8ToGb2312("a\xE4\xB8"), "a");
}

// A lead byte of the set followed by a byte that is no trail byte (below 0xA1,
// or 0xFF) makes no character: the lead byte is dropped as a stray byte is, and
// the next byte is read on its own (ASCII kept, the others dropped, a NUL the
// end of the text).
TEST(TextConv, ALeadByteBeforeAByteThatIsNoTrailByteIsDroppedAlone) {
  std::vector<int> no_trail;
  for (int trail = 0x00; trail <= 0xA0; ++trail) no_trail.push_back(trail);
  no_trail.push_back(0xFF);
  for (int lead = 0xA1; lead <= 0xFE; ++lead) {
    for (const int trail : no_trail) {
      const std::string text = {'a', static_cast<char>(lead), static_cast<char>(trail), 'b'};
      const std::string expected =
          trail == 0 ? "a" : trail < 0x80 ? std::string{'a', static_cast<char>(trail), 'b'} : "ab";
      ASSERT_EQ(gb2312ToUtf8(text), expected) << std::hex << "lead 0x" << lead << ", then 0x" << trail;
    }
  }
}

TEST(TextConv, OutputIsLimitedTo1023BytesOfWholeCharacters) {
  // 400 Chinese characters: 800 bytes of GB2312, 1200 of UTF-8; 341 fit.
  EXPECT_EQ(gb2312ToUtf8(repeat(kZhongGb, 400)), repeat(kZhongUtf8, 341));
  // Skipped bytes do not count against the output.
  EXPECT_EQ(gb2312ToUtf8(repeat("\x80" + kZhongGb, 400)), repeat(kZhongUtf8, 341));
  // The other way two-byte characters stop at 1022 bytes, ASCII at 1023.
  EXPECT_EQ(utf8ToGb2312(repeat(kZhongUtf8, 600)), repeat(kZhongGb, 511));
  EXPECT_EQ(utf8ToGb2312(std::string(2000, 'x')), std::string(1023, 'x'));
  EXPECT_EQ(gb2312ToUtf8(std::string(1023, 'y') + kZhongGb), std::string(1023, 'y'));
}

// Both directions convert a text of ASCII and whole GB2312 characters by a table made
// once; it must say what the converter says, for every pair of the set's range.
TEST(TextConv, EveryCharacterConvertsAsTheConverterConvertsIt) {
  std::string every_gb, every_utf8;
  for (int lead = 0xA1; lead <= 0xFE; ++lead) {
    for (int trail = 0xA1; trail <= 0xFE; ++trail) {
      const char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      char by_converter[8];
      std::size_t length = 0;
      velobind::convertCharset("GB2312", "UTF-8", pair, 2, by_converter, sizeof by_converter, &length);
      const std::string expected(by_converter, length);
      ASSERT_EQ(gb2312ToUtf8(std::string(pair, 2) + "x"), expected + "x") << std::hex << lead << " " << trail;
      if (expected.empty()) continue;
      char back[8];
      velobind::convertCharset("UTF-8", "GB2312", expected.data(), expected.size(), back, sizeof back, &length);
      ASSERT_EQ(utf8ToGb2312("x" + expected), "x" + std::string(back, length)) << std::hex << lead << " " << trail;
      if (every_gb.size() < 600) {
        every_gb += std::string(pair, 2) + "-";
        every_utf8 += expected + "-";
      }
    }
  }
  EXPECT_EQ(gb2312ToUtf8(every_gb), every_utf8);
}

TEST(TextConv, GeneralConversionReportsWhatStoppedIt) {
  char out[16];
  std::size_t written = 99;
  EXPECT_EQ(velobind::convertCharset("UTF-8", "GB2312", kZhongUtf8.data(), kZhongUtf8.size(), out,
                                     sizeof out, &written),
            0);
  EXPECT_EQ(std::string(out, written), kZhongGb);
  // Discarding an unconvertible character is not a failure.
  const std::string emoji = "\xF0\x9F\x98\x80" "a";
  EXPECT_EQ(velobind::convertCharset("UTF-8", "GB2312", emoji.data(), emoji.size(), out,
                                     sizeof out, &written),
            0);
  EXPECT_EQ(std::string(out, written), "a");
  // No room, an incomplete last character and an unknown set are failures.
  EXPECT_EQ(velobind::convertCharset("UTF-8", "GB2312", kZhongUtf8.data(), kZhongUtf8.size(), out,
                                     1, &written),
            -1);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(velobind::convertCharset("GB2312", "UTF-8", "a\xD6", 2, out, sizeof out), -1);
  EXPECT_EQ(velobind::convertCharset("NO-SUCH-SET", "UTF-8", "a", 1, out, sizeof out), -1);
}

TEST(TextConv, AConversionLeavesNothingToTheNextOnTheSameThread) {
  // Each thread keeps its converters: after any first conversion, the second
  // comes out as on a thread that never converted before. Room 0: the text
  // conversions of the structures; otherwise the general routine, with that
  // much room for the first conversion (and enough for the second). The
  // stateful ISO-2022-JP shows a converter left in a shift state.
  struct Case {
    const char* from;
    const char* to;
    std::string first;
    std::size_t room;
    std::string second;
  } cases[] = {
      {"GB2312", "UTF-8", "ab\xD6", 0, "\xD0x"},               // stopped inside a character
      {"GB2312", "UTF-8", "a\x80\xFF" + kZhongGb, 0, kWenGb},  // discarded bytes
      {"GB2312", "UTF-8", repeat(kZhongGb, 600), 0, kWenGb},    // ran out of room
      {"UTF-8", "GB2312", "a\xE4\xB8", 0, "\xB8" + kWenUtf8},  // stopped inside a character
      {"UTF-8", "GB2312", "\xF0\x9F\x98\x80", 0, kZhongUtf8},  // a character GB2312 lacks
      {"UTF-8", "GB2312", repeat(kZhongUtf8, 600), 0, "x"},
      {"UTF-8", "ISO-2022-JP", repeat(kZhongUtf8, 8), 6, kWenUtf8},  // ran out of room, shifted
      {"ISO-2022-JP", "UTF-8", "\x1B$BCf", 64, "Cf"},  // an input that left its shift open
  };
  const auto convert = [](const Case& c, const std::string& text, std::size_t room) {
    if (room == 0) return std::string(c.from) == "GB2312" ? gb2312ToUtf8(text) : utf8ToGb2312(text);
    std::vector<char> out(room);
    std::size_t written = 0;
    const int result = velobind::convertCharset(c.from, c.to, text.data(), text.size(), out.data(), room, &written);
    return std::to_string(result) + ":" + std::string(out.data(), written);
  };
  for (const Case& c : cases) {
    const std::size_t room = c.room == 0 ? 0 : 64;
    std::string fresh;
    std::thread([&] { fresh = convert(c, c.second, room); }).join();
    std::string after;
    std::thread([&] {
      convert(c, c.first, c.room);
      after = convert(c, c.second, room);
    }).join();
    EXPECT_EQ(after, fresh) << c.from << " -> " << c.to << " after " << testing::PrintToString(c.first);
  }
}

TEST(TextConv, GeneralConversionEndsAStatefulOutputInItsInitialState) {
  // ISO-2022-JP shifts to JIS X 0208 for a Chinese character: the output
  // shifts back to ASCII at its end, and converts back to the text.
  const std::string text = "a" + kWenUtf8;
  const std::string shifted = "a\x1B$BJ8\x1B(B";
  char out[32];
  std::size_t written = 0;
  ASSERT_EQ(velobind::convertCharset("UTF-8", "ISO-2022-JP", text.data(), text.size(), out, sizeof out, &written), 0);
  EXPECT_EQ(std::string(out, written), shifted);
  char back[32];
  ASSERT_EQ(velobind::convertCharset("ISO-2022-JP", "UTF-8", out, written, back, sizeof back, &written), 0);
  EXPECT_EQ(std::string(back, written), text);
  // Room for the text but not for the shift back: a failure, the text kept.
  EXPECT_EQ(velobind::convertCharset("UTF-8", "ISO-2022-JP", text.data(), text.size(), out, shifted.size() - 1,
                                     &written),
            -1);
  EXPECT_EQ(std::string(out, written), "a\x1B$BJ8");
}

TEST(TextConv, GeneralConversionOverMorePairsOfSetsThanAThreadKeeps) {
  // More pairs than a thread keeps open, in turn: each conversion comes out as
  // the first one of its pair did on a fresh thread.
  const char* pairs[][2] = {{"UTF-8", "GB2312"}, {"GB2312", "UTF-8"}, {"UTF-8", "GBK"},
                            {"UTF-8", "UTF-16LE"}, {"UTF-8", "BIG5"}, {"UTF-8", "ISO-8859-1"}};
  const std::string text = "a" + kZhongUtf8 + "b";
  const auto convert = [&](const char* const* pair) {
    char out[32];
    std::size_t written = 0;
    const int result = velobind::convertCharset(pair[0], pair[1], text.data(), text.size(), out,
                                                 sizeof out, &written);
    return std::to_string(result) + ":" + std::string(out, written);
  };
  for (const auto& pair : pairs) {
    std::string fresh;
    std::thread([&] { fresh = convert(pair); }).join();
    std::vector<std::string> rounds;
    std::thread([&] {
      for (int round = 0; round < 3; ++round)
        for (const auto& other : pairs) {
          const std::string got = convert(other);
          if (&other == &pair) rounds.push_back(got);
        }
    }).join();
    EXPECT_EQ(rounds, std::vector<std::string>(3, fresh)) << pair[0] << " -> " << pair[1];
  }
}

TEST(TextConv, AThreadsConvertersEndWithIt) {
  // Threads that convert and end, one after another: what their converters
  // took from the heap is given back (a converter left open when its thread
  // ends holds a few hundred bytes each). Heap figures are glibc's; under a
  // sanitizer's allocator they stay zero and the check passes by itself.
  const auto in_use = [] { return mallinfo2().uordblks; };
  const auto convert_on_a_thread = [] {
    std::thread([] {
      gb2312ToUtf8(kZhongGb);
      utf8ToGb2312(kZhongUtf8);
    }).join();
  };
  convert_on_a_thread();  // what the first conversion loads stays for the process
  const std::size_t before = in_use();
  for (int i = 0; i < 500; ++i) convert_on_a_thread();
  EXPECT_LT(in_use(), before + 16 * 1024);
}

TEST(TextConv, ConcurrentConversionsDoNotInterfere) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      // Each thread converts texts of its own length, so a shared buffer or
      // converter would show up as a wrong result.
      const std::string gb = repeat(kZhongGb + char('a' + t), 10 + t * 20);
      const std::string utf8 = repeat(kZhongUtf8 + char('a' + t), 10 + t * 20);
      for (int i = 0; i < kRounds; ++i) {
        if (gb2312ToUtf8(gb) != utf8) ++mismatches[t];
        if (utf8ToGb2312(utf8) != gb) ++mismatches[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
