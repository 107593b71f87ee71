#pragma once
// The level-2 name-server client: the base exchange (flow request, login on each prompt, one
// answer), with a 22-byte user record sent as it is and nothing scrambled. Its answer is a list
// of fronts: a root node whose data holds a protocol code, one unread byte, then 6-byte entries
// (an IPv4 address, least significant byte first, and a big-endian port). The session decodes
// it into front address texts before handing it on; an answer without an entry whose port is
// non-zero gives no front and is dropped like a malformed one (the name server is asked again).
//
// Events to the owner's handler: FENS_EVENT_CONNECT_FAILED, FENS_EVENT_DISCONNECTED,
// FENS_EVENT_ANSWER (param: the session's Lev2FensAnswer, valid until the session is deleted)
// and FENS_EVENT_FINISHED.

#include <cstddef>
#include <cstdint>

#include "level2api/VeloZephLev2MdApiStruct.h"
#include "zeph/fensapisession.h"

namespace VELOLEV2API {

struct Lev2FensAnswer {
  // One entry gives "tcp://a.b.c.d:port" (at most 27 characters); entries past kMaxFronts are
  // not taken (no answer package of 4,096 body bytes holds more).
  static constexpr int kMaxFronts = 682;
  static constexpr int kTextSize = 32;
  int count = 0;
  char fronts[kMaxFronts][kTextSize];
};

// Decodes the body of an answer package (body_length bytes behind its header). Returns null
// and fills out when the body holds a root node in place (pointer byte 0) with at least the
// protocol code and the unread byte; the entries are those the node holds whole within the
// body (a node claiming more than the body counts only what the body holds; a shorter tail is
// ignored). Otherwise returns what is wrong.
const char* decode_lev2_fens_answer(const std::uint8_t* body, std::size_t body_length, Lev2FensAnswer& out);

class Lev2FensApiSession : public VeloBase::FensApiSession {
 public:
  static constexpr std::uint16_t kLoginMessageId = 0x0006;

  Lev2FensApiSession(const char* host, int port, const CVeloZephFensUserInfoField* user_info,
                     VeloBase::Reactor* api_reactor, VeloBase::Handler* api_handler,
                     const std::uint16_t& login_message_id = kLoginMessageId);
  ~Lev2FensApiSession() override;

 protected:
  const char* take_answer(const VeloBase::ZephPackage::Header* package, void*& param) override;

 private:
  Lev2FensAnswer m_fronts;
};

}  // namespace VELOLEV2API
