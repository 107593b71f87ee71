#pragma once
// An address written protocol://host:port/path, split into its parts.

namespace VeloBase {

class NetAddress {
 public:
  // Parses `text`; null or empty leaves every part absent.
  explicit NetAddress(const char* text);
  ~NetAddress();
  NetAddress(const NetAddress&) = delete;
  NetAddress& operator=(const NetAddress&) = delete;

  char* m_text = nullptr;      // copy of the whole text, never changed
  char* m_protocol = nullptr;  // inside m_work
  char* m_work = nullptr;      // second copy, cut into the parts below
  char* m_host = nullptr;      // inside m_work, or null
  int m_port = 0;              // 0 when absent; the number as written, clamped to int
  char* m_path = nullptr;      // after the first '/' following the host, or null

 private:
  void parse(const char* text);
};

}  // namespace VeloBase
