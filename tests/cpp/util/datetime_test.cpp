/*
 * Checks date and time conversions first as free functions on text and then through the Date and
 * TimeOfDay value types built on the same units. Dates count in days, with 1 January 1980 as day
 * 1, and times count in seconds since midnight. A table of known dates fixes the numbering, and a
 * sweep compares each day up to the end of 2100 with the calendar in std::chrono. The value tests
 * chain calls that change the object, so their checks depend on the order in which they stand.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "util/datetime.h"

using namespace VeloBase;

TEST(DateFunctions, DayNumbersOfKnownDates) {
  const struct {
    const char* text;
    int day_number;
    // Sunday is 0: 1 January 1980 was a Tuesday, hence 2.
    int weekday;
  } cases[] = {
      {"19800101", 1, 2},     {"19801231", 366, 3},   {"19810101", 367, 4},  {"19800229", 60, 5},
      {"20220222", 15394, 2}, {"20240229", 16131, 4}, {"20000301", 7366, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(date_to_day_number(c.text), c.day_number) << c.text;
    EXPECT_STREQ(day_number_to_date(c.day_number), c.text);
    EXPECT_EQ(weekday_of(c.text), c.weekday) << c.text;
  }
  // Nothing is range-checked: 30 February counts as 2 March.
  EXPECT_EQ(date_to_day_number("20220230"), date_to_day_number("20220302"));
}

TEST(DateFunctions, AgreeWithTheCivilCalendarEveryDay1980To2100) {
  using namespace std::chrono;
  const sys_days origin = year{1980} / January / 1;
  int expected = 1;
  // expected moves in step with d, about 44,000 days. The range covers both century rules, with
  // 2000 a leap year and 2100 not. The ASSERT forms stop at the first mismatch, which would
  // otherwise repeat for each later day.
  for (sys_days d = origin; d <= sys_days{year{2100} / December / 31}; d += days{1}, ++expected) {
    const year_month_day ymd{d};
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02u%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
    ASSERT_EQ(date_to_day_number(text), expected) << text;
    ASSERT_STREQ(day_number_to_date(expected), text);
    ASSERT_EQ(weekday_of(text), int(weekday{d}.c_encoding())) << text;
  }
}

TEST(DateFunctions, ValidityAndMonthLengths) {
  EXPECT_FALSE(is_valid_date("20220229"));  // normalises to 20220301
  EXPECT_TRUE(is_valid_date("20240229"));
  // Eight characters like a good date, so the length alone does not decide.
  EXPECT_FALSE(is_valid_date("2022-1-1"));
  EXPECT_FALSE(is_valid_date("2022"));      // short text: read up to its end only
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_EQ(days_in_month(2000, 2), 29);
  EXPECT_EQ(days_in_month(1900, 2), 28);
  EXPECT_EQ(days_in_month(2022, 13), 0);
  EXPECT_EQ(days_in_month(2022, 0), 0);
}

TEST(DateValue, ArithmeticAndParts) {
  Date d("20231231");
  EXPECT_EQ(d.year(), 2023);
  EXPECT_EQ(d.month(), 12);
  EXPECT_EQ(d.day(), 31);
  // next_day, previous_day, add_days and subtract_days change d itself, so each line starts from
  // the result of the one before: 20240101, back to 20231231, 60 days on to 20240229, then 366
  // back to 20230228.
  EXPECT_STREQ(d.next_day().text(), "20240101");
  EXPECT_STREQ(d.previous_day().text(), "20231231");
  EXPECT_STREQ(d.add_days(60).text(), "20240229");
  EXPECT_STREQ(d.subtract_days(366).text(), "20230228");
  const Date later = d.plus(30);
  EXPECT_STREQ(later.text(), "20230330");
  EXPECT_STREQ(d.text(), "20230228");  // plus leaves the original alone
  EXPECT_STREQ(d.minus(1).text(), "20230227");
  EXPECT_EQ(later.days_since(d), 30);
  EXPECT_EQ(later.days_since("20230329"), 1);
  EXPECT_TRUE(Date("20220230").equals("20220302"));  // normalised text
  EXPECT_STREQ(Date("20220230").text(), "20220302");
  EXPECT_TRUE(Date(1).equals(Date("19800101")));
  EXPECT_EQ(Date(15394).weekday(), 2);
  EXPECT_EQ(Date(1).day_number(), 1);
}

TEST(TimeFunctions, ParseAndFormat) {
  const struct {
    const char* text;
    unsigned seconds;
    // parse_time_or_zero turns a refused text into 0, which the caller cannot tell from midnight.
    // The empty text is 0 in both functions and counts as valid.
    unsigned or_zero;
  } cases[] = {
      {"09:30:00", 34200, 34200},
      {"9:30:00", kInvalidTime, 0},
      {"09-30-00", kInvalidTime, 0},
      {"24:00:00", kInvalidTime, 0},
      {"00:60:00", kInvalidTime, 0},
      {"23:59:61", 86401, 86401},
      {"23:59:62", kInvalidTime, 0},
      {"", 0, 0},
      {"1/:00:00", 32400, 32400},  // digits are not tested: '/' counts as -1
      {"0/:00:00", kInvalidTime, 0},  // a negative group is out of range
  };
  for (const auto& c : cases) {
    // Seconds run up to 61, so 23:59:61 gives 82800 + 3540 + 61 = 86401, past the end of the day.
    // In "1/" the group is 10 - 1 = 9 hours, or 32400 seconds.
    EXPECT_EQ(parse_time(c.text), c.seconds) << c.text;
    EXPECT_EQ(parse_time_or_zero(c.text), c.or_zero) << c.text;
    EXPECT_EQ(is_valid_time(c.text), c.seconds != kInvalidTime) << c.text;
  }
  EXPECT_EQ(parse_time_or_zero(nullptr), 0u);
  EXPECT_STREQ(time_to_text(86399), "23:59:59");
  EXPECT_STREQ(time_to_text(0), "00:00:00");
  EXPECT_EQ(time_to_text(86400), nullptr);
}

TEST(TimeFunctions, SecondsBetween) {
  // The first moment minus the second: 10 seconds after midnight plus 10 before it. A first moment
  // that is earlier gives a negative result.
  EXPECT_EQ(seconds_between("20220105", "00:00:10", "20220104", "23:59:50"), 20);
  EXPECT_EQ(seconds_between("20220105", "10:00:20", "20220105", "10:00:40"), -20);
}

TEST(TimeOfDayValue, WrapsAroundMidnight) {
  TimeOfDay t("23:59:50");
  EXPECT_STREQ(t.add(20).text(), "00:00:10");
  // add changed t to 00:00:10, so this brings back the value that the part checks below read.
  EXPECT_STREQ(t.subtract(20).text(), "23:59:50");
  EXPECT_STREQ(TimeOfDay(0).subtract(1).text(), "23:59:59");
  // Whole days drop out: three days and one second back from midnight land on the same time as one
  // second back.
  EXPECT_STREQ(TimeOfDay(0).subtract(86400 * 3 + 1).text(), "23:59:59");
  EXPECT_EQ(t.hour(), 23u);
  EXPECT_EQ(t.minute(), 59u);
  EXPECT_EQ(t.second(), 50u);
  EXPECT_TRUE(t.equals("23:59:50"));
  EXPECT_TRUE(t.equals(TimeOfDay(86390)));
  EXPECT_EQ(TimeOfDay("10:00:00").compare(TimeOfDay("09:59:00")), 60);
  EXPECT_EQ(TimeOfDay("09:59:00").compare(TimeOfDay("10:00:00")), -60);
  EXPECT_FALSE(TimeOfDay("25:00:00").is_valid());
  EXPECT_EQ(TimeOfDay("23:59:60").text(), nullptr);  // a leap second has no text
}
