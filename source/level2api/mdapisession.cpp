/*
 * Translates between level-2 packages and the API's records for the TCP session. Incoming packages
 * are dispatched by the tag of their root node: login, logout and subscription answers are copied
 * into zeroed API records, while pushes reach the sink still undecoded. Outgoing requests are
 * built in a single member buffer by open_package, filled with leaves and sent by send_package.
 * That buffer, its writer and the sequence counter are shared, so m_request_mutex must be held
 * from opening a package until it is sent.
 */
#include "level2api/mdapisession.h"

#include <cstring>

#include "level2api/lev2_copy.h"
#include "level2api/lev2_wire_fields.h"
#include "net/adaptermac.h"
#include "platform/socket.h"
#include "zeph/zephcodec.h"

namespace VELOLEV2API {

using VeloBase::MutexGuard;
using VeloBase::ZephNode;
using VeloBase::ZephPackage;
namespace plat = VeloBase::plat;

namespace {

// A leaf read as a wire field: copied out (leaves are not aligned) when it holds the whole field.
template <class F>
bool read_leaf(const VeloBase::ZephLeaf& leaf, F& out) {
  // A longer leaf is accepted and its extra bytes are ignored; a shorter one leaves the output
  // untouched.
  if (leaf.length < sizeof(F)) return false;
  std::memcpy(&out, leaf.data, sizeof(F));
  return true;
}

// The first two leaves of an answer, read as the record and the result.
template <class F>
bool read_answer(const ZephNode::Header* root, F& record, wire::ZephRspInfoField& info) {
  // Position decides the meaning: the record must come first and the result second. A missing or
  // short leaf makes the whole answer unreadable, and the decoders below then drop it without
  // calling the sink.
  VeloBase::ZephLeafWalker walker(root);
  VeloBase::ZephLeaf first, second;
  if (!walker.next(first) || !walker.next(second)) return false;
  return read_leaf(first, record) && read_leaf(second, info);
}

// The copy macro works on variables named from and to, so these names must be kept here and in the
// other functions that use it.
void copy_result(const wire::ZephRspInfoField& from, CVeloZephRspInfoField& to) {
  VeloBase::zero_record(to);
  VELO_MEMBERS_CVeloZephRspInfoField(CVeloZephRspInfoField, VELO_L2_COPY, VELO_L2_COPY)
}

// The records handed to the sink are locals of this function, so the pointers are valid only
// during the callback. The same holds for the two decoders below.
void decode_login(const ZephNode::Header* root, Lev2SessionSink& sink) {
  wire::ZephRspUserLoginField from;
  wire::ZephRspInfoField info;
  if (!read_answer(root, from, info)) return;
  CVeloZephRspUserLoginField to;
  VeloBase::zero_record(to);
  // The members the login answer carries; the others stay zero.
#define VELO_L2_LOGIN_ANSWER_MEMBERS(X) \
  X(LoginTime) X(LogInAccount) X(LogInAccountType) X(SystemName) X(FrontID) X(SessionID) X(MaxOrderRef) \
  X(TradingDay) X(UserID) X(UserName) X(UserType) X(DepartmentID)
#define VELO_L2_COPY_ONE(M) lev2_copy_member(to.M, from.M);
  VELO_L2_LOGIN_ANSWER_MEMBERS(VELO_L2_COPY_ONE)
#undef VELO_L2_COPY_ONE
#undef VELO_L2_LOGIN_ANSWER_MEMBERS
  CVeloZephRspInfoField result;
  copy_result(info, result);
  // The request id exists only in the wire record, so it travels as a separate argument.
  sink.OnRspUserLogin(&to, &result, from.UserRequestID);
}

void decode_logout(const ZephNode::Header* root, Lev2SessionSink& sink) {
  wire::ZephUserLogoutField from;
  wire::ZephRspInfoField info;
  if (!read_answer(root, from, info)) return;
  CVeloZephUserLogoutField to;
  VeloBase::zero_record(to);
  VELO_MEMBERS_CVeloZephUserLogoutField(CVeloZephUserLogoutField, VELO_L2_COPY, VELO_L2_COPY)
  CVeloZephRspInfoField result;
  copy_result(info, result);
  sink.OnRspUserLogout(&to, &result, from.UserRequestID);
}

// The kind stands in for a request id: it tells the sink which of the list requests is being
// answered.
void decode_subscription(const ZephNode::Header* root, int kind, Lev2SessionSink& sink) {
  wire::ZephSpecificSecurityField from;
  wire::ZephRspInfoField info;
  if (!read_answer(root, from, info)) return;
  CVeloZephSpecificSecurityField to;
  VeloBase::zero_record(to);
  VELO_MEMBERS_CVeloZephSpecificSecurityField(CVeloZephSpecificSecurityField, VELO_L2_COPY, VELO_L2_COPY)
  CVeloZephRspInfoField result;
  copy_result(info, result);
  sink.OnRspSubscription(&to, &result, kind);
}

}  // namespace

// Inverse of lev2_kind_request: the position of the id in kLev2KindRequests, or -1 when it is not
// a list request.
int lev2_request_kind(std::uint16_t request_id) {
  for (int kind = 0; kind < kLev2AnswerKinds; ++kind) {
    if (kLev2KindRequests[kind] == request_id) return kind;
  }
  return -1;
}

// An out-of-range kind gives 0 instead of reading past the table.
std::uint16_t lev2_kind_request(int kind) {
  return kind >= 0 && kind < kLev2AnswerKinds ? kLev2KindRequests[kind] : 0;
}

// Adding a push type means adding its id here; otherwise dispatch would try it as a subscription
// answer and not call OnPush.
bool lev2_is_push(std::uint16_t id) {
  switch (id) {
    case L2_RTN_MARKET_DATA:
    case L2_RTN_INDEX:
    case L2_RTN_TRANSACTION:
    case L2_RTN_ORDER_DETAIL:
    case L2_RTN_PH_MARKET_DATA:
    case L2_RTN_PH_TRANSACTION:
    case L2_RTN_RESEND_TRANSACTION:
    case L2_RTN_RESEND_ORDER_DETAIL:
      return true;
    default:
      return false;
  }
}

// Expects a root whose structure has already been checked, as decode_lev2_body does before
// calling. Messages that match no branch are ignored.
void dispatch_lev2_message(const ZephNode::Header* root, Lev2SessionSink& sink) {
  const std::uint16_t id = root->tag;
  if (id == L2_RSP_LOGIN) {
    decode_login(root, sink);
  } else if (id == L2_RSP_LOGOUT) {
    decode_logout(root, sink);
  } else if (lev2_is_push(id)) {
    sink.OnPush(id, root);
  } else {
    // An answer's id is its request's id plus one, so subtracting one finds the kind of the list
    // request it belongs to.
    const int kind = lev2_request_kind(static_cast<std::uint16_t>(id - 1));
    // Requests (even ids) coming back from the peer are not answers.
    if (kind >= 0 && (id & 1) != 0) decode_subscription(root, kind, sink);
  }
}

// The body is checked before it is read as a node. False means it was malformed and the sink was
// not called; true means only that it was well formed, even if its message was ignored.
bool decode_lev2_body(const char* body, std::size_t body_length, Lev2SessionSink& sink) {
  if (VeloBase::zeph_check_body(body, body_length) != VeloBase::ZephFault::None) return false;
  dispatch_lev2_message(reinterpret_cast<const ZephNode::Header*>(body), sink);
  return true;
}

MdApiSession::MdApiSession(const char* host, int port, Lev2SessionSink* sink)
    : FastApiSession(host, port, false, true), m_sink(sink) {
  std::memset(m_request_buf, 0, sizeof(m_request_buf));
  m_request_writer.attach(m_request_buf);
}

// Stops the session while this class's buffer, mutex and sink pointer still exist; they are gone
// by the time the base destructor runs.
MdApiSession::~MdApiSession() { stop_session(); }

void MdApiSession::on_connected() {
  {
    // Each connection numbers its requests from 1, also after requests tried without one.
    MutexGuard guard(m_request_mutex);
    m_request_seq = 0;
  }
  // Called after the lock's scope has ended, so a login sent from this callback does not find the
  // mutex already held by its own thread.
  if (m_sink != nullptr) m_sink->OnFrontConnected();
}

void MdApiSession::on_disconnected(const int& reason) {
  {
    MutexGuard guard(m_request_mutex);
    m_request_seq = 0;
  }
  if (m_sink != nullptr) m_sink->OnFrontDisconnected(reason);
}

void MdApiSession::on_connect_failed() {
  if (m_sink != nullptr) m_sink->OnFrontConnectFailed();
}

void MdApiSession::on_package(const ZephNode::Header* root, std::uint16_t flow_id, std::uint32_t) {
  // Only flow 1 is handled, the same flow that open_package writes into requests.
  if (flow_id != 1 || m_sink == nullptr) return;
  dispatch_lev2_message(root, *m_sink);
}

// Starts a new request; the caller must hold m_request_mutex. The buffer is wiped first so nothing
// of the previous request remains, which also makes an earlier root unusable. The counter is
// raised before use, so the first package after a connect carries 1, and a number is used up even
// if the send fails.
ZephNode* MdApiSession::open_package(std::uint16_t message_id) {
  std::memset(m_request_buf, 0, sizeof(m_request_buf));
  auto* header = reinterpret_cast<ZephPackage::Header*>(m_request_buf);
  header->body_length = ZephPackage::kMaxWireBody;
  header->flow_id = 1;
  header->sequence_no = static_cast<std::uint32_t>(++m_request_seq);
  m_request_writer.attach(m_request_buf);
  return m_request_writer.begin(message_id);
}

int MdApiSession::send_package() {
  const int size = m_request_writer.end();
  return send(m_request_buf, size);
}

// ip_text must have room for 64 bytes. Without a local address it returns -1 and writes neither
// text.
int MdApiSession::collectLocalAddress(char* mac_text, char* ip_text) {
  std::uint32_t local = 0;
  if (!local_address(local)) return -1;
  plat::format_ipv4(local, ip_text, 64);
  return VeloBase::local_adapter_mac(local, mac_text);
}

int MdApiSession::SendUserLogin(const CVeloZephReqUserLoginField* request, int request_id) {
  char mac[64] = {};
  char ip[64] = {};
  // When no address is found, both buffers keep their zeros and the texts are sent empty.
  collectLocalAddress(mac, ip);
  CVeloZephReqUserLoginField empty;
  VeloBase::zero_record(empty);
  // A null request is treated as an all-zero record, so the defaults below apply to it too.
  const CVeloZephReqUserLoginField& from = request != nullptr ? *request : empty;
  wire::ZephReqUserLoginField to;
  VeloBase::zero_record(to);
  VELO_MEMBERS_CVeloZephReqUserLoginField(CVeloZephReqUserLoginField, VELO_L2_COPY, VELO_L2_COPY)
  VeloBase::zeph_copy_cstr(to.InterfaceProductInfo, "v3.9.2");
  VeloBase::zeph_copy_cstr(to.ProtocolInfo, "qxl 4");
  // Language, like AuthMode and the two addresses further down, is filled in only when the caller
  // left it empty.
  if (to.Lang[0] == '\0') VeloBase::zeph_copy_cstr(to.Lang, "zh_cn");
  to.UserRequestID = request_id;
  // The GW members are set here whatever the caller passed: MAC and inner address from the local
  // adapter, the outer address blank.
  VeloBase::zeph_copy_text(to.GWMacAddress, sizeof(to.GWMacAddress), mac, sizeof(mac));
  VeloBase::zeph_copy_text(to.GWInnerIPAddress, sizeof(to.GWInnerIPAddress), ip, sizeof(ip));
  std::memset(to.GWOuterIPAddress, 0, sizeof(to.GWOuterIPAddress));
  if (to.AuthMode == '\0') to.AuthMode = '0';
  // Must follow the filling of the GW members, which serve as the fallback values here.
  if (to.MacAddress[0] == '\0') VeloBase::copy_text(to.MacAddress, to.GWMacAddress);
  if (to.InnerIPAddress[0] == '\0') VeloBase::copy_text(to.InnerIPAddress, to.GWInnerIPAddress);

  // The record is complete before the lock is taken, so the address lookup does not hold up other
  // requests.
  MutexGuard guard(m_request_mutex);
  ZephNode* root = open_package(L2_REQ_LOGIN);
  char* leaf = root->add_field(wire::ZephReqUserLoginField::kFieldId, sizeof(to));
  std::memcpy(leaf, &to, sizeof(to));
  return send_package();
}

int MdApiSession::SendUserLogout(const CVeloZephUserLogoutField* request, int request_id) {
  wire::ZephUserLogoutField to;
  VeloBase::zero_record(to);
  // Only the user id is taken from the caller's record; a null request sends it empty.
  if (request != nullptr) VeloBase::copy_text(to.UserID, request->UserID);
  to.UserRequestID = request_id;
  MutexGuard guard(m_request_mutex);
  ZephNode* root = open_package(L2_REQ_LOGOUT);
  char* leaf = root->add_field(wire::ZephUserLogoutField::kFieldId, sizeof(to));
  std::memcpy(leaf, &to, sizeof(to));
  return send_package();
}

// Splits the list into packages of at most kCodesPerPackage codes, one leaf per code, and holds
// the lock throughout so no other request gets between them. With a limit of K, a list of 2K + 1
// codes goes out as packages of K, K and 1. An empty or null list sends nothing and returns 0.
int MdApiSession::SendSubscribe(char* codes[], int count, char exchange_id, std::uint16_t request_id) {
  MutexGuard guard(m_request_mutex);
  if (count <= 0 || codes == nullptr) return 0;
  int result = 0;
  ZephNode* root = nullptr;
  int in_package = 0;
  for (int i = 0; i < count; ++i) {
    // A package is opened only when a code is waiting for it, so a list that exactly fills its
    // last package does not open an empty one.
    if (root == nullptr) {
      root = open_package(request_id);
      in_package = 0;
    }
    wire::ZephSpecificSecurityField field;
    VeloBase::zero_record(field);
    field.ExchangeID = exchange_id;
    VeloBase::zeph_copy_cstr(field.SecurityID, codes[i]);
    char* leaf = root->add_field(wire::ZephSpecificSecurityField::kFieldId, sizeof(field));
    std::memcpy(leaf, &field, sizeof(field));
    if (++in_package == kCodesPerPackage) {
      result = send_package();
      root = nullptr;
    }
  }
  // Sends the partly filled last package; root is null here when the loop has already sent
  // everything.
  if (root != nullptr) result = send_package();
  return result;
}

}  // namespace VELOLEV2API
