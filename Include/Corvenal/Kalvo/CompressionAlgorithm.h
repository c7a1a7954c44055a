// One entry of an archive's compression list.
#pragma once

#include <cstdint>

struct CompressionAlgorithm {
    uint8_t type;      // a method byte of the compression dispatcher
    uint8_t parameter; // method-specific (zlib: 1 best, 2 fastest, else default)
};
