/*
 * Expands one list of names, VELO_L2_STRUCTS, into the structure definitions and pins the byte
 * size of each with a static_assert, so a member list or value type that changes a size stops the
 * build. The metadata header walks the same list, so a name added here also needs to work there.
 */
#pragma once
// The 14 API structures of the level-2 module: plain records with natural alignment, members
// in declaration order, declared from the member lists in level2api/data/.

#if defined(VELO_ORDER_STRUCTS)
#error "the level-2 and the order-entry structures share member-list names: one module per translation unit"
#endif

#include <cstddef>

#include "fields/member_meta.h"
#include "level2api/VeloZephLev2MdApiDataType.h"
#include "level2api/data/structs_marketdata.def"
#include "level2api/data/structs_session.def"

// Every structure in registry order (the order of the module's structure classes).
#define VELO_L2_STRUCTS(X)                \
  X(CVeloZephFensUserInfoField)           \
  X(CVeloZephReqUserLoginField)           \
  X(CVeloZephRspUserLoginField)           \
  X(CVeloZephRspInfoField)                \
  X(CVeloZephUserLogoutField)             \
  X(CVeloZephSpecificSecurityField)       \
  X(CVeloZephLev2MarketDataField)         \
  X(CVeloZephLev2IndexField)              \
  X(CVeloZephLev2TransactionField)        \
  X(CVeloZephLev2OrderDetailField)        \
  X(CVeloZephLev2PHMarketDataField)       \
  X(CVeloZephLev2PHTransactionField)      \
  X(CVeloZephLev2ResendTransactionField)  \
  X(CVeloZephLev2ResendOrderDetailField)

namespace VELOLEV2API {

VELO_DEFINE_STRUCTS(VELO_L2_STRUCTS)

static_assert(sizeof(CVeloZephFensUserInfoField) == 22);
// A size check misses a swap of two members of equal size and alignment, because the total stays
// the same.
static_assert(sizeof(CVeloZephReqUserLoginField) == 864);
static_assert(sizeof(CVeloZephRspUserLoginField) == 504);
static_assert(sizeof(CVeloZephRspInfoField) == 88);
static_assert(sizeof(CVeloZephUserLogoutField) == 16);
static_assert(sizeof(CVeloZephSpecificSecurityField) == 32);
static_assert(sizeof(CVeloZephLev2MarketDataField) == 608);
static_assert(sizeof(CVeloZephLev2IndexField) == 120);
static_assert(sizeof(CVeloZephLev2TransactionField) == 112);
static_assert(sizeof(CVeloZephLev2OrderDetailField) == 104);
static_assert(sizeof(CVeloZephLev2PHMarketDataField) == 176);
static_assert(sizeof(CVeloZephLev2PHTransactionField) == 112);
// 112 bytes is also the size of the two other transaction records, as 104 is of both order-detail
// records, so a length alone cannot tell which record it is.
static_assert(sizeof(CVeloZephLev2ResendTransactionField) == 112);
static_assert(sizeof(CVeloZephLev2ResendOrderDetailField) == 104);

}  // namespace VELOLEV2API
