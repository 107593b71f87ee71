#pragma once
// What the level-1 API object asks of the sessions that deliver market data by multicast and
// derived data (rapid ten-level data, funds flow), and the factories that make them. The API
// object only knows these interfaces: each session writes its answers and pushes into a local
// flow that the API reactor reads, and posts its connection events to the API object's
// handler. A factory left empty means the session is not part of this build: the API object
// then runs without it and its operations return the codes for a missing session (-1 for the
// multicast session and for funds flow, -2/-3 for rapid data).
//
// Threads: the request operations run on callers' threads (each session serialises them under
// its own mutex); connect_sync/disconnect_sync run on the API reactor's thread and return
// once the session's own reactor has done it; the destructor stops the session's threads.

#include <cstdint>

#include "level1api/VeloZephXMdApiStruct.h"
#include "reactor/channelreactor.h"
#include "zeph/zephflow.h"

namespace VELOLEV1API {

// What the sessions' code maps and locally built answers share: the maps' bucket hint, the
// code that stands for every code of an exchange, and the ids of the rapid-data push and of
// the fields the answers carry.
inline constexpr unsigned kBucketHint = 40960;
inline constexpr const char* kAllCodes = "00000000";
inline constexpr std::uint16_t kRapidPush = 0xA004;
inline constexpr std::uint16_t kSecurityField = 0x100A;
inline constexpr std::uint16_t kRspInfoField = 0x1000;

// A multicast group as registered: group address "udp://ip:port" (or "ip:port"), the
// interface IP and the source IP (empty: any), each at most 31 characters.
struct GroupAddress {
  char group[32];
  char interface_ip[32];
  char source_ip[32];
};

// Operations common to the code-list subscriptions of every session.
class CodeListSession {
 public:
  virtual ~CodeListSession() = default;
  // message_id: the subscription's request message (0x3000 ...); answers locally or sends.
  virtual int codes(std::uint16_t message_id, char* codes[], int count, char exchange) = 0;
  // The local flow the API reactor reads.
  virtual VeloBase::ZephFlow* flow() = 0;
};

// The multicast market-data session: login and logout are answered locally once data flows.
class MulticastMdSession : public CodeListSession {
 public:
  virtual int ReqUserLogin(const CVeloZephReqUserLoginField& login, int request_id) = 0;
  virtual int ReqUserLogout(const CVeloZephUserLogoutField& logout, int request_id) = 0;
  // Starts the session's reactor and its joins.
  virtual void start() = 0;
};

// The derive session (TCP to a derive server).
class DeriveTcpSession : public CodeListSession {
 public:
  // The derive reactor: owned by the API object, started by it.
  virtual void connect_sync() = 0;              // after each successful market-data login
  virtual void disconnect_sync() = 0;           // on each market-data disconnection: codes forgotten
  virtual void reconnect_sync(const char* host, int port) = 0;  // rotation after a failed connect
};

// The derive multicast session (the rapid group).
class RapidGroupSession : public CodeListSession {
 public:
  virtual void start() = 0;
};

// The factories. api_reactor and api_handler receive the sessions' events (10010, 10011,
// 10013 ...); derive_reactor is the reactor the derive session runs on.
struct Lev1SessionFactories {
  MulticastMdSession* (*multicast)(const GroupAddress& address, VeloBase::ChannelReactor* api_reactor,
                                   VeloBase::Handler* api_handler) = nullptr;
  DeriveTcpSession* (*derive)(VeloBase::ChannelReactor* derive_reactor, const char* host, int port,
                              VeloBase::ChannelReactor* api_reactor, VeloBase::Handler* api_handler) = nullptr;
  RapidGroupSession* (*derive_multicast)(const GroupAddress& address) = nullptr;
};

// The factories of this process; set before any API object is initialised.
Lev1SessionFactories& lev1_session_factories();

}  // namespace VELOLEV1API
