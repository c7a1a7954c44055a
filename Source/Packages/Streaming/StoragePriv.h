// State the storage's sources share: the map of units, its lock and the
// storage thread's wake-up.
#pragma once

#include "Corvenal/Lock.h"
#include "Corvenal/Streaming/StorageInfo.h"

#include <atomic>
#include <map>

namespace Corvenal::Storage::Shared {

using StorageMap = std::map<Corvenal::string, StorageUnit*>;
extern StorageMap* s_StorageMap;
extern Corvenal::Lock::RMutex s_storageMutex;
extern Corvenal::Lock::Event s_cmdEvent;
extern std::atomic<bool> s_initialized;

} // namespace Corvenal::Storage::Shared
