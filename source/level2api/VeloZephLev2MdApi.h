#pragma once
// The level-2 market-data API as programs see it: the callback interface CVeloZephLev2MdSpi
// (29 operations with empty bodies, in their fixed order) and the API interface
// CVeloZephLev2MdApi (25 operations, the factory and the version).

#include "level2api/VeloZephLev2MdApiStruct.h"

namespace VELOLEV2API {

class CVeloZephLev2MdSpi {
 public:
  virtual void OnFrontConnected() {}
  virtual void OnFrontDisconnected(int nReason) { (void)nReason; }
  virtual void OnRspError(CVeloZephRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
    (void)pRspInfo, (void)nRequestID, (void)bIsLast;
  }
  virtual void OnRspUserLogin(CVeloZephRspUserLoginField* pRspUserLogin, CVeloZephRspInfoField* pRspInfo,
                              int nRequestID, bool bIsLast) {
    (void)pRspUserLogin, (void)pRspInfo, (void)nRequestID, (void)bIsLast;
  }
  virtual void OnRspUserLogout(CVeloZephUserLogoutField* pUserLogout, CVeloZephRspInfoField* pRspInfo,
                               int nRequestID, bool bIsLast) {
    (void)pUserLogout, (void)pRspInfo, (void)nRequestID, (void)bIsLast;
  }
#define VELO_L2_SUB_CALLBACK(Name)                                                                  \
  virtual void Name(CVeloZephSpecificSecurityField* pSpecificSecurity, CVeloZephRspInfoField* pRspInfo, \
                    int nRequestID, bool bIsLast) {                                                   \
    (void)pSpecificSecurity, (void)pRspInfo, (void)nRequestID, (void)bIsLast;                       \
  }
  // Answer kinds 0 to 15, in this order.
  VELO_L2_SUB_CALLBACK(OnRspSubMarketData)
  VELO_L2_SUB_CALLBACK(OnRspUnSubMarketData)
  VELO_L2_SUB_CALLBACK(OnRspSubIndex)
  VELO_L2_SUB_CALLBACK(OnRspUnSubIndex)
  VELO_L2_SUB_CALLBACK(OnRspSubTransaction)
  VELO_L2_SUB_CALLBACK(OnRspUnSubTransaction)
  VELO_L2_SUB_CALLBACK(OnRspSubOrderDetail)
  VELO_L2_SUB_CALLBACK(OnRspUnSubOrderDetail)
  VELO_L2_SUB_CALLBACK(OnRspSubPHMarketData)
  VELO_L2_SUB_CALLBACK(OnRspUnSubPHMarketData)
  VELO_L2_SUB_CALLBACK(OnRspSubPHTransaction)
  VELO_L2_SUB_CALLBACK(OnRspUnSubPHTransaction)
  VELO_L2_SUB_CALLBACK(OnRspSubResendTransaction)
  VELO_L2_SUB_CALLBACK(OnRspUnSubResendTransaction)
  VELO_L2_SUB_CALLBACK(OnRspSubResendOrderDetail)
  VELO_L2_SUB_CALLBACK(OnRspUnSubResendOrderDetail)
#undef VELO_L2_SUB_CALLBACK
  // The volumes are valid during the call only; a native callback reads at most 50 of each side
  // whatever the count says.
  virtual void OnRtnMarketData(CVeloZephLev2MarketDataField* pMarketData, int nBidCount, int* pBidVolumes,
                               int nAskCount, int* pAskVolumes) {
    (void)pMarketData, (void)nBidCount, (void)pBidVolumes, (void)nAskCount, (void)pAskVolumes;
  }
  virtual void OnRtnIndex(CVeloZephLev2IndexField* pIndex) { (void)pIndex; }
  virtual void OnRtnTransaction(CVeloZephLev2TransactionField* pTransaction) { (void)pTransaction; }
  virtual void OnRtnOrderDetail(CVeloZephLev2OrderDetailField* pOrderDetail) { (void)pOrderDetail; }
  virtual void OnRtnPHMarketData(CVeloZephLev2PHMarketDataField* pPHMarketData, int nBidCount, int* pBidVolumes,
                                 int nAskCount, int* pAskVolumes) {
    (void)pPHMarketData, (void)nBidCount, (void)pBidVolumes, (void)nAskCount, (void)pAskVolumes;
  }
  virtual void OnRtnPHTransaction(CVeloZephLev2PHTransactionField* pPHTransaction) { (void)pPHTransaction; }
  virtual void OnRtnResendTransaction(CVeloZephLev2ResendTransactionField* pTransaction) { (void)pTransaction; }
  virtual void OnRtnResendOrderDetail(CVeloZephLev2ResendOrderDetailField* pOrderDetail) { (void)pOrderDetail; }
};

class CVeloZephLev2MdApi {
 public:
  // mode: '0' TCP, '1' TCP login with the UDP unicast feed, '2' multicast (any character other
  // than '2' is a TCP mode). dispatch: callbacks of pushed data run on a thread of the API's own.
  static CVeloZephLev2MdApi* CreateZephLev2MdApi(const TVeloZephMDSubModeType& mode = '0', bool dispatch = false);
  static const char* GetApiVersion();

  virtual void Release() = 0;
  virtual void Init() = 0;
  virtual int Join() = 0;
  virtual void RegisterFront(char* pszFrontAddress) = 0;
  virtual void RegisterNameServer(char* pszNsAddress) = 0;
  virtual void RegisterMulticast(char* pszGroup, char* pszInterface, char* pszSource) = 0;
  virtual void RegisterSpi(CVeloZephLev2MdSpi* pSpi) = 0;
  virtual int SubscribeMarketData(char* ppSecurityID[], int nCount, TVeloZephExchangeIDType ExchangeID) = 0;
  virtual int UnSubscribeMarketData(char* ppSecurityID[], int nCount, TVeloZephExchangeIDType ExchangeID) = 0;
  virtual int SubscribeIndex(char* ppSecurityID[], int nCount, TVeloZephExchangeIDType ExchangeID) = 0;
  virtual int UnSubscribeIndex(char* ppSecurityID[], int nCount, TVeloZephExchangeIDType ExchangeID) = 0;
  virtual int SubscribeTransaction(char* ppSecurityID[], int nCount, TVeloZephExchangeIDType ExchangeID) = 0;
  virtual int UnSubscribeTransaction(char* ppSecurityID[], int nCount, TVeloZephExchangeIDType ExchangeID) = 0;
  virtual int SubscribeOrderDetail(char* ppSecurityID[], int nCount, TVeloZephExchangeIDType ExchangeID) = 0;
  virtual int UnSubscribeOrderDetail(char* ppSecurityID[], int nCount, TVeloZephExchangeIDType ExchangeID) = 0;
  virtual int SubscribePHMarketData(char* ppSecurityID[], int nCount, TVeloZephExchangeIDType ExchangeID) = 0;
  virtual int UnSubscribePHMarketData(char* ppSecurityID[], int nCount, TVeloZephExchangeIDType ExchangeID) = 0;
  virtual int SubscribePHTransaction(char* ppSecurityID[], int nCount, TVeloZephExchangeIDType ExchangeID) = 0;
  virtual int UnSubscribePHTransaction(char* ppSecurityID[], int nCount, TVeloZephExchangeIDType ExchangeID) = 0;
  virtual int SubscribeResendTransaction(char* ppSecurityID[], int nCount, TVeloZephExchangeIDType ExchangeID) = 0;
  virtual int UnSubscribeResendTransaction(char* ppSecurityID[], int nCount, TVeloZephExchangeIDType ExchangeID) = 0;
  virtual int SubscribeResendOrderDetail(char* ppSecurityID[], int nCount, TVeloZephExchangeIDType ExchangeID) = 0;
  virtual int UnSubscribeResendOrderDetail(char* ppSecurityID[], int nCount, TVeloZephExchangeIDType ExchangeID) = 0;
  virtual int ReqUserLogin(CVeloZephReqUserLoginField* pReqUserLoginField, int nRequestID) = 0;
  virtual int ReqUserLogout(CVeloZephUserLogoutField* pUserLogout, int nRequestID) = 0;

 protected:
  ~CVeloZephLev2MdApi() = default;
};

}  // namespace VELOLEV2API
