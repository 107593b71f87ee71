// Fuzz target: bytes received by the level-2 TCP client, walked as its receive does
// (walk_zeph_stream: descrambling, the flow, length and sequence checks, the node checks), with
// every package it accepts handed to the level-2 decoding (decode_lev2_body's dispatch) and
// from there to the API object's push decoders.
//
// Input: the received bytes, whole, copied into a buffer of exactly their length, so that a
// read past it is a finding. Flow 1 is subscribed from 0, as after a connect.
//
// Promises checked: the walk consumes whole packages only and never more than it was given;
// every package handed on lies inside the consumed bytes, on flow 1, numbered one after the
// other from 1; a stop names one of the client's reasons.
// Build: velo_fuzz_target(fuzz_lev2_stream lev2_stream_fuzz.cpp), linked with level2api.

#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "level2api/VeloZephLev2MdApiImpl.h"
#include "level2api/fastapisession.h"

using namespace VELOLEV2API;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* api = static_cast<CVeloZephLev2MdApiImpl*>(CVeloZephLev2MdApi::CreateZephLev2MdApi('0', false));
  static CVeloZephLev2MdSpi spi;
  api->RegisterSpi(&spi);
  if (size > 20480) size = 20480;  // the client's receive buffer
  std::unique_ptr<char[]> bytes(new char[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(bytes.get(), data, size);
  const char* begin = bytes.get();
  FlowSubscription flow1;
  flow1.flow_id = 1;
  std::uint32_t expected = 1;
  const ZephStreamWalk walk = walk_zeph_stream(
      bytes.get(), static_cast<int>(size), [&](std::uint16_t flow) { return flow == 1 ? &flow1 : nullptr; },
      [&](const VeloBase::ZephNode::Header* root, std::uint16_t flow, std::uint32_t seq) {
        const char* at = reinterpret_cast<const char*>(root);
        FUZZ_CHECK(at >= begin + 8 && at + 8 + root->length <= begin + size, "a package lies inside the bytes");
        FUZZ_CHECK(flow == 1 && seq == expected, "packages of flow 1, one after the other");
        ++expected;
        dispatch_lev2_message(root, *api);
      });
  FUZZ_CHECK(walk.consumed >= 0 && walk.consumed <= static_cast<int>(size), "never more than was given");
  FUZZ_CHECK(walk.reason == 0 || walk.reason == FAST_UNKNOWN_FLOW || walk.reason == FAST_SEQUENCE ||
                 walk.reason == FAST_BAD_CONTROL || walk.reason == FAST_BAD_LENGTH ||
                 walk.reason == FAST_BAD_POINTER,
             "a stop names one of the client's reasons");
  FUZZ_CHECK(flow1.count == expected - 1, "the flow's count is the last package handed on");
  return 0;
}
