// The region file's text: whatever it holds, the region is four ASCII letters.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "BootstrapperLib/Locator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Corvenal::string region = Bootstrapper::RegionFromText(std::string(reinterpret_cast<const char*>(data), size));
    if (region.size() != 4)
        std::abort();
    for (char c : region)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            std::abort();
    return 0;
}
