#pragma once
// Runs the Zeph test front (tests/front/run.py) as a child process and drives it
// through its JSON-lines control protocol on stdin/stdout. Every wait is bounded
// by the hang guard (support/wait.h); the front's own waits by the same guard
// when a command names no "timeout", and a reply is awaited longer than that.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/wait.h"

extern char** environ;

namespace velotest {

class FrontProcess {
 public:
  // args: extra command-line arguments, e.g. {"--mode", "nameserver", "--ns-address", "..."}.
  explicit FrontProcess(std::vector<std::string> args = {"--mode", "front"}) {
    signal(SIGPIPE, SIG_IGN);  // a front that died must fail the test, not kill it
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv_s = {VELO_PYTHON, std::string(VELO_SOURCE_DIR) + "/tests/front/run.py",
                                       "--control", "stdin", "--lifetime",
                                       std::to_string(std::max(120, hang_guard_ms() / 250))};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, VELO_PYTHON, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start the test front");
    ready_ = read_line(hang_guard_ms());
    port_ = get_int(ready_, "port");
    if (port_ <= 0) throw std::runtime_error("test front did not start: " + ready_);
  }

  ~FrontProcess() {
    if (to_ >= 0) {
      send_line("{\"cmd\":\"stop\"}");
      read_line(hang_guard_ms());
      close(to_);
    }
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      if (wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, "the test front's exit")) return;
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  FrontProcess(const FrontProcess&) = delete;
  FrontProcess& operator=(const FrontProcess&) = delete;

  int port() const { return port_; }
  const std::string& ready_line() const { return ready_; }

  // Sends one command (a JSON object) and returns the reply line ("" on time-out).
  std::string cmd(const std::string& json, int timeout_ms = hang_guard_ms() + 30000) {
    send_line(json);
    return read_line(timeout_ms);
  }

  // Value of "key": in a flat reply line; numbers, booleans and strings.
  static std::string get(const std::string& line, const std::string& key) {
    std::string pat = "\"" + key + "\":";
    auto p = line.find(pat);
    if (p == std::string::npos) return {};
    p += pat.size();
    while (p < line.size() && line[p] == ' ') ++p;
    if (p < line.size() && line[p] == '"') {
      auto e = line.find('"', p + 1);
      return line.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1);
    }
    auto e = line.find_first_of(",}", p);
    return line.substr(p, e == std::string::npos ? std::string::npos : e - p);
  }
  static long long get_int(const std::string& line, const std::string& key) {
    std::string v = get(line, key);
    return v.empty() ? -1 : std::strtoll(v.c_str(), nullptr, 0);
  }
  static bool ok(const std::string& line) { return get(line, "ok") == "true"; }
  // A time in a reply ("accept_time" of wait_connection, "close_time" of
  // close, "time" of package): seconds on monotonic_s's clock, stamped by
  // the front where the event happened; -1 when the reply has none.
  static double get_seconds(const std::string& line, const std::string& key) {
    const std::string v = get(line, key);
    return v.empty() ? -1 : std::strtod(v.c_str(), nullptr);
  }

 private:
  void send_line(const std::string& s) {
    std::string l = s + "\n";
    size_t off = 0;
    while (off < l.size()) {
      ssize_t n = write(to_, l.data() + off, l.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  std::string read_line(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return {};
      pollfd p{from_, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return {};
      char tmp[4096];
      ssize_t n = read(from_, tmp, sizeof tmp);
      if (n <= 0) return {};
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int port_ = -1;
  std::string ready_;
  std::string buf_;
};

}  // namespace velotest
