#include "binding/common/textconv.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>

namespace velobind {
namespace {

enum class Outcome { complete, stopped, no_converter };

// One conversion with a converter opened for the call. glibc's "//IGNORE"
// discards what it cannot convert and then reports EILSEQ once the input is
// consumed: that is not an error. Running out of room (E2BIG) or an incomplete
// last character (EINVAL) stops before the character concerned.
Outcome convert(const char* from, const char* to, const char* in, std::size_t in_length, char* out,
                std::size_t out_room, std::size_t* written) {
  std::string target(to);
  target += "//IGNORE";
  iconv_t cd = iconv_open(target.c_str(), from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    if (written) *written = 0;
    return Outcome::no_converter;
  }
  char* in_pos = const_cast<char*>(in);
  std::size_t in_left = in_length;
  char* out_pos = out;
  std::size_t out_left = out_room;
  Outcome outcome = Outcome::complete;
  while (in_left > 0) {
    const char* before = in_pos;
    if (iconv(cd, &in_pos, &in_left, &out_pos, &out_left) != static_cast<std::size_t>(-1)) break;
    // Some glibc versions return after discarding with input still left; go on
    // while the converter makes progress.
    if (errno == EILSEQ && in_left > 0 && in_pos != before) continue;
    if (errno != EILSEQ || in_left > 0) outcome = Outcome::stopped;
    break;
  }
  iconv_close(cd);
  if (written) *written = static_cast<std::size_t>(out_pos - out);
  return outcome;
}

std::string convert_text(const char* from, const char* to, std::string_view text) {
  if (text.empty()) return {};
  char buffer[kMaxConvertedBytes + 1] = {};
  const std::size_t length = strnlen(text.data(), text.size());
  std::size_t written = 0;
  if (convert(from, to, text.data(), length, buffer, kMaxConvertedBytes, &written) ==
      Outcome::no_converter)
    return {};
  return std::string(buffer, strnlen(buffer, written));
}

}  // namespace

std::string gb2312ToUtf8(std::string_view text) { return convert_text("GB2312", "UTF-8", text); }

std::string utf8ToGb2312(std::string_view text) { return convert_text("UTF-8", "GB2312", text); }

int convertCharset(const char* from, const char* to, const char* in, std::size_t in_length,
                   char* out, std::size_t out_room, std::size_t* written) {
  return convert(from, to, in, in_length, out, out_room, written) == Outcome::complete ? 0 : -1;
}

}  // namespace velobind
