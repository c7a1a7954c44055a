// The digest type of the archive engine's block entries.
#pragma once

#if __has_include("Corvenal/Util/Digest.h")
#include "Corvenal/Util/Digest.h"
#else
#include <cstdint>
namespace Corvenal::Util {
template <unsigned N>
struct Digest {
    uint8_t bytes[N];
};
} // namespace Corvenal::Util
#endif
