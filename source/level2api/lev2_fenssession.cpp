#include "level2api/lev2_fenssession.h"

#include <cstdio>
#include <cstring>

#include "net/netaddress.h"

namespace VELOLEV2API {

namespace {
constexpr std::size_t kNodeHeader = sizeof(VeloBase::ZephNode::Header);
constexpr std::size_t kEntry = 6;
}  // namespace

const char* decode_lev2_fens_answer(const std::uint8_t* body, std::size_t body_length, Lev2FensAnswer& out) {
  out.count = 0;
  if (body == nullptr || body_length < kNodeHeader + 2) return "body shorter than a node with a protocol code";
  VeloBase::ZephNode::Header node;
  std::memcpy(&node, body, sizeof node);
  if (node.pointer != 0) return "reference node";
  // The node's length comes from the peer: only what the body holds counts.
  std::size_t length = node.length;
  if (length > body_length - kNodeHeader) length = body_length - kNodeHeader;
  if (length < 2) return "node without a protocol code";
  const std::uint8_t* data = body + kNodeHeader;
  const char* protocol = data[0] == 0 ? "udp" : (data[0] == 2 ? "ssl" : "tcp");
  const std::size_t entries = (length - 2) / kEntry;
  for (std::size_t i = 0; i < entries && out.count < Lev2FensAnswer::kMaxFronts; ++i) {
    const std::uint8_t* e = data + 2 + i * kEntry;
    std::snprintf(out.fronts[out.count], Lev2FensAnswer::kTextSize, "%s://%u.%u.%u.%u:%u", protocol, e[3], e[2], e[1],
                  e[0], static_cast<unsigned>((e[4] << 8) | e[5]));
    ++out.count;
  }
  return nullptr;
}

Lev2FensApiSession::Lev2FensApiSession(const char* host, int port, const CVeloZephFensUserInfoField* user_info,
                                       VeloBase::Reactor* api_reactor, VeloBase::Handler* api_handler,
                                       const std::uint16_t& login_message_id)
    : FensApiSession(host, port, user_info, static_cast<int>(sizeof(CVeloZephFensUserInfoField)), false, api_reactor,
                     api_handler, login_message_id) {
  static_assert(sizeof(CVeloZephFensUserInfoField) == 22);
}

Lev2FensApiSession::~Lev2FensApiSession() { stop(); }

const char* Lev2FensApiSession::take_answer(const VeloBase::ZephPackage::Header* package, void*& param) {
  const auto* body = reinterpret_cast<const std::uint8_t*>(package) + sizeof *package;
  if (const char* fault = decode_lev2_fens_answer(body, package->body_length, m_fronts)) return fault;
  // An answer without a front that can be connected to would finish the exchange and leave the
  // API waiting for ever without a callback: it is dropped and the name server asked again.
  bool any_port = false;
  for (int i = 0; i < m_fronts.count && !any_port; ++i) any_port = VeloBase::NetAddress(m_fronts.fronts[i]).m_port > 0;
  if (!any_port) return "no front with a port";
  param = &m_fronts;
  return nullptr;
}

}  // namespace VELOLEV2API
