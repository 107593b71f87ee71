/*
 * Checks the lookup that turns an error code and a system character into a GB2312 text. Most tests
 * read the one shared table that instance() hands out, so its first use by several threads is
 * tested before the others touch it. The last test also fills a table of its own through add(),
 * which leaves the shared one unchanged. Both characters and codes go into a single key, (system -
 * '0') * 3000 + code, and a key without a text gives "Unknown Error" instead of a null pointer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/text_convert.h"
#include "util/errortext.h"

using VeloBase::ErrorTextTable;

using velotest::convert_text;
using velotest::gb2312;

// First in this file so that, run alone, it makes the first calls.
TEST(ErrorTextTable, ConcurrentFirstUseBuildsOneTable) {
  std::vector<const ErrorTextTable*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector is never resized meanwhile, so the
  // pointers need no lock; the joins below make them visible here.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = ErrorTextTable::instance(); });
  for (auto& t : threads) t.join();
  for (const ErrorTextTable* t : seen) {
    EXPECT_EQ(t, seen[0]);
    EXPECT_EQ(t->text_count(), 227u);
  }
}

// Raw bytes keep this test independent of the conversion helper that CodesAgainstTexts relies on.
TEST(ErrorTextTable, ByteExactTexts) {
  const ErrorTextTable* table = ErrorTextTable::instance();
  // Independently written byte forms.
  EXPECT_STREQ(table->lookup(0, '0'), "\x51\x58\x4C\x3A\xD5\xFD\xC8\xB7");
  EXPECT_STREQ(table->lookup(258, '0'), "\x51\x58\x4C\x3A\xD5\xD2\xB2\xBB\xB5\xBD\xD3\xC3\xBB\xA7");
  EXPECT_STREQ(table->lookup(310, '0'), "\x51\x58\x4C\x3A\xC3\xDC\xC2\xEB\xB2\xBB\xD5\xFD\xC8\xB7");
  EXPECT_STREQ(table->lookup(475, '0'), "\x51\x58\x4C\x3A\xCE\xDE\xD0\xA7\xD6\xB8\xB6\xA8\xD7\xB4\xCC\xAC");
}

TEST(ErrorTextTable, CodesAgainstTexts) {
  const struct {
    int code;
    const char* utf8;
  } cases[] = {
      {1, "QXL:系统内部错误"},
      {4, "QXL:执行sql语句失败"},
      {6, "QXL:暂无响应数据返回"},
      {256, "QXL:交易所未初始化"},
      {272, "QXL:找不到ETF清单信息"},
      {281, "QXL:找不到LOF基金信息"},
      {332, "QXL:无效的IP地址"},
      {355, "QXL:会话数超限"},
      {388, "QXL:无效的条件单价格tick数或数量倍数"},
      {400, "QXL:FDEP平台ETF申赎失败"},
      {442, "QXL:禁止调整投资者数据权限 "},  // trailing blank kept
      {468, "QXL:登录串token无效"},
      {474, "QXL:无效席位号"},
  };
  const ErrorTextTable* table = ErrorTextTable::instance();
  for (const auto& c : cases) EXPECT_EQ(table->lookup(c.code, '0'), gb2312(c.utf8)) << c.code;
}

TEST(ErrorTextTable, EveryTextIsPrefixedGb2312AndFitsErrorMsg) {
  const ErrorTextTable* table = ErrorTextTable::instance();
  EXPECT_EQ(table->text_count(), 227u);
  int with_text = 0;
  // The range runs past both ends of the two code blocks, so a text outside them would be noticed.
  for (int code = -5; code < 600; ++code) {
    const std::string text = table->lookup(code, '0');
    if (text == "Unknown Error") continue;
    ++with_text;
    EXPECT_TRUE((code >= 0 && code <= 6) || (code >= 256 && code <= 475)) << code;
    EXPECT_EQ(text.rfind("QXL:", 0), 0u) << code;
    EXPECT_LE(text.size(), 80u) << code;  // callers copy at most 80 bytes
    EXPECT_NO_THROW(convert_text(text, "UTF-8", "GB2312")) << code;
  }
  // 7 codes from 0 to 6 plus 220 from 256 to 475 make 227, so neither block has a gap.
  EXPECT_EQ(with_text, 227);
}

TEST(ErrorTextTable, MissingCodesAndSystemKeyRule) {
  const ErrorTextTable* table = ErrorTextTable::instance();
  for (int code : {7, 255, 476, -1, 2999, 1 << 30, INT32_MAX, INT32_MIN})
    EXPECT_STREQ(table->lookup(code, '0'), "Unknown Error") << code;
  EXPECT_STREQ(table->lookup(258, '1'), "Unknown Error");  // key 3258
  EXPECT_STREQ(table->lookup(258, '/'), "Unknown Error");  // negative key
  // '/' is one below '0', so the key is 3258 - 3000 = 258.
  EXPECT_STREQ(table->lookup(3258, '/'), table->lookup(258, '0'));  // same key 258
  EXPECT_STREQ(table->lookup(INT32_MAX, '\x7f'), "Unknown Error");  // no overflow

  // Each system character selects its own block of 3000 keys.
  ErrorTextTable own;
  EXPECT_EQ(own.text_count(), 0u);
  own.add(5, '1', "one");
  own.add(5, '2', "two");
  EXPECT_STREQ(own.lookup(5, '1'), "one");
  // 3005 + 0 * 3000 and 5 + 1 * 3000 are both key 3005.
  EXPECT_STREQ(own.lookup(3005, '0'), "one");
  EXPECT_STREQ(own.lookup(5, '2'), "two");
  EXPECT_STREQ(own.lookup(5, '0'), "Unknown Error");
  own.add(5, '1', "replaced");
  EXPECT_STREQ(own.lookup(5, '1'), "replaced");
  // Adding to a key in use replaces its text, so three calls leave two entries.
  EXPECT_EQ(own.text_count(), 2u);
}
