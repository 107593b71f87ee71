/*
 * Checks how NetAddress cuts an address text into protocol, host, port and path. A table pairs
 * each text with the parts expected, and one loop builds an address from each row and compares
 * them, keeping a part that is absent (null) apart from one that is present but empty. A separate
 * test overwrites the caller's string after construction to show that the parts do not point into
 * it.
 */
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "net/netaddress.h"

using VeloBase::NetAddress;

namespace {

using Part = std::optional<std::string>;  // nullopt: absent (null pointer)

struct AddressCase {
  const char* text;
  Part protocol;
  Part host;
  int port;
  Part path;
};

const AddressCase kCases[] = {
    {"tcp://192.168.1.10:6500", "tcp", "192.168.1.10", 6500, std::nullopt},
    {"tcp://10.0.0.1:6500/abc", "tcp", "10.0.0.1", 6500, "abc"},
    {"tcp://10.0.0.1:6500/", "tcp", "10.0.0.1", 6500, ""},
    {"tcp://10.0.0.1:6500/a/b:c", "tcp", "10.0.0.1", 6500, "a/b:c"},
    {"tcp://host/x", "tcp", "host", 0, "x"},
    {"tcp://host", "tcp", "host", 0, std::nullopt},
    {"tcp://", "tcp", "", 0, std::nullopt},
    {"tcp://:80", "tcp", "", 80, std::nullopt},
    {"tcp://h:", "tcp", "h", 0, std::nullopt},
    {"tcp://h:6500abc", "tcp", "h", 6500, std::nullopt},
    {"tcp://h:6500abc/p", "tcp", "h", 6500, "p"},
    {"tcp://h:a:b", "tcp", "h", 0, std::nullopt},
    {"tcp://h: 80", "tcp", "h", 80, std::nullopt},
    {"tcp://h:+81", "tcp", "h", 81, std::nullopt},
    // Out-of-range numbers come back as written (clamped to int); refusing
    // them is the registration's job.
    {"tcp://h:-1", "tcp", "h", -1, std::nullopt},
    {"tcp://h:0", "tcp", "h", 0, std::nullopt},
    {"tcp://h:65536", "tcp", "h", 65536, std::nullopt},
    {"tcp://h:2147483647", "tcp", "h", INT_MAX, std::nullopt},
    {"tcp://h:2147483648", "tcp", "h", INT_MAX, std::nullopt},
    {"tcp://h:99999999999", "tcp", "h", INT_MAX, std::nullopt},
    {"tcp://h:99999999999999999999999", "tcp", "h", INT_MAX, std::nullopt},
    {"tcp://h:-2147483649", "tcp", "h", INT_MIN, std::nullopt},
    {"tcp://h:-99999999999", "tcp", "h", INT_MIN, std::nullopt},
    // Without "//" after the first colon only the protocol is split off.
    {"10.0.0.1:6500", "10.0.0.1", std::nullopt, 0, std::nullopt},
    {"tcp:/h:1", "tcp", std::nullopt, 0, std::nullopt},
    {"tcp:", "tcp", std::nullopt, 0, std::nullopt},
    {"abc", "abc", std::nullopt, 0, std::nullopt},
    {"a/b:1", "a/b", std::nullopt, 0, std::nullopt},
    {"", std::nullopt, std::nullopt, 0, std::nullopt},
    {nullptr, std::nullopt, std::nullopt, 0, std::nullopt},
};

Part part(const char* p) { return p ? Part(p) : std::nullopt; }

}  // namespace

TEST(NetAddress, CaseTable) {
  for (const AddressCase& c : kCases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    NetAddress address(c.text);
    EXPECT_EQ(part(address.m_protocol), c.protocol);
    EXPECT_EQ(part(address.m_host), c.host);
    EXPECT_EQ(address.m_port, c.port);
    EXPECT_EQ(part(address.m_path), c.path);
    // The whole text is kept unchanged beside the cut-up copy.
    EXPECT_EQ(part(address.m_text), (c.text && *c.text) ? Part(c.text) : std::nullopt);
    // Compares pointers, not characters: the protocol starts where the working copy starts. For
    // null or empty text the protocol is null, so this expects a null working copy too.
    EXPECT_EQ(address.m_work, address.m_protocol);
  }
}

TEST(NetAddress, PartsOwnTheirMemory) {
  std::string text = "tcp://10.1.2.3:7000/base";
  NetAddress address(text.c_str());
  // Assigning the same length reuses the string's buffer, so a part that still pointed into it
  // would now read as x's.
  text.assign(text.size(), 'x');  // the caller's text may change or go away
  EXPECT_STREQ(address.m_host, "10.1.2.3");
  EXPECT_STREQ(address.m_path, "base");
  EXPECT_STREQ(address.m_text, "tcp://10.1.2.3:7000/base");
}
