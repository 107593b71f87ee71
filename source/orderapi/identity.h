#pragma once
// Identity of the order-entry module: the texts and numbers that name it, each written here
// once. The API core, the binding and the companion classes take them from here.

// The namespace of the API's types, as error texts and type descriptors name it.
#define VELO_ORDER_NAMESPACE_TEXT "ZIVOZUVUVERU"
// Version, build date and build time, as GetApiVersion returns it and the login carries it.
#define VELO_ORDER_VERSION_TEXT "4.0.3_20220222.17:32:44"
// Where a subscribed private or public flow starts at login: X(name, value), the
// values of VELO_TE_RESUME_TYPE and the module's integer constants.
#define VELO_ORDER_RESUME_TYPES(X) \
  X(VELO_TERT_RESTART, 0)          \
  X(VELO_TERT_RESUME, 1)           \
  X(VELO_TERT_QUICK, 2)
