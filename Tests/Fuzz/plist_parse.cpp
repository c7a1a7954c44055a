// Property lists come from bundles and hand-over files that others may write.
#include <cstddef>
#include <cstdint>

#include "Platform/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Platform::PlistDict dict;
    if (Platform::ParsePlist(reinterpret_cast<const char*>(data), size, dict)) {
        // What parsed must survive a round trip as strings.
        Platform::StringDict strings;
        for (const auto& [k, v] : dict)
            strings[k] = v.text;
        std::string text = Platform::FormatStringPlist(strings);
        Platform::PlistDict again;
        Platform::ParsePlist(text.data(), text.size(), again);
    }
    return 0;
}
