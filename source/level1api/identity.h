#pragma once
// Identity of the level-1 market-data module: the texts that name it, each written here once.
// The API core, the binding and the companion classes take them from here.

// The namespace of the API's types, as error texts and type descriptors name it.
#define VELO_LEV1_NAMESPACE_TEXT "VELOLEV1API"
// Version, build date and build time, as GetApiVersion returns it and the login carries it.
#define VELO_LEV1_VERSION_TEXT "1.0.3_20220303.14:00:00"
