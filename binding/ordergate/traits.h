#pragma once
// What the shared binding runtime needs to know of _ordergate: its API and
// callback classes, their pointer types, and how structures reach callbacks
// (lent for the length of the call).
#include "binding/common/apiclass.h"
#include "binding/ordergate/parts.h"
#include "orderapi/VeloZephTraderApi.h"

namespace ordergate {

struct Traits {
  using Api = ZIVOZUVUVERU::CVeloZephTraderApi;
  using Spi = ZIVOZUVUVERU::CVeloZephTraderSpi;
  using RspInfo = ZIVOZUVUVERU::CVeloZephRspInfoField;  // the answers' response info
  using Structures = velobind::LendStructures;
  static constexpr const char* kApiClass = "CVeloZephTraderApi";
  static constexpr const char* kSpiClass = "CVeloZephTraderSpi";
  static velobind::TypeSlot& api_type() { return trader_api_type; }
  static velobind::TypeSlot& spi_type() { return trader_spi_type; }
  // The API object's Join handshake (apiclass.cpp).
  static VeloBase::ApiLifetime& lifetime(Api* api);
};

using Apis = velobind::ApiObjects<Traits>;

}  // namespace ordergate

template <>
struct velobind::EnumName<ZIVOZUVUVERU::VELO_TE_RESUME_TYPE> {
  static constexpr const char* text = VELO_ORDER_NAMESPACE_TEXT "::VELO_TE_RESUME_TYPE";
};
