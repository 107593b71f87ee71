#pragma once
// Calendar helpers: dates as YYYYMMDD texts with arithmetic in whole days,
// and times of day as seconds since midnight ("HH:MM:SS").
//
// Day numbers count from 1980-01-01 (day 1). Texts returned as const char*
// by the free functions live in a per-thread buffer that the next call of the
// same function on that thread overwrites.

namespace VeloBase {

constexpr unsigned kInvalidTime = 0xFFFFFFFFu;

bool is_leap_year(int year);
// 28 to 31; 0 when month is not 1 to 12.
int days_in_month(int year, int month);
// Day number of a YYYYMMDD text; nothing is range-checked (20220230 counts as
// 20220302). A text shorter than 8 characters is read up to its end.
int date_to_day_number(const char* text);
// The YYYYMMDD text of a day number (>= 1).
const char* day_number_to_date(int day_number);
// 0 Sunday, 1 Monday ... 6 Saturday.
int weekday_of(const char* text);
// True when the text is the normalised form of its own day number.
bool is_valid_date(const char* text);
// Seconds of day of "HH:MM:SS" (seconds up to 61); 0 for the empty text;
// kInvalidTime on error.
unsigned parse_time(const char* text);
// As parse_time, but 0 for null and for every error (also the empty text).
unsigned parse_time_or_zero(const char* text);
// "HH:MM:SS"; null when seconds > 86399.
const char* time_to_text(unsigned seconds);
bool is_valid_time(const char* text);
// Seconds from (day2, time2) to (day1, time1) for moments at most one day
// apart, day1 the later.
int seconds_between(const char* day1, const char* time1, const char* day2, const char* time2);

class Date {
 public:
  explicit Date(const char* text);
  explicit Date(int day_number);

  int day_number() const;
  const char* text() const { return m_text; }
  int weekday() const;
  int year() const;
  int month() const;
  int day() const;

  Date& next_day();
  Date& previous_day();
  Date& add_days(int n);
  Date& subtract_days(int n);
  Date plus(int n) const;
  Date minus(int n) const;

  int days_since(const Date& other) const;
  int days_since(const char* text) const;
  bool equals(const Date& other) const;
  bool equals(const char* text) const;

 private:
  void set(int day_number);
  char m_text[16];  // YYYYMMDD and a NUL (room for out-of-range years)
};

class TimeOfDay {
 public:
  explicit TimeOfDay(const char* text);
  explicit TimeOfDay(int seconds);

  bool is_valid() const { return m_seconds != kInvalidTime; }
  unsigned seconds() const { return m_seconds; }
  const char* text() const;
  unsigned hour() const { return m_seconds / 3600; }
  unsigned minute() const { return (m_seconds % 3600) / 60; }
  unsigned second() const { return m_seconds % 60; }

  TimeOfDay add(unsigned n);
  TimeOfDay subtract(unsigned n);
  int compare(const TimeOfDay& other) const;
  bool equals(const TimeOfDay& other) const;
  bool equals(const char* text) const;

 private:
  unsigned m_seconds;
};

}  // namespace VeloBase
