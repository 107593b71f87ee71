// Fuzz target: the text conversions between GB2312 (structures and wire) and
// UTF-8 (Python), fed with any bytes a structure member or a Python string
// can hold.
//
// Input: one byte choosing the direction (bit 0) and, for the general
// routine, its output room (the next two bytes); then the text.
//
// Promises checked: an output holds at most 1023 bytes, no NUL, and only
// whole characters of its character set; GB2312 -> UTF-8 -> GB2312 -> UTF-8
// gives the same UTF-8 again (nothing converted is lost or changed on the way
// back); the general routine writes no more than its room and reports success
// only when it converted everything.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "binding/common/textconv.h"
#include "fuzz_support.h"

namespace {

using velobind::kMaxConvertedBytes;

bool whole_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c == 0) return false;
    if (c < 0x80) { n = 1; cp = c; }
    else if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else return false;
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = cp << 6 | (t & 0x3F);
    }
    static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// EUC-CN: ASCII, or a lead byte 0xA1-0xF7 and a trail byte 0xA1-0xFE.
bool whole_gb2312(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) { ++i; continue; }
    if (c < 0xA1 || c > 0xF7 || i + 1 >= s.size()) return false;
    const auto t = static_cast<unsigned char>(s[i + 1]);
    if (t < 0xA1 || t > 0xFE) return false;
    i += 2;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velofuzz::InputReader input(data, size);
  const std::uint8_t mode = input.take<std::uint8_t>();
  const std::uint16_t room = input.take<std::uint16_t>() % 2048;
  const std::string text(reinterpret_cast<const char*>(input.rest()), input.rest_size());

  if ((mode & 1) == 0) {
    const std::string utf8 = velobind::gb2312ToUtf8(text);
    FUZZ_CHECK(utf8.size() <= kMaxConvertedBytes, "GB2312 -> UTF-8 stays within 1023 bytes");
    FUZZ_CHECK(whole_utf8(utf8), "GB2312 -> UTF-8 gives whole UTF-8 characters");
    const std::string gb = velobind::utf8ToGb2312(utf8);
    FUZZ_CHECK(whole_gb2312(gb) && gb.size() <= utf8.size(), "converted text goes back to GB2312 whole");
    FUZZ_CHECK(velobind::gb2312ToUtf8(gb) == utf8, "GB2312 -> UTF-8 -> GB2312 -> UTF-8 loses nothing");
  } else {
    const std::string gb = velobind::utf8ToGb2312(text);
    FUZZ_CHECK(gb.size() <= kMaxConvertedBytes, "UTF-8 -> GB2312 stays within 1023 bytes");
    FUZZ_CHECK(whole_gb2312(gb), "UTF-8 -> GB2312 gives whole GB2312 characters");
    const std::string utf8 = velobind::gb2312ToUtf8(gb);
    if (utf8.size() < kMaxConvertedBytes - 2) {  // not cut short by the limit
      FUZZ_CHECK(velobind::utf8ToGb2312(utf8) == gb, "UTF-8 -> GB2312 -> UTF-8 -> GB2312 loses nothing");
    }
  }

  // The general routine, into a buffer of exactly its room.
  const bool to_utf8 = (mode & 2) == 0;
  std::vector<char> out(room == 0 ? 1 : room);
  std::size_t written = 12345;
  const int result = velobind::convertCharset(to_utf8 ? "GB2312" : "UTF-8", to_utf8 ? "UTF-8" : "GB2312",
                                              text.data(), text.size(), out.data(), room, &written);
  FUZZ_CHECK(written <= room, "the general routine stays within its room");
  // Its input is not cut at a NUL: take the output piece by piece between NULs.
  std::string produced(out.data(), written);
  std::size_t start = 0;
  for (std::size_t nul = produced.find('\0'); ; nul = produced.find('\0', start)) {
    const std::string piece = produced.substr(start, nul == std::string::npos ? std::string::npos : nul - start);
    FUZZ_CHECK(to_utf8 ? whole_utf8(piece) : whole_gb2312(piece), "the general routine writes whole characters");
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  if (result == 0) {
    // Success: everything was converted, so the same call with more room writes the same.
    std::vector<char> more(room + 64);
    std::size_t again = 0;
    FUZZ_CHECK(velobind::convertCharset(to_utf8 ? "GB2312" : "UTF-8", to_utf8 ? "UTF-8" : "GB2312", text.data(),
                                        text.size(), more.data(), more.size(), &again) == 0 &&
                   again == written && std::memcmp(more.data(), out.data(), written) == 0,
               "a conversion reported complete is the whole conversion");
  }
  return 0;
}
