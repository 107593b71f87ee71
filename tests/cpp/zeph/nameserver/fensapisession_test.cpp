// The name-server client against the test front in name-server mode: the
// request, the scrambled login, the answer handed over once, retries, malformed
// answers dropped, and no busy waiting.

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orderapi/VeloZephTraderApiStruct.h"
#include "reactor/reactor.h"
#include "support/front_process.h"
#include "zeph/fensapisession.h"

using VeloBase::FensApiSession;
using velotest::FrontProcess;

namespace {

constexpr const char* kFrontAddress = "tcp://127.0.0.1:6500";

// The record of the worked login example: everything not named is zero.
ZIVOZUVUVERU::CVeloZephFensUserInfoField example_record() {
  ZIVOZUVUVERU::CVeloZephFensUserInfoField record;
  std::memset(&record, 0, sizeof record);
  record.FensVer = 7;  // the session always sends 1
  std::strcpy(record.FensEnvID, "ENV01");
  std::strcpy(record.FensNodeID, "NODE7");
  std::strcpy(record.FensUserID, "FENSU1");
  std::strcpy(record.UserID, "trader01");
  std::strcpy(record.ClientInfo, "pyclient");
  return record;
}

// The 148 bytes on the wire for example_record: body scrambled with
// body_length 140 and sequence number 1; the tail words repeat because the
// plain words there are zero.
std::string expected_login_hex() {
  std::string hex =
      "8c0001800100000073ffeefef7ff6afef7fe04ef8bfe78ef8afe3da1dcce0ca1dcce0ca1dcce0cef938a49d8"
      "938a49d8938a0f9dddd95aacddd95aacddd95aacddd92edebcbd4bac8c8c4bac8c8c4bac8c8c3bd5efe052b0";
  for (int i = 0; i < 15; ++i) hex += "819452b0";
  return hex;
}

std::string to_hex(const char* data, int length) {
  std::string out;
  char two[3];
  for (int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(data[i]));
    out += two;
  }
  return out;
}

uint64_t now_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The API object's part in the exchange: records every event it receives on
// the API reactor.
class EventRecorder : public VeloBase::Handler {
 public:
  struct Record {
    int type;
    uint64_t time_us;
    std::string text;  // 10300: the address behind the node header
  };

  int handle_event(VeloBase::Event* event, void* param) override {
    Record rec{event->type, now_us(), {}};
    if (event->type == VeloBase::FENS_EVENT_ANSWER && param != nullptr) {
      const auto* node = static_cast<const VeloBase::ZephNode::Header*>(param);
      const char* text = static_cast<const char*>(param) + sizeof(VeloBase::ZephNode::Header);
      rec.text.assign(text, strnlen(text, node->length));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back(rec);
    m_changed.notify_all();
    return 0;
  }

  // Waits until `count` events of `type` have arrived; false after timeout_ms.
  ::testing::AssertionResult wait_for(int type, int count, int timeout_ms = velotest::hang_guard_ms()) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return velotest::wait_on(m_changed, lock, [&] { return count_locked(type) >= count; },
                             std::to_string(count) + " events of type " + std::to_string(type), timeout_ms);
  }

  int count(int type) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return count_locked(type);
  }

  std::vector<Record> of_type(int type) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Record> out;
    for (const auto& r : m_records) {
      if (r.type == type) out.push_back(r);
    }
    return out;
  }

 private:
  int count_locked(int type) const {
    int n = 0;
    for (const auto& r : m_records) n += r.type == type ? 1 : 0;
    return n;
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Record> m_records;
};

class FensApiSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { m_api_reactor.start(); }

  void TearDown() override {
    m_sessions.clear();  // each stops its own reactor
    m_api_reactor.stop();
    m_api_reactor.join();
  }

  FensApiSession* make_session(int port, EventRecorder& recorder) {
    const auto record = example_record();
    m_sessions.push_back(std::make_unique<FensApiSession>("127.0.0.1", port, &record, &m_api_reactor,
                                                          &recorder, uint16_t{0x0111}));
    return m_sessions.back().get();
  }

  static std::vector<std::string> nameserver_args(const char* answer, int prompts = 1) {
    return {"--mode", "nameserver", "--ns-address", kFrontAddress, "--ns-answer", answer,
            "--ns-prompts", std::to_string(prompts)};
  }

  VeloBase::Reactor m_api_reactor;
  EventRecorder m_events;
  std::vector<std::unique_ptr<EventRecorder>> m_recorders;  // outlive the API reactor's events
  std::vector<std::unique_ptr<FensApiSession>> m_sessions;
};

// Index of the first package of a kind the front received on connection 0.
int first_package(FrontProcess& front, const char* kind, const char* extra = "") {
  const std::string r = front.cmd(std::string("{\"cmd\":\"wait_packages\",\"conn\":0,\"count\":1,\"kind\":\"") +
                                  kind + "\"" + extra + "}");
  if (!FrontProcess::ok(r)) return -1;
  return std::atoi(FrontProcess::get(r, "indexes").c_str());
}

// Waits for the client's connection and its login; the reply of wait_login.
std::string wait_login(FrontProcess& front, int conn = 0) {
  const std::string c = std::to_string(conn);
  const std::string r = front.cmd("{\"cmd\":\"wait_connection\",\"conn\":" + c + "}");
  if (!FrontProcess::ok(r)) return r;
  return front.cmd("{\"cmd\":\"wait_login\",\"conn\":" + c + "}");
}

std::string package_raw(FrontProcess& front, int index, int conn = 0) {
  return FrontProcess::get(front.cmd("{\"cmd\":\"package\",\"conn\":" + std::to_string(conn) +
                                     ",\"index\":" + std::to_string(index) + "}"),
                           "raw");
}

}  // namespace

TEST(FensApiSessionLogin, PackageIsBuiltOnceFromTheRecordWithFensVerOne) {
  auto record = example_record();
  VeloBase::Reactor api;
  EventRecorder recorder;
  FensApiSession session("127.0.0.1", 1, &record, &api, &recorder, uint16_t{0x0111});
  std::memset(&record, 0x55, sizeof record);  // later changes do not reach the login

  ASSERT_EQ(session.login_size(), 148);
  const char* p = session.login_package();
  // header {140, flow 1, seq 1}, root {0, 0, 0x0111, 132, 132}, leaf {0, 1, 0x116E, 124, 124}
  EXPECT_EQ(to_hex(p, 24), "8c00010001000000000011018400840000016e117c007c00");
  // the record as given, FensVer 1
  const auto expected = example_record();
  EXPECT_EQ(p[24], 1);
  EXPECT_EQ(p[25], 0);
  EXPECT_EQ(std::memcmp(p + 26, reinterpret_cast<const char*>(&expected) + 2, 122), 0);

  // A missing record is sent as zeros with FensVer 1.
  FensApiSession empty("127.0.0.1", 1, static_cast<const void*>(nullptr), &api, &recorder, uint16_t{0x0111});
  const char* q = empty.login_package();
  EXPECT_EQ(q[24], 1);
  for (int i = 25; i < 148; ++i) ASSERT_EQ(q[i], 0) << i;
}

TEST(FensApiSessionLogin, AddressCheck) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"tcp://127.0.0.1:6500", true},
      {"tcp://10.0.0.5:6500/path", true},
      {"tcp://10.0.0.5:1,tcp://10.0.0.6:65535", true},
      {",tcp://10.0.0.5:6500,", true},
      {"", false},
      {",,", false},
      {"not an address", false},
      {"tcp://front.example:6500", false},   // no name resolution
      {"tcp://10.0.0.256:6500", false},
      {"tcp://10.0.0:6500", false},
      {"tcp://10.0.0.5", false},             // no port
      {"tcp://10.0.0.5:0", false},
      {"tcp://10.0.0.5:65536", false},
      {"tcp://10.0.0.5:6500,garbage", false},
      {"://10.0.0.5:6500", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FensApiSession::is_address_list(c.text), c.valid) << c.text;
  std::string long_list = "tcp://10.0.0.5:6500";
  while (long_list.size() <= 1023) long_list += ",tcp://10.0.0.5:6500";
  EXPECT_FALSE(FensApiSession::is_address_list(long_list.c_str()));
}

TEST(FensApiSessionLogin, HostLongerThan63CharactersIsRefused) {
  VeloBase::Reactor api;
  EventRecorder recorder;
  FensApiSession session("127.0.0.1", 1, static_cast<const void*>(nullptr), &api, &recorder, uint16_t{0x0111});
  EXPECT_FALSE(session.set_address(std::string(64, '1').c_str(), 6500));
  EXPECT_FALSE(session.set_address(nullptr, 6500));
  EXPECT_TRUE(session.set_address(std::string(63, '1').c_str(), 6500));
}

// Request, prompt (twice), login, answer: the front decodes the login on its
// own; the answer is handed over once, the second answer is consumed.
TEST_F(FensApiSessionTest, ExchangeHandsTheAnswerOverOnce) {
  FrontProcess front(nameserver_args("address", 2));
  FensApiSession* session = make_session(front.port(), m_events);
  const uint64_t started = now_us();
  ASSERT_TRUE(session->start());

  ASSERT_TRUE(FrontProcess::ok(front.cmd("{\"cmd\":\"wait_connection\"}")));
  const int request = first_package(front, "control");
  ASSERT_GE(request, 0);
  EXPECT_EQ(package_raw(front, request), "0000018000000000");

  const std::string login = front.cmd("{\"cmd\":\"wait_login\",\"conn\":0}");
  ASSERT_TRUE(FrontProcess::ok(login)) << login;
  EXPECT_EQ(FrontProcess::get_int(login, "FensVer"), 1);
  EXPECT_EQ(FrontProcess::get(login, "FensEnvID"), "ENV01");
  EXPECT_EQ(FrontProcess::get(login, "FensNodeID"), "NODE7");
  EXPECT_EQ(FrontProcess::get(login, "FensUserID"), "FENSU1");
  EXPECT_EQ(FrontProcess::get(login, "UserID"), "trader01");
  EXPECT_EQ(FrontProcess::get(login, "ClientInfo"), "pyclient");
  EXPECT_EQ(FrontProcess::get(login, "scrambled"), "true");
  EXPECT_EQ(FrontProcess::get(login, "raw"), expected_login_hex());

  // Both prompts were answered with the same correctly scrambled login.
  const std::string logins =
      front.cmd("{\"cmd\":\"wait_packages\",\"conn\":0,\"count\":2,\"kind\":\"data\",\"msg\":273}");
  ASSERT_TRUE(FrontProcess::ok(logins)) << logins;
  const std::string indexes = FrontProcess::get(logins, "indexes");
  const auto comma = indexes.find(',');
  ASSERT_NE(comma, std::string::npos);
  EXPECT_EQ(package_raw(front, std::atoi(indexes.c_str())), expected_login_hex());
  EXPECT_EQ(package_raw(front, std::atoi(indexes.c_str() + comma + 1)), expected_login_hex());

  ASSERT_TRUE(m_events.wait_for(VeloBase::FENS_EVENT_FINISHED, 1));
  const auto answers = m_events.of_type(VeloBase::FENS_EVENT_ANSWER);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text, kFrontAddress);
  EXPECT_TRUE(session->answered());
  // The first attempt comes one second after the start.
  EXPECT_GE(answers[0].time_us - started, 900000u);

  // The front answered each login: the second answer is consumed without a
  // second hand-over, and the connection stays open.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a second hand-over that must not come
  EXPECT_EQ(m_events.count(VeloBase::FENS_EVENT_ANSWER), 1);
  EXPECT_EQ(m_events.count(VeloBase::FENS_EVENT_DISCONNECTED), 0);
  EXPECT_EQ(m_events.count(VeloBase::FENS_EVENT_CONNECT_FAILED), 0);
  EXPECT_EQ(FrontProcess::get(front.cmd("{\"cmd\":\"received\",\"conn\":0}"), "closed"), "false");
  EXPECT_EQ(FrontProcess::get_int(front.cmd("{\"cmd\":\"errors\",\"conn\":0}"), "count"), 0);

  // A close after the answer: reported, and no further attempt.
  front.cmd("{\"cmd\":\"close\",\"conn\":0}");
  ASSERT_TRUE(m_events.wait_for(VeloBase::FENS_EVENT_DISCONNECTED, 1));
  EXPECT_FALSE(FrontProcess::ok(front.cmd("{\"cmd\":\"wait_connection\",\"conn\":1,\"timeout\":1.5}")));
}

// A heartbeat before the prompt is ignored, a prompt with the scramble bit is
// a prompt, an answer split over many sends behind a heartbeat is assembled.
TEST_F(FensApiSessionTest, HeartbeatScrambledPromptAndSplitAnswer) {
  FrontProcess front(nameserver_args("silent", 0));
  make_session(front.port(), m_events)->start();
  ASSERT_TRUE(FrontProcess::ok(front.cmd("{\"cmd\":\"wait_connection\"}")));
  ASSERT_GE(first_package(front, "control"), 0);

  ASSERT_TRUE(FrontProcess::ok(front.cmd("{\"cmd\":\"heartbeat\",\"conn\":0}")));
  ASSERT_TRUE(FrontProcess::ok(front.cmd("{\"cmd\":\"control\",\"conn\":0,\"flow\":1,\"seq\":3,\"scramble\":true}")));
  const std::string login = front.cmd("{\"cmd\":\"wait_login\",\"conn\":0}");
  ASSERT_TRUE(FrontProcess::ok(login)) << login;
  EXPECT_EQ(FrontProcess::get(login, "raw"), expected_login_hex());

  // heartbeat + answer {body 29, flow 1, seq 1}, node {0, 0, 0x0112, 21, 21}, text and NUL
  std::string answer = "0000000000000000" "1d00010001000000" "0000120115001500";
  answer += to_hex(kFrontAddress, static_cast<int>(std::strlen(kFrontAddress)) + 1);
  ASSERT_TRUE(FrontProcess::ok(
      front.cmd("{\"cmd\":\"raw\",\"conn\":0,\"hex\":\"" + answer + "\",\"chunk\":5,\"pause\":0.01}")));
  ASSERT_TRUE(m_events.wait_for(VeloBase::FENS_EVENT_FINISHED, 1));
  const auto answers = m_events.of_type(VeloBase::FENS_EVENT_ANSWER);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text, kFrontAddress);
  EXPECT_EQ(m_events.count(VeloBase::FENS_EVENT_DISCONNECTED), 0);
}

// Nothing listens: the retry event comes about once a second and nothing
// else; a new address given meanwhile is used by the next attempt. The
// attempts keep the timer's own beat, so the nth failure comes at least n
// seconds after the start. Each is stamped as the API's thread hears of it,
// which may be late: a late report shortens the gap to the next one but
// never the time since the start, which is what is measured for each.
TEST_F(FensApiSessionTest, RefusingNameServerIsRetriedOnceASecond) {
  FrontProcess front(nameserver_args("address"));
  ASSERT_TRUE(FrontProcess::ok(front.cmd("{\"cmd\":\"refuse\"}")));
  FensApiSession* session = make_session(front.port(), m_events);
  const uint64_t started = now_us();
  session->start();

  ASSERT_TRUE(m_events.wait_for(VeloBase::FENS_EVENT_CONNECT_FAILED, 3));
  const auto failures = m_events.of_type(VeloBase::FENS_EVENT_CONNECT_FAILED);
  for (size_t n = 0; n < failures.size(); ++n) {
    EXPECT_TRUE(velotest::within_promise((failures[n].time_us - started) / 1e6, 1.0 * (n + 1))) << "failure " << n + 1;
  }
  EXPECT_EQ(m_events.count(VeloBase::FENS_EVENT_DISCONNECTED), 0);
  EXPECT_EQ(m_events.count(VeloBase::FENS_EVENT_ANSWER), 0);
  EXPECT_EQ(m_events.count(VeloBase::FENS_EVENT_FINISHED), 0);

  // The API hands over the next name server.
  FrontProcess other(nameserver_args("address"));
  ASSERT_TRUE(session->set_address("127.0.0.1", other.port()));
  ASSERT_TRUE(m_events.wait_for(VeloBase::FENS_EVENT_FINISHED, 1));
  EXPECT_EQ(m_events.of_type(VeloBase::FENS_EVENT_ANSWER).at(0).text, kFrontAddress);
}

// A close before the answer is reported and followed by a new attempt within
// a second, with the whole exchange again. The time runs from the front's
// close to its accepting the new connection, both stamped by the front where
// they happened: the session hears of the close after it, and the API's
// thread may report the disconnection after the next attempt has begun.
TEST_F(FensApiSessionTest, CloseBeforeTheAnswerReconnects) {
  FrontProcess front(nameserver_args("silent"));
  make_session(front.port(), m_events)->start();
  ASSERT_TRUE(FrontProcess::ok(wait_login(front)));
  const std::string closed = front.cmd("{\"cmd\":\"close\",\"conn\":0}");
  ASSERT_TRUE(FrontProcess::ok(closed)) << closed;
  ASSERT_TRUE(m_events.wait_for(VeloBase::FENS_EVENT_DISCONNECTED, 1));

  const std::string again = front.cmd("{\"cmd\":\"wait_connection\",\"conn\":1}");
  ASSERT_TRUE(FrontProcess::ok(again)) << again;
  EXPECT_TRUE(velotest::within_promise(
      FrontProcess::get_seconds(again, "accept_time") - FrontProcess::get_seconds(closed, "close_time"), 1.5, 0));
  const std::string login = front.cmd("{\"cmd\":\"wait_login\",\"conn\":1}");
  ASSERT_TRUE(FrontProcess::ok(login)) << login;
  EXPECT_EQ(FrontProcess::get(login, "raw"), expected_login_hex());
  front.cmd("{\"cmd\":\"ns_answer\",\"conn\":1,\"kind\":\"address\"}");
  ASSERT_TRUE(m_events.wait_for(VeloBase::FENS_EVENT_FINISHED, 1));
  EXPECT_EQ(m_events.count(VeloBase::FENS_EVENT_ANSWER), 1);
}

// A session whose first request fails to go out, as a send error does it:
// the connection is dropped and the next attempt follows within a second.
class FailingFirstSend : public FensApiSession {
 public:
  using FensApiSession::FensApiSession;
  // The reactor stops polling the session before its override goes away.
  ~FailingFirstSend() override { stop(); }
  int send(const char* data, int length) override {
    if (m_sends++ == 0) {
      drop_connection();
      return -1;
    }
    return FensApiSession::send(data, length);
  }

 private:
  int m_sends = 0;
};

TEST_F(FensApiSessionTest, FailedRequestSendIsRetried) {
  FrontProcess front(nameserver_args("address"));
  auto session = std::make_unique<FailingFirstSend>("127.0.0.1", front.port(), static_cast<const void*>(nullptr),
                                                    &m_api_reactor, &m_events, uint16_t{0x0111});
  session->start();
  ASSERT_TRUE(m_events.wait_for(VeloBase::FENS_EVENT_DISCONNECTED, 1));
  ASSERT_TRUE(FrontProcess::ok(front.cmd("{\"cmd\":\"wait_connection\",\"conn\":1}")));
  ASSERT_TRUE(m_events.wait_for(VeloBase::FENS_EVENT_FINISHED, 1));
  EXPECT_EQ(m_events.of_type(VeloBase::FENS_EVENT_ANSWER).at(0).text, kFrontAddress);
  session.reset();
}

// Every kind of answer: handed over, or dropped (the connection closed and
// reported) without ever reaching the API object.
TEST_F(FensApiSessionTest, MalformedAnswersAreDroppedAndReported) {
  struct Case {
    const char* kind;
    bool handed_over;
    bool reported_malformed;  // counted as a malformed answer
  } cases[] = {
      {"other_flow", true, false},      // an answer with sequence 1 on any flow
      {"short_body", false, true},      // body of a node header alone
      {"tiny_body", false, true},       // body shorter than a node header
      {"node_overrun", false, true},    // node longer than the body
      {"no_nul", false, true},          // no NUL inside the node
      {"not_address", false, true},
      {"pointer", false, true},         // reference node
      {"seq2", false, false},
      {"bad_control", false, false},    // {0, 0, 5}
      {"other_control", false, false},  // {0, 2, 0}
      {"too_long", false, false},       // body of 4097 bytes
  };
  const int n = static_cast<int>(std::size(cases));
  std::vector<std::unique_ptr<FrontProcess>> fronts;
  auto& recorders = m_recorders;
  std::vector<FensApiSession*> sessions;
  for (const auto& c : cases) {
    fronts.push_back(std::make_unique<FrontProcess>(nameserver_args(c.kind)));
    recorders.push_back(std::make_unique<EventRecorder>());
    sessions.push_back(make_session(fronts.back()->port(), *recorders.back()));
    sessions.back()->start();
  }
  for (int i = 0; i < n; ++i) {
    const Case& c = cases[i];
    EventRecorder& events = *recorders[i];
    SCOPED_TRACE(c.kind);
    if (c.handed_over) {
      ASSERT_TRUE(events.wait_for(VeloBase::FENS_EVENT_FINISHED, 1));
      EXPECT_EQ(events.of_type(VeloBase::FENS_EVENT_ANSWER).at(0).text, kFrontAddress);
      continue;
    }
    ASSERT_TRUE(events.wait_for(VeloBase::FENS_EVENT_DISCONNECTED, 1));
    EXPECT_EQ(sessions[i]->malformed_answers() > 0, c.reported_malformed);
    EXPECT_FALSE(sessions[i]->answered());
    // The session tries again (and meets the same answer): never used.
    EXPECT_TRUE(FrontProcess::ok(fronts[i]->cmd("{\"cmd\":\"wait_connection\",\"conn\":1}")));
  }
  for (int i = 0; i < n; ++i) {
    if (!cases[i].handed_over) {
      EXPECT_EQ(recorders[i]->count(VeloBase::FENS_EVENT_ANSWER), 0) << cases[i].kind;
    }
  }
}

// An oversized body is refused as soon as its header has arrived, without
// waiting for the body.
TEST_F(FensApiSessionTest, OversizedBodyIsRefusedAtItsHeader) {
  FrontProcess front(nameserver_args("silent"));
  make_session(front.port(), m_events)->start();
  ASSERT_TRUE(FrontProcess::ok(wait_login(front)));
  // {4097, flow 1, seq 1} and no body
  ASSERT_TRUE(FrontProcess::ok(front.cmd("{\"cmd\":\"raw\",\"conn\":0,\"hex\":\"0110010001000000\"}")));
  ASSERT_TRUE(m_events.wait_for(VeloBase::FENS_EVENT_DISCONNECTED, 1));
  EXPECT_EQ(FrontProcess::get(front.cmd("{\"cmd\":\"wait_closed\",\"conn\":0}"), "by_peer"), "true");
}

// Waiting for an answer that does not come costs next to no processor time.
TEST_F(FensApiSessionTest, WaitingForTheAnswerDoesNotSpin) {
  FrontProcess front(nameserver_args("silent"));
  make_session(front.port(), m_events)->start();
  ASSERT_TRUE(FrontProcess::ok(wait_login(front)));

  timespec cpu0{}, cpu1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  const auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the window in which the processor time is measured
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = (cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
  // A spinning session thread alone would take about the whole wall time.
  EXPECT_LT(cpu, 0.3 * wall) << "process CPU " << cpu << " s over " << wall << " s";
  EXPECT_EQ(m_events.count(VeloBase::FENS_EVENT_DISCONNECTED), 0);
}

// The API reactor has stopped for good when the answer arrives: the session
// does not wait for it, and deleting the session returns.
TEST(FensApiSessionRelease, AnswerToAStoppedApiReactorDoesNotBlock) {
  FrontProcess front({"--mode", "nameserver", "--ns-address", kFrontAddress});
  VeloBase::Reactor api;  // never started, like one stopped and joined
  EventRecorder recorder;
  auto session = std::make_unique<FensApiSession>("127.0.0.1", front.port(), static_cast<const void*>(nullptr),
                                                  &api, &recorder, uint16_t{0x0111});
  session->start();
  ASSERT_TRUE(FrontProcess::ok(wait_login(front)));
  ASSERT_TRUE(velotest::wait_until([&] { return session->answered(); }, "the name server's answer"));

  std::mutex m;
  std::condition_variable cv;
  bool deleted = false;
  std::thread deleter([&] {
    session.reset();
    std::lock_guard<std::mutex> lock(m);
    deleted = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    if (!velotest::wait_on(cv, lock, [&] { return deleted; }, "deleting the session to return")) {
      deleter.detach();
      FAIL() << "deleting the session hangs";
    }
  }
  deleter.join();
  EXPECT_EQ(recorder.count(VeloBase::FENS_EVENT_ANSWER), 0);  // nothing ran on the stopped reactor
}
