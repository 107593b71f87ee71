#pragma once
// The level-2 market-data API as programs see it: the callback interface CVeloZephLev2MdSpi
// (29 operations with empty bodies, in their fixed order) and the API interface
// CVeloZephLev2MdApi (25 operations, the factory and the version).

#include "level2api/VeloZephLev2MdApiStruct.h"

// Each function's parameter list is written once, in these lists: the classes below are
// declared from them, and the binding names its Python parameters after them.
//   VELO_L2_SPI_FIRST(X), VELO_L2_SPI_PUSHES(X)    X(Callback, (Params))
//   VELO_L2_API_FIRST(X), VELO_L2_API_LAST(X)       X(Result, Op, (Params))
//   VELO_L2_LIST_KINDS(X)                           X(Kind): the subscription lists and their answers
//   VELO_L2_FACTORY_PARAMETERS
#define VELO_L2_SPI_FIRST(X)                                                                              \
  X(OnFrontConnected, ())                                                                                 \
  X(OnFrontDisconnected, ([[maybe_unused]] int nReason))                                                  \
  X(OnRspError, ([[maybe_unused]] CVeloZephRspInfoField* pRspInfo, [[maybe_unused]] int nRequestID,       \
                 [[maybe_unused]] bool bIsLast))                                                          \
  X(OnRspUserLogin, ([[maybe_unused]] CVeloZephRspUserLoginField* pRspUserLogin,                          \
                     [[maybe_unused]] CVeloZephRspInfoField* pRspInfo, [[maybe_unused]] int nRequestID,   \
                     [[maybe_unused]] bool bIsLast))                                                      \
  X(OnRspUserLogout, ([[maybe_unused]] CVeloZephUserLogoutField* pUserLogout,                             \
                      [[maybe_unused]] CVeloZephRspInfoField* pRspInfo, [[maybe_unused]] int nRequestID,  \
                      [[maybe_unused]] bool bIsLast))
// The kinds of subscription list, in order: each has Subscribe<Kind> and UnSubscribe<Kind> in
// the API class, each with VELO_L2_LIST_PARAMETERS, answered by OnRspSub<Kind> and
// OnRspUnSub<Kind> (answer kinds 0 to 15, in this order), each with
// VELO_L2_SUB_ANSWER_PARAMETERS.
#define VELO_L2_LIST_KINDS(X)                                                                     \
  X(MarketData) X(Index) X(Transaction) X(OrderDetail) X(PHMarketData) X(PHTransaction)           \
  X(ResendTransaction) X(ResendOrderDetail)
#define VELO_L2_SUB_ANSWER_PARAMETERS                                                              \
  ([[maybe_unused]] CVeloZephSpecificSecurityField* pSpecificSecurity,                             \
   [[maybe_unused]] CVeloZephRspInfoField* pRspInfo, [[maybe_unused]] int nRequestID, [[maybe_unused]] bool bIsLast)
// The volumes are valid during the call only; a native callback reads at most 50 of each side
// whatever the count says.
#define VELO_L2_SPI_PUSHES(X)                                                                             \
  X(OnRtnMarketData, ([[maybe_unused]] CVeloZephLev2MarketDataField* pMarketData,                         \
                      [[maybe_unused]] int nBidCount, [[maybe_unused]] int* pBidVolumes,                  \
                      [[maybe_unused]] int nAskCount, [[maybe_unused]] int* pAskVolumes))                 \
  X(OnRtnIndex, ([[maybe_unused]] CVeloZephLev2IndexField* pIndex))                                       \
  X(OnRtnTransaction, ([[maybe_unused]] CVeloZephLev2TransactionField* pTransaction))                     \
  X(OnRtnOrderDetail, ([[maybe_unused]] CVeloZephLev2OrderDetailField* pOrderDetail))                     \
  X(OnRtnPHMarketData, ([[maybe_unused]] CVeloZephLev2PHMarketDataField* pPHMarketData,                   \
                        [[maybe_unused]] int nBidCount, [[maybe_unused]] int* pBidVolumes,                \
                        [[maybe_unused]] int nAskCount, [[maybe_unused]] int* pAskVolumes))               \
  X(OnRtnPHTransaction, ([[maybe_unused]] CVeloZephLev2PHTransactionField* pPHTransaction))               \
  X(OnRtnResendTransaction, ([[maybe_unused]] CVeloZephLev2ResendTransactionField* pTransaction))         \
  X(OnRtnResendOrderDetail, ([[maybe_unused]] CVeloZephLev2ResendOrderDetailField* pOrderDetail))
// mode: '0' TCP, '1' TCP login with the UDP unicast feed, '2' multicast (any character other
// than '2' is a TCP mode). dispatch: callbacks of pushed data run on a thread of the API's own.
#define VELO_L2_FACTORY_PARAMETERS (const TVeloZephMDSubModeType& mode = '0', bool dispatch = false)
#define VELO_L2_API_FIRST(X)                                             \
  X(void, Release, ())                                                   \
  X(void, Init, ())                                                      \
  X(int, Join, ())                                                       \
  X(void, RegisterFront, (char* pszFrontAddress))                        \
  X(void, RegisterNameServer, (char* pszNsAddress))                      \
  X(void, RegisterMulticast, (char* pszGroup, char* pszInterface, char* pszSource)) \
  X(void, RegisterSpi, (CVeloZephLev2MdSpi* pSpi))
#define VELO_L2_LIST_PARAMETERS (char* ppSecurityID[], int nCount, TVeloZephExchangeIDType ExchangeID)
// What a request's int result means.
#define VELO_L2_RESULTS                                                                            \
  "0 when the request is sent, -1 when there is no session, -2 when the multicast session is not " \
  "connected (login and logout in mode '2'), -3 when the user is not logged in (the "              \
  "subscription lists)"
#define VELO_L2_API_LAST(X)                                                                     \
  X(int, ReqUserLogin, (CVeloZephReqUserLoginField* pReqUserLoginField, int nRequestID))        \
  X(int, ReqUserLogout, (CVeloZephUserLogoutField* pUserLogout, int nRequestID))

namespace VELOLEV2API {

class CVeloZephLev2MdSpi {
 public:
#define VELO_L2_CALLBACK(Callback, Params) virtual void Callback Params {}
#define VELO_L2_SUB_CALLBACK(Kind)                                 \
  virtual void OnRspSub##Kind VELO_L2_SUB_ANSWER_PARAMETERS {} \
  virtual void OnRspUnSub##Kind VELO_L2_SUB_ANSWER_PARAMETERS {}
  VELO_L2_SPI_FIRST(VELO_L2_CALLBACK)
  VELO_L2_LIST_KINDS(VELO_L2_SUB_CALLBACK)
  VELO_L2_SPI_PUSHES(VELO_L2_CALLBACK)
#undef VELO_L2_CALLBACK
#undef VELO_L2_SUB_CALLBACK
};

class CVeloZephLev2MdApi {
 public:
  static CVeloZephLev2MdApi* CreateZephLev2MdApi VELO_L2_FACTORY_PARAMETERS;
  static const char* GetApiVersion();

#define VELO_L2_OPERATION(Result, Op, Params) virtual Result Op Params = 0;
#define VELO_L2_LIST_OPERATION(Kind)                      \
  virtual int Subscribe##Kind VELO_L2_LIST_PARAMETERS = 0; \
  virtual int UnSubscribe##Kind VELO_L2_LIST_PARAMETERS = 0;
  VELO_L2_API_FIRST(VELO_L2_OPERATION)
  VELO_L2_LIST_KINDS(VELO_L2_LIST_OPERATION)
  VELO_L2_API_LAST(VELO_L2_OPERATION)
#undef VELO_L2_OPERATION
#undef VELO_L2_LIST_OPERATION

 protected:
  ~CVeloZephLev2MdApi() = default;
};

}  // namespace VELOLEV2API
