// What the channel receives: every check ends the connection with its own
// reason, and well-formed packages are committed whole, in order and in place.

#include <cstring>

#include "client_fixture.h"

namespace zstest {
namespace {

constexpr int kMessage = 0x1003;
constexpr int kField = 0x0108;

// Connects a client, lets the front push one good package on flow 1, and
// returns the front's connection index.
int connect_with_one_package(Front& front, Client& client) {
  client.connect(front.port());
  const int conn = front.wait_connection();
  EXPECT_EQ(front.wait_subscription(conn, 1), 0);
  EXPECT_EQ(front.send(conn, 1, kMessage, kField, "6f6b"), 1);
  EXPECT_TRUE(Client::wait_count(client.answers, 1));
  return conn;
}

TEST(ZephReceive, EachCheckEndsTheConnectionWithItsReason) {
  struct Case {
    const char* kind;  // a malformed package of the test front, or "close"
    int flow;
    bool scramble;
    int reason;
  };
  const Case cases[] = {
      // The header alone is sent: the length is refused before any body arrives.
      {"header_4097", 1, false, DISCONNECT_BAD_LENGTH},
      {"body_4097", 1, false, DISCONNECT_BAD_LENGTH},
      {"seq_gap", 1, false, DISCONNECT_SEQUENCE_GAP},
      {"seq_repeat", 1, false, DISCONNECT_SEQUENCE_GAP},
      {"unsubscribed_flow", 7, false, DISCONNECT_UNSUBSCRIBED_FLOW},
      {"bad_control", 1, false, DISCONNECT_BAD_CONTROL},
      {"root_pointer", 1, false, DISCONNECT_NODE_POINTER},
      {"child_pointer", 1, false, DISCONNECT_NODE_POINTER},
      {"child_pointer", 1, true, DISCONNECT_NODE_POINTER},  // checked after unscrambling
      {"root_length", 1, false, DISCONNECT_BAD_LENGTH},
      {"root_mem_mismatch", 1, false, DISCONNECT_BAD_LENGTH},
      {"child_overrun", 1, false, DISCONNECT_BAD_LENGTH},
      {"child_overrun", 1, true, DISCONNECT_BAD_LENGTH},
      {"child_mem_mismatch", 1, false, DISCONNECT_BAD_LENGTH},
      {"short_body", 1, false, DISCONNECT_BAD_LENGTH},
      {"child_header_truncated", 1, false, DISCONNECT_BAD_LENGTH},
      {"wrap16", 1, false, DISCONNECT_BAD_LENGTH},  // 16-bit sums would wrap and pass
      {"close", 1, false, DISCONNECT_PEER_CLOSED},
  };
  Front front;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.scramble ? " (scrambled)" : ""));
    Client client;
    const int conn = connect_with_one_package(front, client);
    if (std::strcmp(c.kind, "close") == 0) {
      front.ok(R"({"cmd":"close","conn":)" + std::to_string(conn) + "}");
    } else {
      front.ok(R"({"cmd":"malformed","conn":)" + std::to_string(conn) + R"(,"kind":")" + c.kind +
               R"(","flow":)" + std::to_string(c.flow) + (c.scramble ? R"(,"scramble":true)" : "") + "}");
    }
    const auto gone = client.events.wait(Ev::Disconnected, 1);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].reason, c.reason) << disconnect_reason_text(gone[0].reason);
    client.disconnect();  // no reconnection: the next case wants its own connection
    EXPECT_EQ(client.answers.count(), 1) << "nothing of the bad package is committed";
    EXPECT_FALSE(client.channel()->is_connected());
    // The connection is closed at the front too.
    front.ok(R"({"cmd":"wait_closed","conn":)" + std::to_string(conn) + "}");
  }
}

TEST(ZephReceive, PackagesAreCommittedWholeInOrderAndInPlace) {
  Front front;
  Client client;
  const int conn = connect_with_one_package(front, client);
  const std::string at = R"({"cmd":"batch","conn":)" + std::to_string(conn);

  // Five packages split into 3-byte sends: each is assembled over many reads.
  std::string items;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) items += ",";
    items += R"({"flow":1,"msg":4100,"fields":[[264,")" + hex(std::string(10 + 7 * i, char('a' + i))) + "\"]]}";
  }
  front.ok(at + R"(,"chunk":3,"pause":0.002,"packages":[)" + items + "]}");
  ASSERT_TRUE(Client::wait_count(client.answers, 6));

  // Four packages in one send, with a heartbeat and a request for an unknown
  // flow between them: control packages are consumed, data committed back to back.
  front.ok(at + R"(,"packages":[{"flow":1,"msg":4101,"fields":[[264,"01"]]},{"flow":0,"seq":0},)"
                R"({"flow":1,"msg":4101,"fields":[[264,"0202"]]},{"flow":9,"seq":0},)"
                R"({"flow":1,"msg":4101,"fields":[[264,"030303"]]},)"
                R"({"flow":1,"msg":4101,"fields":[[264,"04040404"]]}]})");
  ASSERT_TRUE(Client::wait_count(client.answers, 10));

  // The largest body a package may carry: 4096 bytes (a root and a leaf of 4080).
  EXPECT_EQ(front.send(conn, 1, 4102, kField, hex(std::string(4080, 'z'))), 11);
  ASSERT_TRUE(Client::wait_count(client.answers, 11));

  const auto records = records_of(&client.answers);
  ASSERT_EQ(records.size(), 11u);
  for (size_t i = 0; i < records.size(); ++i) {
    ZephPackage::Header header;
    std::memcpy(&header, records[i].data, sizeof header);
    EXPECT_EQ(header.sequence_no, i + 1);
    EXPECT_EQ(header.flow_id, 1);
    EXPECT_EQ(header.body_length + 8u, records[i].length);
  }
  // The split packages, whole and in order.
  for (int i = 0; i < 5; ++i) {
    const auto& r = records[1 + i];
    const std::string field(r.data + 24, r.length - 24);
    EXPECT_EQ(field, std::string(10 + 7 * i, char('a' + i)));
  }
  // The one-send packages lie back to back where they were received.
  for (int i = 6; i < 9; ++i) EXPECT_EQ(records[i].data + records[i].length, records[i + 1].data);
  for (int i = 6; i < 10; ++i) EXPECT_EQ(records[i].length, 24 + (i - 5));
  EXPECT_EQ(records[10].length, 4104);
  EXPECT_EQ(std::string(records[10].data + 24, 4080), std::string(4080, 'z'));

  EXPECT_EQ(client.events.count(Ev::Disconnected), 0u);
  EXPECT_TRUE(client.channel()->is_connected());
}

}  // namespace
}  // namespace zstest
