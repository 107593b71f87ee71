// What the multicast handlers keep of the texts Init gives them: a null text
// as an empty one, the first 255 characters of a longer one.

#include <gtest/gtest.h>

#include <string>

#include "mc_support.h"

using namespace mctest;

namespace {

TEST(MulticastHandlerTexts, NullIsEmptyAndALongerTextKeepsItsFirst255Characters) {
  RunningReactor reactor;
  reactor.start();
  Recorder recorder;
  const std::string whole(kMulticastTextLength, 'g');
  const std::string longer = whole + "hij";
  struct Case {
    const char* what;
    const char* given;
    std::string kept;
  };
  const Case cases[] = {
      {"null", nullptr, ""},
      {"an address", "239.1.2.3", "239.1.2.3"},
      {"255 characters", whole.c_str(), whole},
      {"258 characters", longer.c_str(), whole},
  };
  for (const Case& c : cases) {
    UMulticastRecvHandler receiver(&reactor, &recorder, 6000000);
    receiver.Init(c.given, 47000, c.given, c.given, nullptr, 0);
    EXPECT_EQ(receiver.group(), c.kept) << c.what;
    EXPECT_EQ(receiver.source(), c.kept) << c.what;
    EXPECT_EQ(receiver.interface_address(), c.kept) << c.what;
    UMulticastSendHandler sender(&reactor, nullptr, 1000000);
    sender.Init(c.given, 47000, c.given);
    EXPECT_EQ(sender.group(), c.kept) << c.what;
    EXPECT_EQ(sender.interface_address(), c.kept) << c.what;
  }
}

}  // namespace
