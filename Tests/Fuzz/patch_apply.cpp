// Patches from outside applied to a small fixed source. A bad patch must fail
// without reading or writing out of bounds.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Corvenal/File.h"
#include "Corvenal/Util/Patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    // The seeds patch this source.
    static const std::string s_source = "the quick brown fox jumps over the lazy dog, 0123456789 again and again";
    const auto* src = reinterpret_cast<const unsigned char*>(s_source.data());
    const unsigned srcSize = unsigned(s_source.size());

    // Exact heap buffers, so any overrun shows under the sanitizers.
    unsigned dstSize = 64;
    if (auto patch = Corvenal::Patch::Patch::GetPatch(data, size)) {
        std::string message;
        patch->ValidateSource(src, srcSize, message);
        unsigned long dataSize = 0;
        patch->GetPatchData(dataSize);
        if (patch->GetDestSize() <= (1u << 16))
            dstSize = unsigned(patch->GetDestSize());
    }
    std::vector<unsigned char> dst(dstSize);
    Corvenal::Patch::Apply(data, unsigned(size), dst.data(), dstSize, src, srcSize);
    std::vector<unsigned char> empty;
    Corvenal::Patch::Apply(data, unsigned(size), dst.data(), dstSize, empty.data(), 0);
    Corvenal::File::SetLastErrorStack(nullptr);
    return 0;
}
