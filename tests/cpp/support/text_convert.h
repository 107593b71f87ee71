#pragma once
// Text in another encoding for readable expectations (the platform's texts
// are GB2312): iconv from `from` to `to`; throws when a character cannot be
// converted.

#include <iconv.h>

#include <stdexcept>
#include <string>

namespace velotest {

inline std::string convert_text(const std::string& in, const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open");
  std::string out(in.size() * 4 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  const size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || src_left != 0) throw std::runtime_error("iconv");
  out.resize(out.size() - dst_left);
  return out;
}

// UTF-8 text as GB2312 bytes.
inline std::string gb2312(const std::string& utf8) { return convert_text(utf8, "GB2312", "UTF-8"); }

}  // namespace velotest
