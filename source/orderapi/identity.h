#pragma once
// Identity of the order-entry module: the texts and numbers that name it, each written here
// once. The API core, the binding and the companion classes take them from here.

// The namespace of the API's types, as error texts and type descriptors name it.
#define VELO_ORDER_NAMESPACE_TEXT "ZIVOZUVUVERU"
// Version, build date and build time, as GetApiVersion returns it and the login carries it.
#define VELO_ORDER_VERSION_TEXT "4.0.3_20220222.17:32:44"
