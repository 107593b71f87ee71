#pragma once
// The 14 API structures of the level-2 module: plain records with natural alignment, members
// in declaration order, declared from the member lists in level2api/data/.

#include <cstddef>

#include "level2api/VeloZephLev2MdApiDataType.h"
#include "level2api/data/structs_marketdata.def"
#include "level2api/data/structs_session.def"

// Every structure in registry order (the order of the module's structure classes):
// X(Structure, Size).
#define VELO_L2_STRUCTS(X)                     \
  X(CVeloZephFensUserInfoField, 22)            \
  X(CVeloZephReqUserLoginField, 864)           \
  X(CVeloZephRspUserLoginField, 504)           \
  X(CVeloZephRspInfoField, 88)                 \
  X(CVeloZephUserLogoutField, 16)              \
  X(CVeloZephSpecificSecurityField, 32)        \
  X(CVeloZephLev2MarketDataField, 608)         \
  X(CVeloZephLev2IndexField, 120)              \
  X(CVeloZephLev2TransactionField, 112)        \
  X(CVeloZephLev2OrderDetailField, 104)        \
  X(CVeloZephLev2PHMarketDataField, 176)       \
  X(CVeloZephLev2PHTransactionField, 112)      \
  X(CVeloZephLev2ResendTransactionField, 112)  \
  X(CVeloZephLev2ResendOrderDetailField, 104)

// Member expanders: a member of a value type, or a char[N] text.
#define VELO_L2_DECLARE_MEMBER(S, M, Type) Type M;
#define VELO_L2_DECLARE_TEXT(S, M, N) char M[N];

namespace VELOLEV2API {

#define VELO_L2_DEFINE_STRUCT(S, Size) \
  struct S {                           \
    VELO_L2_MEMBERS_##S(S, VELO_L2_DECLARE_MEMBER, VELO_L2_DECLARE_TEXT) \
  };
VELO_L2_STRUCTS(VELO_L2_DEFINE_STRUCT)
#undef VELO_L2_DEFINE_STRUCT

#define VELO_L2_CHECK_STRUCT_SIZE(S, Size) static_assert(sizeof(S) == (Size), #S " has its stated size");
VELO_L2_STRUCTS(VELO_L2_CHECK_STRUCT_SIZE)
#undef VELO_L2_CHECK_STRUCT_SIZE

}  // namespace VELOLEV2API
