#pragma once
// What the shared binding runtime needs to know of _depthgate. Unlike the other
// two modules, its structure functions, null markers and API operations keep the
// interpreter lock throughout (Join and Release give it up while they wait for
// the API's threads; the operations send on the calling thread with a bounded
// wait or post events, so none of them waits without bound); a text getter
// decodes at most the member's size of the converted text; is_null's overloads
// take their scalars by value; set_null(None) writes nothing and returns None.
// Structures reach callbacks as new dictionaries, one-byte codes as bytes.
#include "binding/common/apiclass.h"
#include "binding/common/nullmarkers.h"
#include "binding/common/structures.h"
#include "binding/depthgate/parts.h"
#include "level2api/VeloZephLev2MdApi.h"

namespace depthgate {

struct Traits {
  using Api = VELOLEV2API::CVeloZephLev2MdApi;
  using Spi = VELOLEV2API::CVeloZephLev2MdSpi;
  using RspInfo = VELOLEV2API::CVeloZephRspInfoField;  // the answers' response info
  using Structures = velobind::DictStructures<velobind::CharAsBytes>;
  static constexpr const char* kApiClass = "CVeloZephLev2MdApi";
  static constexpr const char* kSpiClass = "CVeloZephLev2MdSpi";
  static constexpr bool kHoldLock = true;
  static velobind::TypeSlot& api_type() { return md_api_type; }
  static velobind::TypeSlot& spi_type() { return md_spi_type; }
  // The API object's Join handshake (apiclass.cpp).
  static VeloBase::ApiLifetime& lifetime(Api* api);

  static constexpr velobind::AccessPolicy kStructureAccess{.hold_lock = true,
                                                           .cut_text_to_member = true};
  static constexpr velobind::NullMarkerPolicy kNullMarkers{.none = velobind::NoneText::nothing,
                                                           .hold_lock = true,
                                                           .is_null_by_value = true};
};

using Apis = velobind::ApiObjects<Traits>;

}  // namespace depthgate
