#pragma once
// What the shared binding runtime needs to know of _quotegate: its API and
// callback classes, their pointer types, and how structures reach callbacks
// (lent for the length of the call).
#include "binding/common/apiclass.h"
#include "binding/quotegate/parts.h"
#include "level1api/VeloZephXMdApi.h"

namespace quotegate {

struct Traits {
  using Api = VELOLEV1API::CVeloZephXMdApi;
  using Spi = VELOLEV1API::CVeloZephXMdSpi;
  using RspInfo = VELOLEV1API::CVeloZephRspInfoField;  // the answers' response info
  using Structures = velobind::LendStructures;
  static constexpr const char* kApiClass = "CVeloZephXMdApi";
  static constexpr const char* kSpiClass = "CVeloZephXMdSpi";
  static velobind::TypeSlot& api_type() { return md_api_type; }
  static velobind::TypeSlot& spi_type() { return md_spi_type; }
  // The API object's Join handshake (apiclass.cpp).
  static VeloBase::ApiLifetime& lifetime(Api* api);
};

using Apis = velobind::ApiObjects<Traits>;

}  // namespace quotegate
