#include "binding/common/textconv.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <iterator>
#include <unordered_map>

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

// The GB2312 characters (two bytes of 0xA1 to 0xFE each) in UTF-8, as the
// converter gives each alone, made once on first use: GB2312 keeps no state
// from one character to the next, so a text of such characters and ASCII
// converts to what the converter makes of it, and is converted by the table.
// Anything else (a byte of no character, a pair the set leaves empty, a
// character cut at the end, a text longer than the room) goes to the converter.
class Gb2312Table {
 public:
  static constexpr int kRows = 94;
  static const Gb2312Table& get() {
    static const Gb2312Table table;
    return table;
  }

  // GB2312 to UTF-8; false when the text needs the converter.
  bool to_utf8(std::string_view text, char* out, std::size_t& written) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
      const auto lead = static_cast<unsigned char>(text[i]);
      if (lead < 0x80) {
        if (n == kMaxConvertedBytes) return false;
        out[n++] = static_cast<char>(lead);
        ++i;
        continue;
      }
      if (i + 1 == text.size()) return false;
      const auto trail = static_cast<unsigned char>(text[i + 1]);
      if (lead < 0xA1 || lead > 0xFE || trail < 0xA1 || trail > 0xFE) return false;
      const Utf8& c = utf8_[(lead - 0xA1) * kRows + (trail - 0xA1)];
      if (c.length == 0 || n + c.length > kMaxConvertedBytes) return false;
      std::memcpy(out + n, c.bytes, c.length);
      n += c.length;
      i += 2;
    }
    written = n;
    return true;
  }

  // UTF-8 to GB2312; false when the text needs the converter.
  bool from_utf8(std::string_view text, char* out, std::size_t& written) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
      const auto first = static_cast<unsigned char>(text[i]);
      if (first < 0x80) {
        if (n == kMaxConvertedBytes) return false;
        out[n++] = static_cast<char>(first);
        ++i;
        continue;
      }
      const std::size_t length = first >= 0xE0 ? 3 : 2;
      if (first < 0xC2 || first >= 0xF0 || i + length > text.size()) return false;
      std::uint32_t key = 0;
      for (std::size_t k = 0; k < length; ++k) key = key << 8 | static_cast<unsigned char>(text[i + k]);
      const auto found = gb2312_.find(key);
      if (found == gb2312_.end() || n + 2 > kMaxConvertedBytes) return false;
      out[n++] = static_cast<char>(found->second >> 8);
      out[n++] = static_cast<char>(found->second & 0xFF);
      i += length;
    }
    written = n;
    return true;
  }

 private:
  struct Utf8 {
    unsigned char length = 0;  // 0: the converter makes nothing of the pair
    char bytes[3] = {};
  };

  Gb2312Table() {
    for (int row = 0; row < kRows; ++row) {
      for (int cell = 0; cell < kRows; ++cell) {
        const char pair[2] = {static_cast<char>(0xA1 + row), static_cast<char>(0xA1 + cell)};
        char converted[8];
        std::size_t length = 0;
        if (convert("GB2312", "UTF-8", pair, 2, converted, sizeof converted, &length) != Outcome::complete ||
            length < 2 || length > 3)
          continue;
        Utf8& c = utf8_[row * kRows + cell];
        c.length = static_cast<unsigned char>(length);
        std::memcpy(c.bytes, converted, length);
        std::uint32_t key = 0;
        for (std::size_t k = 0; k < length; ++k) key = key << 8 | static_cast<unsigned char>(converted[k]);
        // The converter's way back for the character: the first pair that gives it.
        gb2312_.emplace(key, static_cast<std::uint16_t>((0xA1 + row) << 8 | (0xA1 + cell)));
      }
    }
    // Only a character that converts back to its own pair is taken back by the table.
    for (auto it = gb2312_.begin(); it != gb2312_.end();) {
      char back[8];
      std::size_t length = 0;
      const Utf8& c = utf8_[((it->second >> 8) - 0xA1) * kRows + ((it->second & 0xFF) - 0xA1)];
      const bool same = convert("UTF-8", "GB2312", c.bytes, c.length, back, sizeof back, &length) ==
                            Outcome::complete &&
                        length == 2 && static_cast<unsigned char>(back[0]) == it->second >> 8 &&
                        static_cast<unsigned char>(back[1]) == (it->second & 0xFF);
      it = same ? std::next(it) : gb2312_.erase(it);
    }
  }

  std::array<Utf8, kRows * kRows> utf8_;
  std::unordered_map<std::uint32_t, std::uint16_t> gb2312_;  // a character's UTF-8 bytes -> its pair
};

// One direction of the table: false when the text needs the converter.
using TableWay = bool (Gb2312Table::*)(std::string_view, char*, std::size_t&) const;

// A text up to its first NUL into out (kMaxConvertedBytes of room); ASCII,
// which both sets write alike, is copied as it is, and a text the table
// converts is converted by it (`way`).
std::size_t convert_text(const char* from, const char* to, TableWay way, std::string_view text, char* out) {
  if (text.empty()) return 0;
  const std::size_t length = strnlen(text.data(), text.size());
  if (length == 0) return 0;
  if (is_ascii(std::string_view(text.data(), length))) {
    const std::size_t copied = length < kMaxConvertedBytes ? length : kMaxConvertedBytes;
    std::memcpy(out, text.data(), copied);
    return copied;
  }
  std::size_t written = 0;
  if ((Gb2312Table::get().*way)(std::string_view(text.data(), length), out, written)) return written;
  if (convert(from, to, text.data(), length, out, kMaxConvertedBytes, &written) ==
      Outcome::no_converter)
    return 0;
  return strnlen(out, written);
}

std::string convert_text(const char* from, const char* to, TableWay way, std::string_view text) {
  char buffer[kMaxConvertedBytes];
  return std::string(buffer, convert_text(from, to, way, text, buffer));
}

}  // namespace

bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (const char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

std::string gb2312ToUtf8(std::string_view text) {
  return convert_text("GB2312", "UTF-8", &Gb2312Table::to_utf8, text);
}

std::string utf8ToGb2312(std::string_view text) {
  return convert_text("UTF-8", "GB2312", &Gb2312Table::from_utf8, text);
}

std::size_t gb2312ToUtf8(std::string_view text, char* out) {
  return convert_text("GB2312", "UTF-8", &Gb2312Table::to_utf8, text, out);
}

std::size_t utf8ToGb2312(std::string_view text, char* out) {
  return convert_text("UTF-8", "GB2312", &Gb2312Table::from_utf8, text, out);
}

int convertCharset(const char* from, const char* to, const char* in, std::size_t in_length,
                   char* out, std::size_t out_room, std::size_t* written) {
  return convert(from, to, in, in_length, out, out_room, written) == Outcome::complete ? 0 : -1;
}

}  // namespace velobind
