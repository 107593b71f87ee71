#pragma once
// Identity of the level-2 module: the texts that name it, each written here once.

// The namespace of the API's types, as error texts and type descriptors name it.
#define VELO_L2_NAMESPACE_TEXT "VELOLEV2API"
// Version, build date and build time, as GetApiVersion returns it.
#define VELO_L2_VERSION_TEXT "4.0.0_20210426.11:30:00"
