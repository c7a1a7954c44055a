// Random text through the manifest reader, its finalization and the lookups
// that walk what it built.
#include "Corvenal/Streaming/FileManifest.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using Corvenal::Streaming::ManifestInfo;
    // Includes would read files and addresses; the reader of each is the same code.
    std::string lower(reinterpret_cast<const char*>(data), size);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("manifest") != std::string::npos)
        return 0;
    ManifestInfo::Shutdown();
    ManifestInfo* m = ManifestInfo::Get();
    if (!m)
        return 0;
    if (m->ReadDirectFileFromBuffer(reinterpret_cast<const char*>(data), static_cast<int>(size)) &&
        m->FinalizeManifestItems()) {
        m->GetRandomServerLocation({});
        m->GetFileListInfo();
        m->GetBandwidthDataString();
    }
    ManifestInfo::Shutdown();
    return 0;
}
