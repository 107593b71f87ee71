#pragma once
// Ports that no live test on this machine may still send its clients to. A
// client whose listener went away keeps reconnecting to the old port until its
// test releases it, and the system soon hands a freed port to the next socket
// bound to port 0: a stray client of another test running side by side would
// then connect to the new listener. Every listener and every "closed" port of
// the tests is claimed in a folder that all test processes share, the Python
// test fronts' included, by the same rules (tests/front/ports.py, which says
// them in full): a claim names the processes whose clients may knock at the
// port (here the claiming process), each by its id and start time, and holds
// while one of them lives, for at most kPortKeepSeconds from the claim or from
// the moment its listener let go of the port; a claim that names no process
// holds for that time whoever made it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace velotest {

// The test fronts' KEEP: 15 minutes, for a test process that lives on (what
// the time covers and what it does not: tests/front/ports.py).
inline constexpr std::time_t kPortKeepSeconds = 900;

inline std::string port_claims_folder() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velo-test-front-ports";
}

inline std::string port_claim_path(std::uint16_t port) { return port_claims_folder() + "/" + std::to_string(port); }

// The start time of the live process pid (the kernel's clock ticks after
// boot), or an empty text when there is no such process, or it has ended.
inline std::string process_start(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
  const auto name_end = text.rfind(')');  // the name may hold anything
  if (name_end == std::string::npos) return {};
  std::istringstream fields(text.substr(name_end + 1));
  std::string field, state;
  fields >> state;
  if (state.empty() || state == "Z" || state == "X") return {};
  for (int index = 1; index <= 19 && (fields >> field); ++index) {
    if (index == 19) return field;
  }
  return {};
}

inline std::string own_process_namespace() {
  char link[128] = {};
  const ssize_t length = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
  return length > 0 ? std::string(link, static_cast<std::size_t>(length)) : std::string();
}

// Whether a claim of the port holds.
inline bool port_claim_holds(std::uint16_t port) {
  const std::string path = port_claim_path(port);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (std::time(nullptr) - st.st_mtime >= kPortKeepSeconds) return false;
  std::ifstream claim(path);
  if (!claim) return true;
  std::string space;
  if (!(claim >> space) || space != own_process_namespace()) return true;
  std::string owner;
  bool named = false;
  while (claim >> owner) {
    const auto slash = owner.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == owner.size() ||
        owner.find_first_not_of("0123456789/") != std::string::npos)
      return true;
    named = true;
    if (process_start(std::atol(owner.substr(0, slash).c_str())) == owner.substr(slash + 1)) return true;
  }
  return !named;
}

// Claims a port that the caller has bound: false when another claim holds it.
inline bool claim_port(std::uint16_t port) {
  const std::string folder = port_claims_folder();
  ::mkdir(folder.c_str(), 0777);
  if (port_claim_holds(port)) return false;
  // Only the socket that has the port bound gets here: no two claim at once.
  const std::string written = folder + "/." + std::to_string(port) + "." + std::to_string(::getpid());
  {
    std::ofstream out(written, std::ios::trunc);
    const std::string space = own_process_namespace(), start = process_start(::getpid());
    if (!space.empty() && !start.empty()) out << space << ' ' << ::getpid() << '/' << start << '\n';
  }
  return std::rename(written.c_str(), port_claim_path(port).c_str()) == 0;
}

// Starts the port's time again, from now: its listener lets go of it.
inline void renew_port_claim(std::uint16_t port) { ::utime(port_claim_path(port).c_str(), nullptr); }

// The ports of the system's local range, in random order: tried in turn when
// the system's own offers are all claimed.
inline std::vector<std::uint16_t> local_port_range() {
  long low = 32768, high = 60999;
  std::ifstream bounds("/proc/sys/net/ipv4/ip_local_port_range");
  long read_low = 0, read_high = 0;
  if (bounds >> read_low >> read_high && 0 < read_low && read_low <= read_high && read_high <= 65535)
    low = read_low, high = read_high;
  std::vector<std::uint16_t> ports;
  for (long port = low; port <= high; ++port) ports.push_back(static_cast<std::uint16_t>(port));
  std::shuffle(ports.begin(), ports.end(), std::mt19937(std::random_device{}()));
  return ports;
}

}  // namespace velotest
