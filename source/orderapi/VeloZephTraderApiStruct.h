#pragma once
// The API structures of the order-entry module: plain records with natural alignment,
// members in declaration order, declared from the member lists in orderapi/data/.

#include "orderapi/VeloZephUserApiDataType.h"
#include "orderapi/member_meta.h"
#include "orderapi/data/structs_queries1.def"
#include "orderapi/data/structs_queries2.def"
#include "orderapi/data/structs_queries3.def"
#include "orderapi/data/structs_session.def"
#include "orderapi/data/structs_transfers.def"

// Every structure in registry order (the order of the module's structure classes).
#define VELO_ORDER_STRUCTS(X)   \
  VELO_STRUCTS_SESSION_HEAD(X)  \
  VELO_STRUCTS_TRANSFERS(X)     \
  VELO_STRUCTS_QUERIES1(X)      \
  VELO_STRUCTS_QUERIES2(X)      \
  VELO_STRUCTS_QUERIES3(X)      \
  VELO_STRUCTS_SESSION_TAIL(X)

namespace ZIVOZUVUVERU {

VELO_DEFINE_STRUCTS(VELO_ORDER_STRUCTS)

}  // namespace ZIVOZUVUVERU
