// The level-2 package decoding on its own: which bodies reach which report of the sink.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "l2_sink.h"
#include "level2api/lev2_wire_fields.h"
#include "level2api/mdapisession.h"

using namespace VELOLEV2API;

namespace {

// Builds an 8-byte header and the data: byte 0 stays zero, byte 1 is the leaf flag, then come the
// tag and the data length, written twice, each as 16 bits in host order. The lengths count the
// data without the header, so data must stay below 65536 bytes. Nodes nest by passing finished
// leaves as the data of a root.
std::string node(std::uint8_t leaf, std::uint16_t tag, const std::string& data) {
  std::string out(8, '\0');
  out[1] = static_cast<char>(leaf);
  const std::uint16_t length = static_cast<std::uint16_t>(data.size());
  std::memcpy(&out[2], &tag, 2);
  std::memcpy(&out[4], &length, 2);
  std::memcpy(&out[6], &length, 2);
  return out + data;
}

template <class F>
std::string field(const F& f, std::size_t cut = 0) {
  // The cut drops bytes from the end of the record while the header states the shortened length.
  // The leaf is therefore sound in itself but too small for its type.
  return node(1, F::kFieldId, std::string(reinterpret_cast<const char*>(&f), sizeof(F) - cut));
}

}  // namespace

TEST(Lev2Decode, AnswersNeedTheirTwoWholeLeavesAndOtherIdsAreIgnored) {
  wire::ZephRspUserLoginField login{};
  login.SessionID = 5;
  login.UserRequestID = 8;
  // Filling the member to its last byte makes the decoder supply the end of the string itself.
  std::memset(login.UserName, 'n', sizeof(login.UserName));  // no NUL in the member
  wire::ZephRspInfoField info{};
  info.ErrorID = 3;
  wire::ZephSpecificSecurityField security{};
  security.ExchangeID = '2';
  std::strcpy(security.SecurityID, "000001");
  wire::ZephUserLogoutField logout{};
  std::strcpy(logout.UserID, "u1");

  // The two outcomes are independent: a body can be well formed and still produce no report, as
  // with an unknown id or a missing leaf. False is expected only where the lengths do not fit the
  // bytes present. The case cut to 100 bytes keeps the lengths written for its full data, so they
  // claim more than is there.
  struct Case {
    const char* what;
    std::string body;
    bool well_formed;
    int answers;  // reports of the sink
  };
  const std::vector<Case> cases = {
      {"login answer", node(0, 0x3101, field(login) + field(info)), true, 1},
      {"login answer with one leaf", node(0, 0x3101, field(login)), true, 0},
      {"login answer with a short record", node(0, 0x3101, field(login, 1) + field(info)), true, 0},
      {"logout answer", node(0, 0x3103, field(logout) + field(info)), true, 1},
      {"list answer of kind 15", node(0, 0x4321, field(security) + field(info)), true, 1},
      {"a request id from the peer", node(0, 0x4300, field(security) + field(info)), true, 0},
      {"the logout request id", node(0, 0x3102, field(logout) + field(info)), true, 0},
      {"an unknown id", node(0, 0x5555, field(security) + field(info)), true, 0},
      {"a leaf past the root", node(0, 0x3101, field(login) + field(info)).substr(0, 100), false, 0},
      {"a body shorter than a node", std::string(5, '\0'), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh sink for each case keeps the counts from adding up.
    l2test::RecordingSink sink;
    EXPECT_EQ(decode_lev2_body(c.body.data(), c.body.size(), sink), c.well_formed);
    EXPECT_EQ(static_cast<int>(sink.answers.size()), c.answers);
    EXPECT_TRUE(sink.pushes.empty());
  }

  // This sink serves all the remaining checks and keeps its entries, which is why the later ones
  // look at the last entry.
  l2test::RecordingSink sink;
  std::string body = node(0, 0x3101, field(login) + field(info));
  ASSERT_TRUE(decode_lev2_body(body.data(), body.size(), sink));
  ASSERT_EQ(sink.answers.size(), 1u);
  // The request id is the UserRequestID of the login record. The values 8, 3 and 5 differ, so
  // members mixed up in decoding would show.
  EXPECT_EQ(sink.answers[0].request_id, 8);
  EXPECT_EQ(sink.answers[0].error_id, 3);
  EXPECT_EQ(sink.answers[0].login.SessionID, 5);
  EXPECT_EQ(std::string(sink.answers[0].login.UserName), std::string(80, 'n'));  // bounded, terminated

  body = node(0, 0x4321, field(security) + field(info));
  ASSERT_TRUE(decode_lev2_body(body.data(), body.size(), sink));
  EXPECT_EQ(sink.answers.back().kind, 15);
  EXPECT_EQ(sink.answers.back().exchange, '2');
  EXPECT_EQ(sink.answers.back().security, "000001");

  // The eight pushes go on undecoded, with their leaves.
  for (std::uint16_t id : {0x430C, 0x430D, 0x430E, 0x430F, 0x431C, 0x431D, 0x4326, 0x4327}) {
    // A single leaf is enough here, unlike for the answers, which need a second one with the
    // result.
    body = node(0, id, field(security));
    ASSERT_TRUE(decode_lev2_body(body.data(), body.size(), sink));
    EXPECT_EQ(sink.pushes.back().first, id);
  }
  // Exactly eight also shows that the login and list answers decoded into this sink were not
  // reported as pushes.
  EXPECT_EQ(sink.pushes.size(), 8u);
}
