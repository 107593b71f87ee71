#pragma once
// The level-1 market-data API as its callers see it: the callback class CVeloZephXMdSpi
// (callbacks with empty default bodies) and the abstract API class CVeloZephXMdApi, both in
// slot order, declared from the lists of data/md_api.def (the API class's first operations
// are written out here).

#include "level1api/VeloZephXMdApiStruct.h"
#include "level1api/data/md_api.def"
#include "level1api/identity.h"

namespace VELOLEV1API {

class CVeloZephXMdSpi {
 public:
#define VELO_SPI_CONN(Callback, Params) virtual void Callback Params {}
#define VELO_SPI_ANSWER_ID(Callback, Struct) virtual void Callback VELO_LEV1_ANSWER_ID_PARAMETERS(Struct) {}
#define VELO_SPI_ANSWER(Callback, Struct) virtual void Callback VELO_LEV1_ANSWER_PARAMETERS(Struct) {}
#define VELO_SPI_MIRROR(Callback, Struct) virtual void Callback VELO_LEV1_MIRROR_PARAMETERS(Struct) {}
#define VELO_SPI_PUSH(Callback, Struct) virtual void Callback VELO_LEV1_PUSH_PARAMETERS(Struct) {}
  VELO_LEV1_SPI(VELO_SPI_CONN, VELO_SPI_ANSWER_ID, VELO_SPI_ANSWER, VELO_SPI_MIRROR, VELO_SPI_PUSH)
#undef VELO_SPI_CONN
#undef VELO_SPI_ANSWER_ID
#undef VELO_SPI_ANSWER
#undef VELO_SPI_MIRROR
#undef VELO_SPI_PUSH
};

class CVeloZephXMdApi {
 public:
  // Creates the API object and starts nothing. Sub mode '2' receives by multicast; any other
  // value over TCP. The first mode is the market data's, the second the rapid data's.
  static CVeloZephXMdApi* CreateZephXMdApi VELO_LEV1_FACTORY_PARAMETERS;
  // VELO_LEV1_VERSION_TEXT (level1api/identity.h).
  static const char* GetApiVersion();

  // Slots 0 to 12, then VELO_LEV1_API_REQUESTS. What each request returns: VELO_LEV1_RESULTS.
#define VELO_API_FIRST(Result, Op, Params) virtual Result Op Params = 0;
  VELO_LEV1_API_FIRST(VELO_API_FIRST)
#undef VELO_API_FIRST
#define VELO_API_CODES(Op, MessageId, Road) virtual int Op VELO_LEV1_CODES_PARAMETERS = 0;
#define VELO_API_MARKET(Op, MessageId, Road) virtual int Op VELO_LEV1_MARKET_PARAMETERS = 0;
#define VELO_API_INQUIRY(Op, MessageId, Struct) virtual int Op VELO_LEV1_INQUIRY_PARAMETERS(Struct) = 0;
  VELO_LEV1_API_REQUESTS(VELO_API_CODES, VELO_API_MARKET, VELO_API_INQUIRY)
#undef VELO_API_CODES
#undef VELO_API_MARKET
#undef VELO_API_INQUIRY

 protected:
  CVeloZephXMdApi() = default;
  ~CVeloZephXMdApi() = default;  // Release deletes the object
};

}  // namespace VELOLEV1API
