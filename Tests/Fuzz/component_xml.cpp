// Component files come from installations, archives and executables.
#include <cstddef>
#include <cstdint>

#include "Shared/Version/ComponentReaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Version::ComponentList out;
    bool ok = Version::ParseVersionXml(out, "fuzz", reinterpret_cast<const char*>(data), size);
    for (const Version::Component& c : out) {
        // Codes are at most four characters; the path is the one given.
        if (c.m_product.AsString().size() > 4 || c.m_component.AsString().size() > 4 || c.m_path != "fuzz")
            __builtin_trap();
    }
    (void)ok;
    return 0;
}
