#include "binding/common/textconv.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <iconv.h>

namespace velobind {
namespace {

enum class Outcome { complete, stopped, no_converter };

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// The converters a thread has opened, by the names of their two sets; closed
// when the thread ends. The two conversions of the structures take two of the
// places; the general routine may take the others, and a pair beyond them
// replaces the oldest.
class ThreadConverters {
 public:
  ThreadConverters() = default;
  ThreadConverters(const ThreadConverters&) = delete;
  ThreadConverters& operator=(const ThreadConverters&) = delete;
  ~ThreadConverters() {
    for (Entry& e : entries_)
      if (e.cd != kNoConverter) iconv_close(e.cd);
  }

  // The converter from `from` to `to` that discards what it cannot convert,
  // in its initial state; kNoConverter when none opens.
  iconv_t get(const char* from, const char* to) {
    for (Entry& e : entries_) {
      if (e.cd != kNoConverter && e.from == from && e.to == to) {
        iconv(e.cd, nullptr, nullptr, nullptr, nullptr);
        return e.cd;
      }
    }
    std::string target(to);
    target += "//IGNORE";
    const iconv_t cd = iconv_open(target.c_str(), from);
    if (cd == kNoConverter) return cd;
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    if (e.cd != kNoConverter) iconv_close(e.cd);
    e = {from, to, cd};
    return cd;
  }

 private:
  struct Entry {
    std::string from, to;
    iconv_t cd = kNoConverter;
  };
  std::array<Entry, 4> entries_;
  std::size_t next_ = 0;
};

thread_local ThreadConverters t_converters;

// One conversion. glibc's "//IGNORE" discards what it cannot convert and then
// reports EILSEQ once the input is consumed: that is not an error. Running out
// of room (E2BIG) or an incomplete last character (EINVAL) stops before the
// character concerned. The output then ends in the converter's initial state:
// a stateful set (ISO-2022-JP, ...) that shifted away from it gets the
// sequence that shifts back, when there is room for it; without that room the
// conversion has stopped.
Outcome convert(const char* from, const char* to, const char* in, std::size_t in_length, char* out,
                std::size_t out_room, std::size_t* written) {
  const iconv_t cd = t_converters.get(from, to);
  if (cd == kNoConverter) {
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
  if (iconv(cd, nullptr, nullptr, &out_pos, &out_left) == static_cast<std::size_t>(-1))
    outcome = Outcome::stopped;
  if (written) *written = static_cast<std::size_t>(out_pos - out);
  return outcome;
}

// A text up to its first NUL into out (kMaxConvertedBytes of room); ASCII,
// which both sets write alike, is copied as it is.
std::size_t convert_text(const char* from, const char* to, std::string_view text, char* out) {
  if (text.empty()) return 0;
  const std::size_t length = strnlen(text.data(), text.size());
  if (length == 0) return 0;
  if (is_ascii(std::string_view(text.data(), length))) {
    const std::size_t copied = length < kMaxConvertedBytes ? length : kMaxConvertedBytes;
    std::memcpy(out, text.data(), copied);
    return copied;
  }
  std::size_t written = 0;
  if (convert(from, to, text.data(), length, out, kMaxConvertedBytes, &written) ==
      Outcome::no_converter)
    return 0;
  return strnlen(out, written);
}

std::string convert_text(const char* from, const char* to, std::string_view text) {
  char buffer[kMaxConvertedBytes];
  return std::string(buffer, convert_text(from, to, text, buffer));
}

}  // namespace

bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (const char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

std::string gb2312ToUtf8(std::string_view text) { return convert_text("GB2312", "UTF-8", text); }

std::string utf8ToGb2312(std::string_view text) { return convert_text("UTF-8", "GB2312", text); }

std::size_t gb2312ToUtf8(std::string_view text, char* out) {
  return convert_text("GB2312", "UTF-8", text, out);
}

std::size_t utf8ToGb2312(std::string_view text, char* out) {
  return convert_text("UTF-8", "GB2312", text, out);
}

int convertCharset(const char* from, const char* to, const char* in, std::size_t in_length,
                   char* out, std::size_t out_room, std::size_t* written) {
  return convert(from, to, in, in_length, out, out_room, written) == Outcome::complete ? 0 : -1;
}

}  // namespace velobind
