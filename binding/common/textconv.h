#pragma once
// Conversion of texts between GB2312 (the API structures and the wire) and
// UTF-8 (the Python side). Both directions read their input up to its first
// NUL, drop what cannot be converted, and produce at most 1023 bytes made of
// whole characters. They may run on any thread, with or without the
// interpreter lock.
//
// A text of plain ASCII, which both sets write alike, is copied without a
// converter, and so is a text of ASCII and whole GB2312 characters, through a
// table of the characters made once by a converter (textconv.cpp).
// Otherwise each thread converts with converters of its own, opened
// on its first use, reset before every conversion (so no call sees what an
// earlier one left) and closed when the thread ends; a converter is never
// shared between threads.
#include <cstddef>
#include <string>
#include <string_view>

namespace velobind {

// Largest output of one conversion, in bytes.
inline constexpr std::size_t kMaxConvertedBytes = 1023;

// Whether every byte of text is below 0x80.
bool is_ascii(std::string_view text);

// GB2312 (EUC-CN) to UTF-8. Invalid bytes are skipped one at a time; an
// incomplete character at the end is dropped. Empty when no converter opens.
std::string gb2312ToUtf8(std::string_view text);

// UTF-8 to GB2312. Characters that GB2312 lacks and invalid sequences are
// dropped. Empty when no converter opens.
std::string utf8ToGb2312(std::string_view text);

// The same two conversions into the caller's buffer of kMaxConvertedBytes
// bytes (not NUL-terminated); they return the number of bytes written.
std::size_t gb2312ToUtf8(std::string_view text, char* out);
std::size_t utf8ToGb2312(std::string_view text, char* out);

// General conversion between two named character sets into the caller's
// buffer; unconvertible input is discarded. The output of a stateful set
// (ISO-2022-JP, ...) ends in its initial state: the sequence that shifts back
// to it follows the text. Returns 0 when the whole input was converted and
// the output finished, -1 when no converter opens, the output room runs out
// (for the text or for its closing shift) or the input ends inside a
// character. The output is not NUL-terminated; *written (when given) receives
// the number of bytes written.
int convertCharset(const char* from, const char* to, const char* in, std::size_t in_length,
                   char* out, std::size_t out_room, std::size_t* written = nullptr);

}  // namespace velobind
