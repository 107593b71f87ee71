/*
 * Works on numbers, flag words and text in the caller's memory, and formats a little console
 * output. The trimmers edit in place: those for std::string erase, those for C text write NULs at
 * the end or shift the rest left through drop_front. The two tolerant roundings share
 * half_unit_factor, and print_with_timestamp gets its stamp through counter_to_micros. State
 * outlives a call in two places: the version pointer, which has to be set before
 * print_version_on_v for a version to appear, and the per-thread buffer behind program_base_name.
 */
#include "util/texttools.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace VeloBase {
namespace {

constexpr double kTolerance = 1e-7;
constexpr char kFullWidthSpace = '\xA1';  // twice: the GB2312 full-width space
constexpr const char* kWhiteSpace = " \t\n\v\f\r";

// 10^-(digits + 1), formed by raising 0.1 to |digits + 1| by repeated squaring.
double half_unit_factor(int digits) {
  // Widened before adding, so neither INT_MAX + 1 nor the negation of a very low value overflows.
  const long long exponent = static_cast<long long>(digits) + 1;
  unsigned long long e = static_cast<unsigned long long>(exponent < 0 ? -exponent : exponent);
  double result = 1.0, base = 0.1;
  // For digits 2, e is 3 (binary 11), giving 0.1 * 0.01 = 0.001; for digits -3, e is 2 and the
  // inverse of 0.01 gives 100.
  for (; e; e >>= 1, base *= base)
    if (e & 1) result *= base;
  return exponent < 0 ? 1.0 / result : result;
}

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

// p[1] is read only after p[0] matched, so a text's terminating NUL is never passed.
bool is_full_width_space(const char* p) { return p[0] == kFullWidthSpace && p[1] == kFullWidthSpace; }

// Moves text left over the first skip characters.
void drop_front(char* text, size_t skip) {
  // The regions overlap, hence memmove; the + 1 brings the NUL along.
  if (skip) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
}

}  // namespace

bool nearly_equal(const double& a, const double& b) {
  // A NaN difference fails both comparisons, so NaN, and even two equal infinities, count as
  // unequal.
  const double d = a - b;
  return d >= -kTolerance && d <= kTolerance;
}

double round_to(const double& x, const int& digits) {
  if (digits == 0) return std::round(x);
  // Negative digits give a factor below 1: 1234 with -2 becomes 12.34, rounds to 12 and divides
  // back to 1200.
  const double p = std::pow(10.0, digits);
  return std::round(x * p) / p;
}

double floor_with_tolerance(const double& x, const int& digits) {
  // With digits 2 the addend is 0.005: 2.996 becomes 3.001 and yields 3, while 2.99 becomes 2.995
  // and yields 2.
  return std::floor(x + 5 * half_unit_factor(digits));
}

double ceil_with_tolerance(const double& x, const int& digits) {
  // With digits 2, 3.004 becomes 2.999 and yields 3, not 4.
  return std::ceil(x - 5 * half_unit_factor(digits));
}

void set_bits(const std::uint64_t& bits, std::uint64_t* flags) {
  if (flags) *flags |= bits;
}

void clear_bits(const std::uint64_t& bits, std::uint64_t* flags) {
  if (flags) *flags &= ~bits;
}

// One shared bit is enough; an empty mask gives false.
bool test_bits(const std::uint64_t& bits, const std::uint64_t& flags) { return (flags & bits) != 0; }

bool is_all_digits(const char* text) {
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

int find_char(const char* text, int c) {
  // The terminator ends the loop before it is compared, so searching for NUL gives -1.
  for (int i = 0; text[i]; ++i)
    if (text[i] == static_cast<char>(c)) return i;
  return -1;
}

char min_char(const char* text) {
  if (!text || !*text) return 0;
  // Explicitly signed, so bytes from 0x80 sort below ASCII even where plain char is unsigned.
  signed char smallest = static_cast<signed char>(*text);
  for (; *text; ++text) smallest = std::min(smallest, static_cast<signed char>(*text));
  return static_cast<char>(smallest);
}

char max_char(const char* text) {
  signed char largest = 0;
  for (; text && *text; ++text) largest = std::max(largest, static_cast<signed char>(*text));
  return static_cast<char>(largest);
}

bool split(const std::string& source, const char* delimiter, std::vector<std::string>& out) {
  if (source.empty()) return false;
  // A null or empty delimiter becomes NUL, which the loop never matches, so the source stays
  // whole.
  const char d = delimiter ? delimiter[0] : '\0';
  bool met = false;
  std::string piece;
  for (char c : source) {
    if (d != '\0' && c == d) {
      out.push_back(piece);
      piece.clear();
      met = true;
    } else {
      piece += c;
    }
  }
  // Also runs after a trailing delimiter: "a,b," yields "a", "b" and an empty piece.
  out.push_back(piece);
  return met;
}

std::string& trim_left(std::string& s) {
  // For all-blank text the search returns npos, which min turns into the full size, so everything
  // is erased.
  s.erase(0, std::min(s.find_first_not_of(kWhiteSpace), s.size()));
  return s;
}

std::string& trim_right(std::string& s) {
  const size_t last = s.find_last_not_of(kWhiteSpace);
  s.erase(last == std::string::npos ? 0 : last + 1);
  return s;
}

std::string& trim(std::string& s) { return trim_left(trim_right(s)); }

std::string& trim_blanks(std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) {
    s.clear();
    return s;
  }
  // The tail goes first, which leaves the index in first valid.
  s.erase(s.find_last_not_of(' ') + 1);
  s.erase(0, first);
  return s;
}

void trim_right_c(char* text) {
  for (size_t n = std::strlen(text); n > 0 && is_blank_or_tab(text[n - 1]); --n) text[n - 1] = '\0';
}

void trim_left_c(char* text) {
  size_t skip = 0;
  while (is_blank_or_tab(text[skip])) ++skip;
  drop_front(text, skip);
}

void trim_left_c_wide(char* text) {
  size_t skip = 0;
  for (;;) {
    // One loop for both kinds, so blanks and full-width spaces may alternate in any order.
    if (is_blank_or_tab(text[skip])) ++skip;
    else if (is_full_width_space(text + skip)) skip += 2;
    else break;
  }
  drop_front(text, skip);
}

void trim_right_c_wide(char* text) {
  size_t n = std::strlen(text);
  for (;;) {
    if (n > 0 && is_blank_or_tab(text[n - 1])) {
      text[--n] = '\0';
    } else if (n > 1 && is_full_width_space(text + n - 2)) {
      text[--n] = '\0';
      text[--n] = '\0';
    } else {
      break;
    }
  }
}

std::map<std::string, std::string> parse_key_values(const char* text) {
  std::map<std::string, std::string> values;
  const char* p = text;
  while (p && *p) {
    // Empty segments vanish here, and so does a leading '=': "=v" is read as the key "v" with an
    // empty value.
    if (*p == ';' || *p == '=') {
      ++p;
      continue;
    }
    const char* end = p + std::strcspn(p, ";");
    // Bounded by the segment's end, so a key without '=' cannot pick up the '=' of a later
    // segment.
    const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(end - p)));
    std::string key(p, eq ? eq : end);
    std::string value = eq ? std::string(eq + 1, end) : std::string();
    values.emplace(std::move(key), std::move(value));  // keeps an existing key's value
    p = *end ? end + 1 : end;
  }
  return values;
}

std::uint64_t counter_to_micros(std::uint64_t counter, std::uint64_t frequency) {
  // Split so that neither product can overflow: whole seconds, then the rest.
  return counter / frequency * 1000000 + counter % frequency * 1000000 / frequency;
}

int print_with_timestamp(const char* format, ...) {
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch();
  const auto counter = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(ticks).count());
  std::string line = "[" + std::to_string(counter_to_micros(counter, 1000000000)) + "]";
  va_list args, again;
  va_start(args, format);
  // The measuring pass uses up args; the writing pass needs its own copy.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length > 0) {
    const size_t prefix = line.size();
    // The extra byte takes the NUL that vsnprintf writes, and pop_back removes it again.
    line.resize(prefix + static_cast<size_t>(length) + 1);
    std::vsnprintf(line.data() + prefix, static_cast<size_t>(length) + 1, format, again);
    line.pop_back();
  }
  va_end(again);
  return std::printf("%s", line.c_str());
}

namespace {
const char* g_version_text = "";
}  // namespace

// Keeps the pointer, not a copy, so the text must stay valid for later prints.
void set_version_text(const char* version) { g_version_text = version ? version : ""; }

void print_version_on_v(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "-v") == 0) {
    std::printf("%s version: %s\n", argv[0], g_version_text);
    std::fflush(stdout);
    std::exit(0);
  }
}

char* program_base_name(int argc, char** argv) {
  thread_local char buffer[512];
  // Clearing all 512 bytes supplies the terminator, since at most 511 are copied below.
  std::memset(buffer, 0, sizeof buffer);
  if (argc < 1 || !argv || !argv[0]) return buffer;
  std::memcpy(buffer, argv[0], strnlen(argv[0], sizeof buffer - 1));
  char* start = buffer;
  for (char* p = buffer; *p; ++p)
    if (*p == '\\' || *p == '/') start = p + 1;
  // Searched from the base name on, so dots in directories don't count: "/opt/v1.2/run" gives
  // "run", "a.tar.gz" gives "a.tar".
  if (char* dot = std::strrchr(start, '.')) *dot = '\0';
  return start;
}

}  // namespace VeloBase
