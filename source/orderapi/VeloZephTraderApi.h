#pragma once
// The order-entry API as its callers see it: the abstract API class CVeloZephTraderApi and
// the callback class CVeloZephTraderSpi (callbacks with empty default bodies), both in slot
// order. The first slots of each class are written out here, with their numbers; the request
// and callback lists (orderapi/trader_ops.def, orderapi/wire/query_fields.def) declare the
// rest, one slot per row in list order, so the slots after those follow the lists.

#include "orderapi/wire/query_fields.def"
#include "orderapi/VeloZephTraderApiStruct.h"
#include "orderapi/identity.h"
#include "orderapi/trader_ops.def"

namespace ZIVOZUVUVERU {

// How a subscribed private or public flow starts at login.
enum VELO_TE_RESUME_TYPE {
#define VELO_RESUME_TYPE_VALUE(Name, Value) Name = Value,
  VELO_ORDER_RESUME_TYPES(VELO_RESUME_TYPE_VALUE)
#undef VELO_RESUME_TYPE_VALUE
};

class CVeloZephTraderSpi {
 public:
  // Slots 0 to 2.
#define VELO_SPI_FIRST(Callback, Params) virtual void Callback Params {}
  VELO_TRADER_SPI_FIRST(VELO_SPI_FIRST)
#undef VELO_SPI_FIRST

  // Then answers, error returns and pushes (VELO_TRADER_CALLBACKS).
#define VELO_SPI_RSP(Callback, Struct) virtual void Callback VELO_TRADER_RSP_PARAMETERS(Struct) {}
#define VELO_SPI_RTN(Callback, Struct) virtual void Callback VELO_TRADER_RTN_PARAMETERS(Struct) {}
  VELO_TRADER_CALLBACKS(VELO_SPI_RSP, VELO_SPI_RTN)
#undef VELO_SPI_RSP
#undef VELO_SPI_RTN

  // Then the query answers (VELO_QRY_PAIRS), one record per call, closed by a call with the
  // last flag.
#define VELO_SPI_QRY(E, ...) virtual void OnRspQry##E VELO_TRADER_QRY_ANSWER_PARAMETERS(E) {}
  VELO_QRY_PAIRS(VELO_SPI_QRY, VELO_SPI_QRY)
#undef VELO_SPI_QRY
};

class CVeloZephTraderApi {
 public:
  // Creates the API object and starts nothing. flow_path: directory of the flow resume
  // files (null or "" for the current directory); scramble: scramble every package sent.
  static CVeloZephTraderApi* CreateZephTraderApi VELO_TRADER_FACTORY_PARAMETERS;
  // VELO_ORDER_VERSION_TEXT (orderapi/identity.h): version, build date and build time.
  static const char* GetApiVersion();

  // Slots 0 to 9, then the trading requests (VELO_TRADER_REQUESTS) and the queries
  // (VELO_QRY_PAIRS). What each request returns: VELO_TRADER_RESULTS.
#define VELO_API_FIRST(Result, Op, Params) virtual Result Op Params = 0;
  VELO_TRADER_API_FIRST(VELO_API_FIRST)
#undef VELO_API_FIRST
#define VELO_API_REQ(Op, MessageId, WireField, Struct) virtual int Op VELO_TRADER_REQUEST_PARAMETERS(Struct) = 0;
  VELO_TRADER_REQUESTS(VELO_API_REQ, VELO_API_REQ)
#undef VELO_API_REQ
#define VELO_API_QRY(E, ...) virtual int ReqQry##E VELO_TRADER_QRY_PARAMETERS(E) = 0;
  VELO_QRY_PAIRS(VELO_API_QRY, VELO_API_QRY)
#undef VELO_API_QRY

 protected:
  // Only Release ends an API object.
  ~CVeloZephTraderApi() = default;
};

}  // namespace ZIVOZUVUVERU
