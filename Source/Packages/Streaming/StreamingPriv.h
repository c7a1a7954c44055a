// Internal links between the streaming package's sources.
#pragma once

#include <cerrno>
#include <cstddef>

#include "Corvenal/File.h"

namespace System_Streaming {

// Bodies of manifests over the network are small; more than this is refused.
constexpr std::size_t k_maxManifestBodyBytes = 16u << 20;

// The statistics' current download speed in bytes per second.
unsigned CurrentDownloadSpeed();
// Counts bytes written from downloads.
void AddDownloadedAmount(long long bytes);

// Whether a file-layer error code says that the disk (or the user's quota, or
// the file size limit) is full.
inline bool IsDiskFull(int code)
{
    namespace F = Corvenal::File;
    return code == F::k_errDiskFull || code == F::k_errSystemBase + ENOSPC || code == F::k_errSystemBase + EDQUOT ||
           code == F::k_errSystemBase + EFBIG;
}

} // namespace System_Streaming

namespace Corvenal::File {
struct Filesystem;
}

namespace System_Streaming {
// The layer below the stream layer, or the top when it is not in the stack.
Corvenal::File::Filesystem* LayerBelowStreaming();
} // namespace System_Streaming
