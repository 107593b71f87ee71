#pragma once
// Ports that no other test on this machine listened on, or sent its clients
// to, lately. A client whose front went away keeps reconnecting to the old
// port until its test releases it, and the system soon hands a freed port to
// the next socket bound to port 0: a stray client of another test running side
// by side would then connect to the new listener. Every listener and every
// "closed" port of the tests is claimed in a folder that all test processes
// share, the Python test fronts' included (tests/front/ports.py: same folder,
// same time), and a port claimed or let go of within that time is passed over.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace velotest {

// The test fronts' KEEP: 15 minutes, longer than a passing test file runs,
// not longer than a hung test may run before its time-out ends it (what the
// time covers and what it does not: tests/front/ports.py).
inline constexpr std::time_t kPortKeepSeconds = 900;

inline std::string port_claims_folder() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velo-test-front-ports";
}

// Claims a port that the caller has bound: false when another test claimed it,
// or let go of it, less than kPortKeepSeconds ago.
inline bool claim_port(std::uint16_t port) {
  const std::string folder = port_claims_folder();
  ::mkdir(folder.c_str(), 0777);
  const std::string path = folder + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && std::time(nullptr) - st.st_mtime < kPortKeepSeconds) return false;
  // Only the socket that has the port bound gets here: no two claim at once.
  ::utime(path.c_str(), nullptr);
  return true;
}

// Starts the port's time again, from now: its listener lets go of it.
inline void renew_port_claim(std::uint16_t port) {
  ::utime((port_claims_folder() + "/" + std::to_string(port)).c_str(), nullptr);
}

}  // namespace velotest
