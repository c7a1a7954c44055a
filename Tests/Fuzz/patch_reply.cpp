// The patch service's reply: any text is read or refused, and every entry
// read answers a requested component.
#include <cstdint>
#include <cstdlib>

#include "Shared/Version/PatchRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Version::ComponentList requested;
    requested.emplace_back("Gtal", "Mac", "", "1");
    requested.emplace_back("XQ7K", "Mac", "", "1");
    Version::VersionHttpReport report(requested);
    if (report.ParseHttpPostResponse(Corvenal::string(reinterpret_cast<const char*>(data), size))) {
        Version::Reply reply;
        report.GetReply(reply);
        if (reply.size() > requested.size())
            std::abort();
        for (const auto& [component, text] : reply)
            if (text.size() > size)
                std::abort();
    }
    return 0;
}
