#pragma once
// The level-2 session with a market-data front over TCP: the login, logout and subscription
// requests, encoded and sent on the caller's thread, and the dispatch of what arrives on flow 1:
// answers decoded into API structures for the session's sink, pushes handed on undecoded.
//
// The decoding is also reachable without a session (decode_lev2_body), so that it can be driven
// from any bytes: the session calls it with packages its client has checked.

#include <cstddef>
#include <cstdint>

#include "level2api/VeloZephLev2MdApiStruct.h"
#include "level2api/fastapisession.h"
#include "level2api/lev2_messages.h"
#include "zeph/zephpackage.h"

namespace VELOLEV2API {

// The answer kind (an index of kLev2KindRequests) of a list request id; -1 for any other id.
int lev2_request_kind(std::uint16_t request_id);
// The request id of an answer kind; 0 for any other kind.
std::uint16_t lev2_kind_request(int kind);
// Whether the id is one of the pushes.
bool lev2_is_push(std::uint16_t message_id);

// What the session reports; implemented by the API object (and by tests).
class Lev2SessionSink {
 public:
  virtual ~Lev2SessionSink() = default;
  virtual void OnFrontConnected() {}
  virtual void OnFrontDisconnected(const int& reason) { (void)reason; }
  virtual void OnFrontConnectFailed() {}
  virtual void OnRspUserLogin(CVeloZephRspUserLoginField* data, CVeloZephRspInfoField* result, int request_id) {
    (void)data, (void)result, (void)request_id;
  }
  virtual void OnRspUserLogout(CVeloZephUserLogoutField* data, CVeloZephRspInfoField* result, int request_id) {
    (void)data, (void)result, (void)request_id;
  }
  virtual void OnRspSubscription(CVeloZephSpecificSecurityField* data, CVeloZephRspInfoField* result, int kind) {
    (void)data, (void)result, (void)kind;
  }
  // One of the pushes (lev2_is_push); the root's leaves lie inside it (checked). Valid during
  // the call.
  virtual void OnPush(std::uint16_t message_id, const VeloBase::ZephNode::Header* root) {
    (void)message_id, (void)root;
  }
};

// Decodes one package body of flow 1 for the sink: answers by their message id (the first leaf
// is the record, the second the result; a leaf shorter than its wire field, or fewer than two
// leaves, gives no callback), pushes handed on, every other id ignored. A body that is not one
// well-formed root (zeph_check_body) is ignored; returns whether the body was well-formed.
bool decode_lev2_body(const char* body, std::size_t body_length, Lev2SessionSink& sink);
// The same for a root already checked.
void dispatch_lev2_message(const VeloBase::ZephNode::Header* root, Lev2SessionSink& sink);

class MdApiSession : public FastApiSession {
 public:
  static constexpr int kCodesPerPackage = 50;
  static constexpr int kRequestBufferSize = 8 + VeloBase::ZephPackage::kMaxWireBody;

  MdApiSession(const char* host, int port, Lev2SessionSink* sink);
  ~MdApiSession() override;

  // Each returns the result of the (last) send: 0, -1 no connection, -3 or -5.
  int SendUserLogin(const CVeloZephReqUserLoginField* request, int request_id);
  int SendUserLogout(const CVeloZephUserLogoutField* request, int request_id);
  // One list request, 50 codes to a package; a count of 0 or less sends nothing and returns 0.
  int SendSubscribe(char* codes[], int count, char exchange_id, std::uint16_t request_id);

  // The local IP text and the MAC text of the adapter that owns it ("%02X-...",
  // local_adapter_mac), each into 64 bytes; -1 without connection (texts left as they are) or
  // when no adapter owns the address (the MAC text then holds the last adapter's).
  int collectLocalAddress(char* mac_text, char* ip_text);

 protected:
  void on_connected() override;
  void on_disconnected(const int& reason) override;
  void on_connect_failed() override;
  void on_package(const VeloBase::ZephNode::Header* root, std::uint16_t flow_id, std::uint32_t sequence_no) override;

 private:
  // Opens a package in the request buffer with the next sequence number (under the mutex).
  VeloBase::ZephNode* open_package(std::uint16_t message_id);
  int send_package();

  int m_request_seq = 0;  // under m_request_mutex
  alignas(8) char m_request_buf[kRequestBufferSize];
  VeloBase::ZephPackage m_request_writer;
  VeloBase::Mutex m_request_mutex;
  Lev2SessionSink* m_sink;
};

}  // namespace VELOLEV2API
