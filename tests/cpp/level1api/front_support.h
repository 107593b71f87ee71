#pragma once
// Support of the level-1 tests that run against the test front process: bounded waits on a
// recording callback object, the packages a front connection received, and fields in the
// front's hex form.

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "level1api/l1_support.h"
#include "level1api/lev1_wire_meta.h"
#include "support/front_process.h"

namespace l1test {

using velotest::FrontProcess;

template <class Pred>
::testing::AssertionResult wait_for(Pred pred, int timeout_ms = velotest::hang_guard_ms()) {
  return velotest::wait_until(pred, "a condition on the recorded callbacks", timeout_ms);
}

inline bool has_line(RecordingSpi& spi, const std::string& line) {
  for (const std::string& l : spi.snapshot())
    if (l == line) return true;
  return false;
}

inline int count_lines(RecordingSpi& spi, const std::string& line) {
  int n = 0;
  for (const std::string& l : spi.snapshot()) n += l == line;
  return n;
}

inline std::string address(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// The packages of message `msg` that connection `conn` received once `count` have come:
// the "package" replies.
inline std::vector<std::string> packages(FrontProcess& front, int conn, int msg, int count) {
  const std::string where = "\"conn\":" + std::to_string(conn);
  const std::string found = front.cmd("{\"cmd\":\"wait_packages\"," + where + ",\"msg\":" + std::to_string(msg) +
                                      ",\"count\":" + std::to_string(count) + "}");
  std::vector<std::string> out;
  if (!FrontProcess::ok(found)) return out;
  const std::string indexes = FrontProcess::get(found, "indexes") + ",";
  for (std::size_t at = 0, comma; (comma = indexes.find(',', at)) != std::string::npos; at = comma + 1)
    out.push_back(front.cmd("{\"cmd\":\"package\"," + where + ",\"index\":" + indexes.substr(at, comma - at) + "}"));
  return out;
}

// The leaves of a "package" reply: "tag:hex,tag:hex".
inline std::vector<std::pair<int, std::string>> leaves(const std::string& reply) {
  std::vector<std::pair<int, std::string>> out;
  const std::string fields = FrontProcess::get(reply, "fields");
  std::size_t at = 0;
  while (at < fields.size()) {
    std::size_t comma = fields.find(',', at);
    if (comma == std::string::npos) comma = fields.size();
    const std::string item = fields.substr(at, comma - at);
    const std::size_t colon = item.find(':');
    out.emplace_back(std::stoi(item.substr(0, colon)), item.substr(colon + 1));
    at = comma + 1;
  }
  return out;
}

inline std::string hex_text(const char* text, std::size_t width) {
  std::string padded(width, '\0');
  std::memcpy(padded.data(), text, std::strlen(text));
  return hex(reinterpret_cast<const unsigned char*>(padded.data()), width);
}

template <class W>
std::string front_field(const W& w) {
  const Bytes b = bytes_of(w);
  return "[" + std::to_string(wire::FieldMeta<W>::info.id) + ",\"" + hex(b.data(), b.size()) + "\"]";
}

}  // namespace l1test
