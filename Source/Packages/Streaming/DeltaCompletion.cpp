// The make-local request of a delta, followed down its patch chain.
#include "Corvenal/Streaming/DeltaCompletion.h"

#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Streaming/Streaming.h"

namespace Corvenal::Streaming {

namespace {

// Asks for a link's stored range in its container's OS file, with a new
// callback that carries the walk on.
void RequestLink(Corvenal::Kalvo::FileDetails const& details, std::string const& name)
{
    // Entry positions count from the archive start, the OS file from its own.
    long long start = 0;
    SFileGetArchiveStartingLocation(details.archive, &start);
    MakeLocal(details.osFile, start + static_cast<long long>(details.entry.position),
              static_cast<long long>(details.entry.storedSize), new DeltaCompletionCallback(details, name.c_str()),
              nullptr);
}

} // namespace

DeltaCompletionCallback::DeltaCompletionCallback(Corvenal::Kalvo::FileDetails const& details, char const* name)
    : m_details(details), m_name(name ? name : "")
{
}

void DeltaCompletionCallback::Callback()
{
    if (Success() && Corvenal::Kalvo::NextLinkInPatchChain(m_details, m_name.c_str()) == Corvenal::Kalvo::k_chainNextLink)
        RequestLink(m_details, m_name);
    delete this;
}

} // namespace Corvenal::Streaming
