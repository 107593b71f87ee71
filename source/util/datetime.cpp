#include "util/datetime.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace VeloBase {
namespace {

constexpr int kFirstYear = 1980;
constexpr unsigned kSecondsPerDay = 86400;

// The decimal integer of text[pos, pos + len), read like strtol (leading blanks
// and a sign accepted, 0 when no digit). Never reads past the text's NUL.
int read_group(const char* text, int pos, int len) {
  char buffer[8] = {};
  const size_t avail = strnlen(text, static_cast<size_t>(pos + len));
  if (avail > static_cast<size_t>(pos)) std::memcpy(buffer, text + pos, avail - static_cast<size_t>(pos));
  return static_cast<int>(std::strtol(buffer, nullptr, 10));
}

int days_in_year(int year) { return is_leap_year(year) ? 366 : 365; }

void format_date(int day_number, char* out, size_t size) {
  int n = day_number;
  int year = kFirstYear;
  while (n > days_in_year(year)) {
    n -= days_in_year(year);
    ++year;
  }
  int month = 1;
  while (n > days_in_month(year, month)) {
    n -= days_in_month(year, month);
    ++month;
  }
  // Room for any int in each part; out-of-range day numbers are cut to size.
  char text[40];
  std::snprintf(text, sizeof text, "%04d%02d%02d", year, month, n);
  const size_t length = strnlen(text, size - 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
}

// Two characters as 10 * (first - '0') + (second - '0'), digits not tested.
unsigned pair_value(const char* p) { return static_cast<unsigned>(10 * (p[0] - '0') + (p[1] - '0')); }

// parse_time's result, with or_zero choosing 0 for every failure.
unsigned parse(const char* text, bool or_zero) {
  const unsigned error = or_zero ? 0 : kInvalidTime;
  if (!text) return error;
  const size_t length = std::strlen(text);
  if (length == 0) return 0;
  if (length != 8 || text[2] != ':' || text[5] != ':') return error;
  const unsigned hours = pair_value(text), minutes = pair_value(text + 3), seconds = pair_value(text + 6);
  if (hours > 23 || minutes > 59 || seconds > 61) return error;
  return (hours * 60 + minutes) * 60 + seconds;
}

}  // namespace

bool is_leap_year(int year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

int days_in_month(int year, int month) {
  static constexpr int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : kLengths[month - 1];
}

int date_to_day_number(const char* text) {
  const int year = read_group(text, 0, 4), month = read_group(text, 4, 2), day = read_group(text, 6, 2);
  int sum = 0;
  for (int y = kFirstYear; y < year; ++y) sum += days_in_year(y);
  for (int m = 1; m < month && m <= 12; ++m) sum += days_in_month(year, m);
  return sum + day;
}

const char* day_number_to_date(int day_number) {
  thread_local char buffer[16];
  format_date(day_number, buffer, sizeof buffer);
  return buffer;
}

int weekday_of(const char* text) { return (date_to_day_number(text) + 1) % 7; }

bool is_valid_date(const char* text) {
  return std::strcmp(text, day_number_to_date(date_to_day_number(text))) == 0;
}

unsigned parse_time(const char* text) { return parse(text, false); }

unsigned parse_time_or_zero(const char* text) { return parse(text, true); }

const char* time_to_text(unsigned seconds) {
  if (seconds >= kSecondsPerDay) return nullptr;
  thread_local char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02u:%02u:%02u", seconds / 3600, seconds % 3600 / 60, seconds % 60);
  return buffer;
}

bool is_valid_time(const char* text) { return parse_time(text) != kInvalidTime; }

int seconds_between(const char* day1, const char* time1, const char* day2, const char* time2) {
  const int day_change = std::strcmp(day1, day2) != 0 ? static_cast<int>(kSecondsPerDay) : 0;
  return static_cast<int>(parse_time_or_zero(time1)) + day_change - static_cast<int>(parse_time_or_zero(time2));
}

// ----- Date

Date::Date(const char* text) { set(date_to_day_number(text)); }

Date::Date(int day_number) { set(day_number); }

void Date::set(int day_number) { format_date(day_number, m_text, sizeof m_text); }

int Date::day_number() const { return date_to_day_number(m_text); }
int Date::weekday() const { return weekday_of(m_text); }
int Date::year() const { return read_group(m_text, 0, 4); }
int Date::month() const { return read_group(m_text, 4, 2); }
int Date::day() const { return read_group(m_text, 6, 2); }

Date& Date::next_day() { return add_days(1); }
Date& Date::previous_day() { return subtract_days(1); }
Date& Date::add_days(int n) {
  set(day_number() + n);
  return *this;
}
Date& Date::subtract_days(int n) {
  set(day_number() - n);
  return *this;
}
Date Date::plus(int n) const { return Date(day_number() + n); }
Date Date::minus(int n) const { return Date(day_number() - n); }

int Date::days_since(const Date& other) const { return day_number() - other.day_number(); }
int Date::days_since(const char* text) const { return day_number() - date_to_day_number(text); }
bool Date::equals(const Date& other) const { return day_number() == other.day_number(); }
bool Date::equals(const char* text) const { return day_number() == date_to_day_number(text); }

// ----- TimeOfDay

TimeOfDay::TimeOfDay(const char* text) : m_seconds(parse_time(text)) {}

TimeOfDay::TimeOfDay(int seconds) : m_seconds(static_cast<unsigned>(seconds)) {}

const char* TimeOfDay::text() const { return time_to_text(m_seconds); }

TimeOfDay TimeOfDay::add(unsigned n) {
  m_seconds = static_cast<unsigned>((std::uint64_t{m_seconds} + n) % kSecondsPerDay);
  return *this;
}

TimeOfDay TimeOfDay::subtract(unsigned n) {
  const std::int64_t value = static_cast<std::int64_t>(m_seconds) - static_cast<std::int64_t>(n % kSecondsPerDay);
  m_seconds = static_cast<unsigned>((value % kSecondsPerDay + kSecondsPerDay) % kSecondsPerDay);
  return *this;
}

int TimeOfDay::compare(const TimeOfDay& other) const {
  return static_cast<int>(m_seconds - other.m_seconds);
}

bool TimeOfDay::equals(const TimeOfDay& other) const { return m_seconds == other.m_seconds; }

bool TimeOfDay::equals(const char* text) const { return m_seconds == parse_time(text); }

}  // namespace VeloBase
