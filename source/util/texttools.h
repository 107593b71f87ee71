#pragma once
// Small number, text and program helpers: tolerant comparison and rounding,
// bit flags, trimming (also of the GB2312 full-width space A1 A1), splitting,
// a key=value list parser, a time-stamped print and command-line helpers.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace VeloBase {

// The version text the version switch prints: that of the API core the program
// carries, which registers it when it is loaded (empty until then).
void set_version_text(const char* version);

// |a - b| <= 1e-7.
bool nearly_equal(const double& a, const double& b);
// x rounded to digits decimals (negative: to tens, hundreds...), halves away from zero.
double round_to(const double& x, const int& digits);
// floor(x + 5 * 10^-(digits + 1)): a value within half a unit of the
// digits-th decimal below the next integer counts as that integer.
double floor_with_tolerance(const double& x, const int& digits);
// ceil(x - 5 * 10^-(digits + 1)).
double ceil_with_tolerance(const double& x, const int& digits);
void set_bits(const std::uint64_t& bits, std::uint64_t* flags);
void clear_bits(const std::uint64_t& bits, std::uint64_t* flags);
bool test_bits(const std::uint64_t& bits, const std::uint64_t& flags);

// Every character a decimal digit (true for the empty text).
bool is_all_digits(const char* text);
// Index of the first c, or -1.
int find_char(const char* text, int c);
// Smallest / largest character as signed 8-bit values; max_char starts from 0,
// so bytes 0x80 to 0xFF never count. 0 for null or the empty text.
char min_char(const char* text);
char max_char(const char* text);

// Splits at each occurrence of the delimiter's first character, appending
// every piece (empty ones too) to out. False for an empty source (nothing
// appended) and when no delimiter was met (the source is the one piece).
bool split(const std::string& source, const char* delimiter, std::vector<std::string>& out);
// White space: space, tab, line feed, vertical tab, form feed, carriage return.
std::string& trim_left(std::string& s);
std::string& trim_right(std::string& s);
std::string& trim(std::string& s);
// Leading and trailing spaces (' ' only).
std::string& trim_blanks(std::string& s);
// In place on NUL-terminated texts of any length: spaces and tabs, and with
// _wide also full-width spaces.
void trim_right_c(char* text);
void trim_left_c(char* text);
void trim_left_c_wide(char* text);
void trim_right_c_wide(char* text);

// "k1=v1;k2=v2": the first value given for a key stays; a value may contain
// '='; a segment without '=' is a key with the empty value.
std::map<std::string, std::string> parse_key_values(const char* text);

// Prints "[<microseconds of the monotonic clock>]" and the formatted message
// to standard output; returns the number of characters printed.
int print_with_timestamp(const char* format, ...) __attribute__((format(printf, 1, 2)));
// counter * 1,000,000 / frequency without overflow for any counter.
std::uint64_t counter_to_micros(std::uint64_t counter, std::uint64_t frequency);

// With exactly the argument "-v": prints "<argv[0]> version: <version>" and
// ends the process with exit code 0. Never call it from library code.
void print_version_on_v(int argc, char** argv);
// argv[0] without its directory (after the last '\' or '/') and without the
// part from the last '.' on; at most 511 characters. The result lives in a
// per-thread buffer overwritten by the next call.
char* program_base_name(int argc, char** argv);

}  // namespace VeloBase
