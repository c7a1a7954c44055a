// Internal links between the manifest's sources.
#pragma once

#include "Corvenal/Streaming/FileManifest.h"

#include <memory>
#include <mutex>

namespace Corvenal::Streaming {

// The time of day as a timestamp on a fixed day, so slots compare by the clock alone.
long long TimeOfDay(int hour, int minute);

template <class T>
T* ManifestInfo::Replace(Table<T>& table, const Key& key, std::unique_ptr<T> item)
{
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    auto& slot = table[key];
    if (slot)
        m_retired.push_back(std::move(slot));
    slot = std::move(item);
    return slot.get();
}

} // namespace Corvenal::Streaming
